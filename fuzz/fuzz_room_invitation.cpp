// Room invitation codes on arbitrary text: never crash; what reads is the creator key
// and, for the later versions, the epoch and revision of the code's payload.
#include "fuzz_check.h"
#include "common/json.h"
#include "vault/room_vault.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

using pexolan::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexolan;
  const std::string code(reinterpret_cast<const char*>(data), size);
  Json record = Json::object();
  record["invite"] = code;  // held as bytes; only a later dump checks them
  const auto invitation = vault::parse_room_invitation(record);
  if (!invitation) {
    check(!invitation.error().text().empty());
    return 0;
  }
  if (code.starts_with("kzv3.")) check(invitation->authority_epoch == 0 && invitation->invitation_revision == 0);
  // A record merged with itself stays as it was.
  Json incoming = record;
  check(vault::merge_room_records(incoming, record).has_value());
  check(incoming == record);
  return 0;
}
