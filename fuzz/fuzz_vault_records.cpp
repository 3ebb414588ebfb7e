// The stored records' readers on arbitrary text: the device vault file with its
// trusted controllers and recent peers, and a room record as saved from the page,
// merged with a stored record both ways. Never crash; a refused merge leaves the
// incoming record as it was.
#include "fuzz_check.h"
#include "common/encoding.h"
#include "common/json_record.h"
#include "vault/pexolan_host.h"
#include "vault/room_vault.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using pexolan::fuzzing::check;

const pexolan::Json& stored_room() {
  static const pexolan::Json record = [] {
    const std::string payload = R"([1,"creator-key","room",2,3])";
    pexolan::Json out = pexolan::Json::object();
    out["invite"] = "kzv5." + pexolan::base64_encode(payload, pexolan::Base64Alphabet::UrlSafe,
                                                     pexolan::Base64Padding::None);
    out["name"] = "Sala";
    return out;
  }();
  return record;
}

void merge_checked(pexolan::Json incoming, const pexolan::Json& stored) {
  const pexolan::Json before = incoming;
  if (!pexolan::vault::merge_room_records(incoming, stored)) check(incoming == before);
  else (void)incoming.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexolan;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto vault = vault::parse_device_vault(text)) {
    (void)vault->trusted_controllers.size();
  }
  const auto document = parse_json_document(text);
  if (!document) return 0;
  const Json record = to_json(*document);
  merge_checked(record, stored_room());
  merge_checked(stored_room(), record);
  return 0;
}
