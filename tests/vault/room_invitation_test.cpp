// Room invitation codes and the merge of incoming and stored room records.
#include "common/encoding.h"
#include "vault/room_vault.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace pexolan::vault {
namespace {

// Encodes without padding because the invitation reader refuses a code that ends in equals signs.
std::string payload(const std::string& json) {
  return base64_encode(json, Base64Alphabet::UrlSafe, Base64Padding::None);
}
// An invitation code is a version prefix, a dot and the encoded JSON; for example "kzv3" with
// [0,"k"] gives kzv3.WzAsImsiXQ.
std::string code(const std::string& prefix, const std::string& json) { return prefix + "." + payload(json); }
// The smallest record the reader accepts: an object whose "invite" is a string.
Json record(const std::string& invite) { return Json{{"invite", invite}}; }

// One row of the reading table. When an error is given, `expected` is left empty and is not
// compared.
struct ParseCase {
  std::string name;
  Json record;
  std::string error;  // empty: reads as `expected`
  // Written in the order creator key, epoch, revision.
  RoomInvitation expected;
};
// Shows the row's name in test output in place of the object's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class InvitationReading : public ::testing::TestWithParam<ParseCase> {};

// Successful rows compare the whole invitation, failing rows the exact text. Both ASSERTs stop the
// test before it reads a value or an error that is not there.
TEST_P(InvitationReading, ReadsKeyEpochRevisionOrNamesTheFault) {
  auto invitation = parse_room_invitation(GetParam().record);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(invitation) << invitation.error().text();
    EXPECT_EQ(*invitation, GetParam().expected);
  } else {
    ASSERT_FALSE(invitation);
    EXPECT_EQ(invitation.error().text(), GetParam().error);
  }
}

// "[0,\"k\"]" and others, as URL-safe unpadded base64.
const std::string kV3Payload = payload(R"([0,"k"])");

// The code is split at its first dot, so a leading dot leaves an empty prefix and a version error.
// In the payload array, position 1 is the creator key, 3 the epoch and 4 the revision; other
// positions are ignored. kzv3 yields 0 for both numbers whatever stands there, while kzv4 and kzv5
// require unsigned integers, refusing 1.0 and -0. In trailing_bits_set, ten symbols hold 60 bits
// for 7 bytes, or 56 bits, so the last symbol's low four bits must be zero: Q passes, R does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvitationReading,
    ::testing::Values(
        ParseCase{"not_an_object", Json::array({"kzv3.x"}), "Missing room invitation", {}},
        ParseCase{"no_invite", Json{{"name", "x"}}, "Missing room invitation", {}},
        ParseCase{"invite_number", Json{{"invite", 3}}, "Missing room invitation", {}},
        ParseCase{"empty_code", record(""), "Invalid room invitation", {}},
        ParseCase{"no_dot", record("kzv3" + kV3Payload), "Invalid room invitation", {}},
        ParseCase{"upper_case_prefix", record("KZV3." + kV3Payload), "Invalid room invitation version", {}},
        ParseCase{"version_six", record("kzv6." + kV3Payload), "Invalid room invitation version", {}},
        ParseCase{"five_byte_prefix", record("kzv33." + kV3Payload), "Invalid room invitation version", {}},
        ParseCase{"three_byte_prefix", record("kzv." + kV3Payload), "Invalid room invitation version", {}},
        ParseCase{"dot_first", record(".kzv3." + kV3Payload), "Invalid room invitation version", {}},
        ParseCase{"v3", record(code("kzv3", R"([0,"k"])")), "", {"k", 0, 0}},
        ParseCase{"v3_ignores_epoch_positions", record(code("kzv3", R"([0,"k","x","junk",-1])")), "", {"k", 0, 0}},
        ParseCase{"v4_needs_epoch", record(code("kzv4", R"([0,"k"])")), "Invalid authority epoch", {}},
        ParseCase{"v4_three_elements", record(code("kzv4", R"([0,"k",0])")), "Invalid authority epoch", {}},
        ParseCase{"v4_four_elements", record(code("kzv4", R"([0,"k",0,1])")), "Invalid invitation revision", {}},
        ParseCase{"v4", record(code("kzv4", R"([0,"k",0,3,4])")), "", {"k", 3, 4}},
        ParseCase{"v5_extra_positions", record(code("kzv5", R"([{"a":1},"key",null,7,9,"more",[1]])")), "", {"key", 7, 9}},
        ParseCase{"epoch_u64_max", record(code("kzv5", R"([0,"k",0,18446744073709551615,0])")), "",
                  {"k", 18446744073709551615ULL, 0}},
        ParseCase{"epoch_fraction", record(code("kzv4", R"([0,"k",0,1.0,0])")), "Invalid authority epoch", {}},
        ParseCase{"epoch_exponent", record(code("kzv4", R"([0,"k",0,1e0,0])")), "Invalid authority epoch", {}},
        ParseCase{"epoch_negative", record(code("kzv4", R"([0,"k",0,-1,0])")), "Invalid authority epoch", {}},
        ParseCase{"epoch_string", record(code("kzv4", R"([0,"k",0,"1",0])")), "Invalid authority epoch", {}},
        ParseCase{"epoch_minus_zero", record(code("kzv4", R"([0,"k",0,-0,0])")), "Invalid authority epoch", {}},
        ParseCase{"revision_fraction", record(code("kzv5", R"([0,"k",0,1,2.5])")), "Invalid invitation revision", {}},
        ParseCase{"creator_key_number", record(code("kzv3", R"([0,5])")), "Missing creator key", {}},
        ParseCase{"one_element", record(code("kzv3", R"([0])")), "Missing creator key", {}},
        ParseCase{"object_payload", record(code("kzv3", R"({"k":1})")), "Invalid room invitation payload", {}},
        ParseCase{"not_json", record(code("kzv3", "[0,")), "EOF while parsing a value at line 1 column 3", {}},
        ParseCase{"padded", record("kzv3." + kV3Payload + "="), "Invalid padding", {}},
        ParseCase{"standard_alphabet_symbol", record("kzv3.WzAs+msiXQ"), "Invalid symbol 43, offset 4.", {}},
        ParseCase{"length_one_past_a_quad", record("kzv3.WzAsI"), "Invalid input length: 5", {}},
        ParseCase{"one_symbol", record("kzv3.W"), "Invalid input length: 1", {}},
        ParseCase{"trailing_bits_set", record("kzv3.WzAsImsiXR"), "Invalid last symbol 82, offset 9.", {}}),
    [](const auto& info) { return info.param.name; });

// Seven bytes make two groups of three with one byte over, which encodes to ten symbols followed
// by two equals signs.
TEST(InvitationPayload, PaddedAndUnpaddedFormsOfOnePayload) {
  // [0,"k"] is 7 bytes: its base64 needs one "=" of padding, which must be left off.
  ASSERT_EQ(base64_encode(std::string(R"([0,"k"])"), Base64Alphabet::UrlSafe), "WzAsImsiXQ==");
  // The two codes differ only in those trailing signs, so the padding alone decides between
  // reading and refusal.
  EXPECT_TRUE(parse_room_invitation(record("kzv3.WzAsImsiXQ")));
  EXPECT_FALSE(parse_room_invitation(record("kzv3.WzAsImsiXQ==")));
}

// A record whose invitation has the given creator key, epoch and revision; `salt`
// changes the code without changing what the native side reads.
Json room(const std::string& key, std::uint64_t epoch, std::uint64_t revision, int salt = 0) {
  // room("k", 2, 0) encodes [0,"k",0,2,0]. The salt goes into position 0, which the reader skips.
  // The key is inserted without escaping, so it must not contain quotes or backslashes.
  return record(code("kzv5", "[" + std::to_string(salt) + ",\"" + key + "\",0," + std::to_string(epoch) + "," +
                                 std::to_string(revision) + "]"));
}

// The creator keys are compared before the order is: epoch 9 against 1 would otherwise make the
// incoming record win.
TEST(RoomMerge, RefusesAChangedCreatorEvenWhenNewer) {
  Json incoming = room("other", 9, 9);
  // The merge works on its first argument in place, so a copy is kept to prove that a refused
  // merge changes nothing.
  const Json original = incoming;
  auto r = merge_room_records(incoming, room("owner", 1, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Room creator key changed");
  EXPECT_EQ(incoming, original);
}

// With equal epoch and revision neither record is newer, and the code strings must then match
// exactly. Salts 1 and 2 give the same key and numbers but different codes, hence the conflict.
TEST(RoomMerge, SameOrderNeedsTheSameCode) {
  Json incoming = room("k", 1, 1, 1);
  auto conflict = merge_room_records(incoming, room("k", 1, 1, 2));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().text(), "Conflicting room invitation revision");

  // kzv3 codes all read as epoch 0 and revision 0, so two different ones from the same creator
  // always tie and conflict.
  Json v3_incoming = record(code("kzv3", R"([1,"k"])"));
  auto v3_conflict = merge_room_records(v3_incoming, record(code("kzv3", R"([2,"k"])")));
  ASSERT_FALSE(v3_conflict);
  EXPECT_EQ(v3_conflict.error().text(), "Conflicting room invitation revision");

  // With identical codes the incoming record stays as it is, including its own name where the
  // stored one differs.
  Json same = room("k", 1, 1);
  same["name"] = "mine";
  Json stored = room("k", 1, 1);
  stored["name"] = "theirs";
  const Json original = same;
  ASSERT_TRUE(merge_room_records(same, stored));
  EXPECT_EQ(same, original);
}

// The epoch outranks the revision: epoch 2 with revision 0 is newer than epoch 1 with revision 9.
// Nothing is then taken from the stored record, not even the customName that the incoming one
// lacks.
TEST(RoomMerge, NewerIncomingIsWrittenAsItCame) {
  Json incoming = room("k", 2, 0);
  incoming["name"] = "new name";
  const Json original = incoming;
  Json stored = room("k", 1, 9);
  stored["name"] = "old name";
  stored["customName"] = "mine";
  ASSERT_TRUE(merge_room_records(incoming, stored));
  EXPECT_EQ(incoming, original);
}

// The reverse case, epoch 1 revision 9 against epoch 2 revision 0. The stored invitation and name
// replace the incoming ones, other incoming fields such as "saved" remain, and customName is only
// filled in when absent.
TEST(RoomMerge, OlderIncomingTakesTheStoredInvitationAndName) {
  struct Case {
    std::string name;
    Json incoming_extra;  // merged into the incoming record
    Json stored_extra;
    Json expected_extra;  // the merged record minus "invite"
  };
  // A stored record without a name yields a null name. An incoming customName of null counts as
  // present and is kept. The array and object values show that fields are copied whatever their
  // type. Empty extras are spelled Json::object() because a bare {} would be null, which update()
  // rejects.
  const std::vector<Case> cases = {
      {"takes_name", {{"name", "old"}, {"saved", true}}, {{"name", {1, 2}}}, {{"name", {1, 2}}, {"saved", true}}},
      {"no_names_gives_null", Json::object(), Json::object(), {{"name", nullptr}}},
      {"keeps_own_custom_name", {{"customName", "mine"}}, {{"customName", "theirs"}},
       {{"name", nullptr}, {"customName", "mine"}}},
      {"keeps_own_null_custom_name", {{"customName", nullptr}}, {{"customName", "theirs"}},
       {{"name", nullptr}, {"customName", nullptr}}},
      {"takes_stored_custom_name", Json::object(), {{"customName", {{"x", 1}}}},
       {{"name", nullptr}, {"customName", {{"x", 1}}}}},
  };
  for (const Case& c : cases) {
    // Both records are built anew for each row, since the merge alters the incoming one.
    Json incoming = room("k", 1, 9);
    incoming.update(c.incoming_extra);
    Json stored = room("k", 2, 0);
    stored.update(c.stored_extra);
    ASSERT_TRUE(merge_room_records(incoming, stored)) << c.name;
    // Checked separately and then erased, so the rows need not repeat the long code in their
    // expected records.
    EXPECT_EQ(incoming["invite"], stored["invite"]) << c.name;
    incoming.erase("invite");
    EXPECT_EQ(incoming, c.expected_extra) << c.name;
  }
}

// Both invitations must be readable before anything is merged, and the error of the unreadable
// side is passed on.
TEST(RoomMerge, UnreadableInvitationsBlockTheMerge) {
  // The payload "x" is not valid base64 either, but the version is checked first and gives the
  // error.
  Json bad_incoming = record("kzv9.x");
  auto incoming_error = merge_room_records(bad_incoming, room("k", 1, 1));
  ASSERT_FALSE(incoming_error);
  EXPECT_EQ(incoming_error.error().text(), "Invalid room invitation version");

  Json incoming = room("k", 1, 1);
  // A stored record with no invitation is not treated as older; the merge fails although the
  // incoming one is valid.
  auto stored_error = merge_room_records(incoming, Json{{"name", "no invite"}});
  ASSERT_FALSE(stored_error);
  EXPECT_EQ(stored_error.error().text(), "Missing room invitation");
}

}  // namespace
}  // namespace pexolan::vault
