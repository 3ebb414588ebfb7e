// Room invitation codes and the merge of an incoming record with the stored one.
#include "common/encoding.h"
#include "common/json_record.h"
#include "vault/room_vault.h"

#include <nlohmann/json.hpp>

#include <array>
#include <tuple>

namespace pexolan::vault {

namespace {

constexpr std::array<std::string_view, 3> kVersions = {"kzv3", "kzv4", "kzv5"};

// Null covers both an array too short for the index and an element that does not hold an unsigned
// number, so callers need one test. The pointer reaches into the parsed document and lasts only as
// long as it does.
const std::uint64_t* unsigned_at(const JsonNode::Array& items, std::size_t index) {
  return index < items.size() ? items[index].if_unsigned() : nullptr;
}

}  // namespace

// With payload ["x","K",0,2,5], a kzv4 code gives creator key "K", epoch 2 and revision 5, while
// the same payload under kzv3 gives "K", 0 and 0.
Result<RoomInvitation> parse_room_invitation(const Json& record) {
  if (!record.is_object()) return fail("Missing room invitation");
  auto invite = record.find("invite");
  if (invite == record.end() || !invite->is_string()) return fail("Missing room invitation");
  const std::string& code = invite->get_ref<const std::string&>();

  const std::size_t dot = code.find('.');
  if (dot == std::string::npos) return fail("Invalid room invitation");
  const std::string_view version = std::string_view(code).substr(0, dot);
  bool known = false;
  for (std::string_view v : kVersions) known = known || v == version;
  if (!known) return fail("Invalid room invitation version");

  auto payload = base64_decode(std::string_view(code).substr(dot + 1), Base64Alphabet::UrlSafe, Base64Padding::None);
  if (!payload) return payload.error();
  auto document =
      parse_json_document(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!document) return document.error();
  const JsonNode::Array* items = document->if_array();
  if (items == nullptr) return fail("Invalid room invitation payload");
  if (items->size() < 2 || (*items)[1].if_string() == nullptr) return fail("Missing creator key");

  RoomInvitation out;
  out.creator_key = *(*items)[1].if_string();
  // Returns before elements 3 and 4 are looked at, so a two-element array is enough for this
  // version.
  if (version == "kzv3") return out;
  const std::uint64_t* epoch = unsigned_at(*items, 3);
  if (epoch == nullptr) return fail("Invalid authority epoch");
  const std::uint64_t* revision = unsigned_at(*items, 4);
  if (revision == nullptr) return fail("Invalid invitation revision");
  out.authority_epoch = *epoch;
  out.invitation_revision = *revision;
  return out;
}

Result<void> merge_room_records(Json& incoming, const Json& stored) {
  auto mine = parse_room_invitation(incoming);
  if (!mine) return mine.error();
  auto theirs = parse_room_invitation(stored);
  if (!theirs) return theirs.error();
  if (mine->creator_key != theirs->creator_key) return fail("Room creator key changed");

  // Tuples compare epoch first and revision second: (2, 0) is newer than (1, 9).
  const auto my_order = std::tie(mine->authority_epoch, mine->invitation_revision);
  const auto their_order = std::tie(theirs->authority_epoch, theirs->invitation_revision);
  // Two kzv3 codes from one creator both read as (0, 0), so they always land here and must match
  // as text.
  if (my_order == their_order) {
    if (incoming.at("invite") != stored.at("invite")) return fail("Conflicting room invitation revision");
    return ok();
  }
  if (my_order < their_order) {
    incoming["invite"] = stored.at("invite");
    auto name = stored.find("name");
    incoming["name"] = name != stored.end() ? *name : Json(nullptr);
    auto custom = stored.find("customName");
    // An incoming "customName" of null still counts as present and is kept.
    if (!incoming.contains("customName") && custom != stored.end()) incoming["customName"] = *custom;
  }
  // A newer incoming record arrives here untouched, with its own invitation and names.
  return ok();
}

}  // namespace pexolan::vault
