// The trust-list records: shapes, error texts and round trips.
#include "vault/pexolan_host_records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace pexolan::vault {
namespace {

// Turns a literal into the node the readers take. A syntax error is recorded as a failure together
// with the text, and an empty node is returned so the caller still runs. EXPECT is used because a
// fatal ASSERT only works in functions returning void.
JsonNode parse(const std::string& text) {
  auto node = parse_json_document(text);
  EXPECT_TRUE(node) << text << ": " << node.error().text();
  return node ? *node : JsonNode();
}

// The JSON pieces below are joined while the file's globals are initialized, which happens from
// top to bottom. kPermissions must therefore stay above kControllerTail, and both halves above
// kController.
const std::string kPermissions =
    R"({"mouse":true,"keyboard":true,"clipboard":true,"files":true,"audio":true,"tunnels":true,"lockOnDisconnect":false})";
// Neither half carries the outer braces, and this one ends in a comma. A case can thus slip an
// extra key between head and tail, or add optional keys after the tail with a leading comma.
const std::string kControllerHead = R"("publicKey":"pk","deviceId":"123456789","label":"Ana",)";
const std::string kControllerTail = R"("firstAuthedAt":1,"lastSeenAt":2,"autoAccept":true,"permissions":)" + kPermissions;
const std::string kController = "{" + kControllerHead + kControllerTail + "}";
// The same seven flag values as kPermissions without their keys, for records whose permissions
// come as an array.
const std::string kPermArray = "[true,true,true,true,true,true,false]";

// One row of a reading table, shared by the controller and peer suites. The name becomes part of
// the test's name, so within a suite it must be unique and use only letters, digits and
// underscores.
struct Case {
  std::string name;
  std::string text;
  std::string error;  // empty: reads
};

// googletest finds this through the argument's namespace and shows the short name in its output;
// without it a failing row would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Carries no state. Each record type has its own fixture so that its table runs only against its
// own reader.
class TrustedControllerReading : public ::testing::TestWithParam<Case> {};

// A row with an empty error only has to read; its field values are checked by the round-trip tests
// further down. Any other row must fail with exactly the given text, so a change of wording in the
// reader breaks it.
TEST_P(TrustedControllerReading, ReadsOrNamesTheFault) {
  const Case& c = GetParam();
  JsonNode node = parse(c.text);
  // The position argument is left out here, and the expected texts accordingly carry no line or
  // column.
  auto rec = deserialize_trusted_controller_record(node);
  if (c.error.empty()) {
    EXPECT_TRUE(rec) << rec.error().text();
  } else {
    // Fatal, so that error() is not asked of a record that did read.
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().text(), c.error);
  }
}

// Array rows follow the field order: six leading values, permissions, then two optional texts.
// Seven elements read because only the optional pair is absent, nine fill every position, six lack
// the permissions and ten are too many. Elements are checked before the length: ["pk",2] is short,
// yet the error names the integer 2. Timestamps take the full unsigned 64-bit range but no float,
// even a whole one, so 1e3 is refused and shown as 1000.0. With both label and autoAccept absent,
// the earlier field, label, is named.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrustedControllerReading,
    ::testing::Values(
        Case{"without_mac_and_broadcast", kController, ""},
        Case{"optionals_null", "{" + kControllerHead + kControllerTail + R"(,"macAddress":null,"lastBroadcastIp":null})", ""},
        Case{"missing_label_and_auto_accept_names_label",
             R"({"publicKey":"pk","deviceId":"1","firstAuthedAt":1,"lastSeenAt":2,"permissions":)" + kPermissions + "}",
             "missing field `label`"},
        Case{"permissions_missing_one_flag",
             "{" + kControllerHead +
                 R"("firstAuthedAt":1,"lastSeenAt":2,"autoAccept":true,"permissions":{"mouse":true,"keyboard":true,"clipboard":true,"files":true,"audio":true,"lockOnDisconnect":false}})",
             "missing field `tunnels`"},
        Case{"permissions_null", "{" + kControllerHead + R"("firstAuthedAt":1,"lastSeenAt":2,"autoAccept":true,"permissions":null})",
             "invalid type: null, expected struct SessionPermissions"},
        Case{"permissions_as_array",
             "{" + kControllerHead + R"("firstAuthedAt":1,"lastSeenAt":2,"autoAccept":true,"permissions":)" + kPermArray + "}", ""},
        Case{"permissions_array_of_six",
             "{" + kControllerHead +
                 R"("firstAuthedAt":1,"lastSeenAt":2,"autoAccept":true,"permissions":[true,true,true,true,true,true]})",
             "invalid length 6, expected struct SessionPermissions with 7 elements"},
        Case{"permissions_flag_as_number",
             "{" + kControllerHead +
                 R"("firstAuthedAt":1,"lastSeenAt":2,"autoAccept":true,"permissions":[0,true,true,true,true,true,false]})",
             "invalid type: integer `0`, expected a boolean"},
        Case{"unknown_key_with_nested_object",
             "{" + kControllerHead + R"("extra":{"deep":[1,{"x":null}]},)" + kControllerTail + "}", ""},
        Case{"timestamp_u64_max",
             "{" + kControllerHead + R"("firstAuthedAt":18446744073709551615,"lastSeenAt":2,"autoAccept":true,"permissions":)" +
                 kPermissions + "}",
             ""},
        Case{"timestamp_negative",
             "{" + kControllerHead + R"("firstAuthedAt":-1,"lastSeenAt":2,"autoAccept":true,"permissions":)" + kPermissions + "}",
             "invalid value: integer `-1`, expected u64"},
        Case{"timestamp_fraction",
             "{" + kControllerHead + R"("firstAuthedAt":1.5,"lastSeenAt":2,"autoAccept":true,"permissions":)" + kPermissions + "}",
             "invalid type: floating point `1.5`, expected u64"},
        Case{"timestamp_exponent",
             "{" + kControllerHead + R"("firstAuthedAt":1e3,"lastSeenAt":2,"autoAccept":true,"permissions":)" + kPermissions + "}",
             "invalid type: floating point `1000.0`, expected u64"},
        Case{"label_number", R"({"publicKey":"pk","deviceId":"1","label":5,)" + kControllerTail + "}",
             "invalid type: integer `5`, expected a string"},
        Case{"public_key_null", R"({"publicKey":null,"deviceId":"1","label":"x",)" + kControllerTail + "}",
             "invalid type: null, expected a string"},
        Case{"auto_accept_one", "{" + kControllerHead + R"("firstAuthedAt":1,"lastSeenAt":2,"autoAccept":1,"permissions":)" + kPermissions + "}",
             "invalid type: integer `1`, expected a boolean"},
        Case{"auto_accept_string_true",
             "{" + kControllerHead + R"("firstAuthedAt":1,"lastSeenAt":2,"autoAccept":"true","permissions":)" + kPermissions + "}",
             "invalid type: string \"true\", expected a boolean"},
        Case{"mac_number", "{" + kControllerHead + kControllerTail + R"(,"macAddress":7})",
             "invalid type: integer `7`, expected a string"},
        Case{"duplicate_label", "{" + kControllerHead + R"("label":"again",)" + kControllerTail + "}",
             "duplicate field `label`"},
        Case{"empty_texts", R"({"publicKey":"","deviceId":"","label":"",)" + kControllerTail + "}", ""},
        Case{"array_of_seven", R"(["pk","1","x",1,2,true,)" + kPermArray + "]", ""},
        Case{"array_of_nine", R"(["pk","1","x",1,2,true,)" + kPermArray + R"(,"aa:bb",null])", ""},
        Case{"array_of_six", R"(["pk","1","x",1,2,true])",
             "invalid length 6, expected struct TrustedControllerRecord with 9 elements"},
        Case{"array_of_ten", R"(["pk","1","x",1,2,true,)" + kPermArray + R"(,null,null,null])",
             "invalid length 10, expected fewer elements in array"},
        Case{"array_short_with_bad_element_reports_element", R"(["pk",2])",
             "invalid type: integer `2`, expected a string"},
        Case{"array_optional_position_number", R"(["pk","1","x",1,2,true,)" + kPermArray + ",5]",
             "invalid type: integer `5`, expected a string"},
        Case{"null_record", "null", "invalid type: null, expected struct TrustedControllerRecord"},
        Case{"string_record", "\"x\"", "invalid type: string \"x\", expected struct TrustedControllerRecord"}),
    [](const auto& info) { return info.param.name; });

// Holds just the six fields a peer object must have. The public key, password, MAC address and
// broadcast address are absent, which the reader accepts.
const std::string kPeer =
    R"({"deviceId":"987654321","alias":"Casa","favorite":false,"lastConnectedAt":5,"preferredMode":"desktop","notes":""})";

// Separate from the controller fixture although the rows have the same shape, since the two suites
// call different readers.
class RecentPeerReading : public ::testing::TestWithParam<Case> {};

// Works like the controller test: an empty error means the text must read, anything else must
// match the error word for word.
TEST_P(RecentPeerReading, ReadsOrNamesTheFault) {
  const Case& c = GetParam();
  JsonNode node = parse(c.text);
  auto rec = deserialize_recent_peer_record(node);
  if (c.error.empty()) {
    EXPECT_TRUE(rec) << rec.error().text();
  } else {
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().text(), c.error);
  }
}

// A peer has ten array positions, and only the last two may be left off. Eight elements read with
// a null password, while seven fail, although an object may omit rememberedPassword altogether.
// The preferred mode is not checked against a list, so "teleport" reads like any other string.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecentPeerReading,
    ::testing::Values(
        Case{"without_public_key_and_password", kPeer, ""},
        Case{"other_preferred_mode",
             R"({"deviceId":"1","alias":"a","favorite":true,"lastConnectedAt":5,"preferredMode":"teleport","notes":"n"})", ""},
        Case{"missing_notes", R"({"deviceId":"1","alias":"a","favorite":true,"lastConnectedAt":5,"preferredMode":"view"})",
             "missing field `notes`"},
        Case{"favorite_null",
             R"({"deviceId":"1","alias":"a","favorite":null,"lastConnectedAt":5,"preferredMode":"view","notes":""})",
             "invalid type: null, expected a boolean"},
        Case{"remembered_password_number",
             R"({"deviceId":"1","alias":"a","favorite":true,"lastConnectedAt":5,"preferredMode":"view","notes":"","rememberedPassword":1})",
             "invalid type: integer `1`, expected a string"},
        Case{"array_of_eight_with_nulls", R"(["1","a",null,false,5,"files","",null])", ""},
        Case{"array_of_ten", R"(["1","a","pk",false,5,"files","","pw","mac","ip"])", ""},
        Case{"array_of_seven", R"(["1","a",null,false,5,"files",""])",
             "invalid length 7, expected struct RecentPeerRecord with 10 elements"},
        Case{"array_of_eleven", R"(["1","a",null,false,5,"files","",null,null,null,null])",
             "invalid length 11, expected fewer elements in array"},
        Case{"number_record", "3", "invalid type: integer `3`, expected struct RecentPeerRecord"}),
    [](const auto& info) { return info.param.name; });

// Optional fields absent from the input come back as explicit nulls, so output always has the full
// set of keys for these records.
TEST(VaultRecords, DefaultedFieldsAreWrittenBackAsNull) {
  auto rec = deserialize_trusted_controller_record(parse(kController));
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->mac_address);
  EXPECT_FALSE(rec->last_broadcast_ip);
  // The comparison is on the dumped text, so key order and spacing count as well as values. The
  // order is that of the record's fields, not alphabetical: publicKey comes before deviceId.
  EXPECT_EQ(serialize_trusted_controller_record(*rec).dump(),
            R"({"publicKey":"pk","deviceId":"123456789","label":"Ana","firstAuthedAt":1,"lastSeenAt":2,"autoAccept":true,)"
            R"("permissions":{"mouse":true,"keyboard":true,"clipboard":true,"files":true,"audio":true,"tunnels":true,)"
            R"("lockOnDisconnect":false},"macAddress":null,"lastBroadcastIp":null})");

  // For a peer the absent public key is written as null in third place, between alias and
  // favorite, and not moved to the end with the other three nulls.
  auto peer = deserialize_recent_peer_record(parse(kPeer));
  ASSERT_TRUE(peer);
  EXPECT_EQ(serialize_recent_peer_record(*peer).dump(),
            R"({"deviceId":"987654321","alias":"Casa","publicKey":null,"favorite":false,"lastConnectedAt":5,)"
            R"("preferredMode":"desktop","notes":"","rememberedPassword":null,"macAddress":null,"lastBroadcastIp":null})");
}

// The values are picked to be damaged by a careless writer or reader: quotes, backslashes and
// control characters that need escaping, characters outside ASCII, and an empty text that must not
// turn into null.
TEST(VaultRecords, WrittenRecordsReadBackTheSame) {
  TrustedControllerRecord controller;
  controller.public_key = "MFkw\"EwYH\\";
  controller.device_id = "000000001";
  controller.label = "Sala \u00e9 \U0001F600";
  // The largest unsigned 64-bit value. Passing through a signed integer or a double on the way
  // would change it.
  controller.first_authed_at = 18446744073709551615ULL;
  controller.last_seen_at = 0;
  controller.auto_accept = true;
  // Alternating flags, so that swapping two neighbouring ones in the writer or the reader shows up
  // as a difference.
  controller.permissions = {true, false, true, false, true, false, true};
  controller.mac_address = "aa:bb:cc:dd:ee:ff";

  RecentPeerRecord peer;
  peer.device_id = "123";
  peer.alias = "\t";
  // Present but empty, which must stay distinct from the unset mac_address of this same record.
  peer.public_key = "";
  peer.favorite = true;
  peer.last_connected_at = 42;
  peer.preferred_mode = "files";
  peer.notes = "line\nbreak";
  peer.remembered_password = "segredo";
  peer.last_broadcast_ip = "192.168.0.255";

  // Goes through dumped text and a new parse rather than handing the tree over directly, so
  // escaping and number formatting are covered too. The same controller is listed twice to show
  // that neither direction merges equal entries.
  auto controllers = deserialize_trusted_controllers(parse(serialize_trusted_controllers({controller, controller}).dump()));
  ASSERT_TRUE(controllers) << controllers.error().text();
  EXPECT_EQ(*controllers, (std::vector<TrustedControllerRecord>{controller, controller}));
  auto peers = deserialize_recent_peers(parse(serialize_recent_peers({peer}).dump()));
  ASSERT_TRUE(peers) << peers.error().text();
  EXPECT_EQ(*peers, std::vector<RecentPeerRecord>{peer});
}

// The list readers do not look for repeated keys, and they return no partial list: one bad entry
// fails the whole read.
TEST(VaultRecords, ListsKeepOrderAndDuplicatesAndFailWhole) {
  auto same_key = deserialize_trusted_controllers(parse("[" + kController + "," + kController + "]"));
  ASSERT_TRUE(same_key);
  EXPECT_EQ(same_key->size(), 2u);

  // The first peer is valid, the second has only a deviceId. The error is the entry's own text,
  // naming alias as the first missing field, without telling which entry it was.
  auto bad_second = deserialize_recent_peers(parse("[" + kPeer + R"(,{"deviceId":"1"}])"));
  ASSERT_FALSE(bad_second);
  EXPECT_EQ(bad_second.error().text(), "missing field `alias`");

  // A null document is an error and not an empty list, so a caller cannot mistake it for "no
  // peers".
  auto null_list = deserialize_recent_peers(parse("null"));
  ASSERT_FALSE(null_list);
  EXPECT_EQ(null_list.error().text(), "invalid type: null, expected a sequence");
}

// On the second line the key takes columns 1 to 7, the colon 8 and the space 9, which puts the 5
// at column 10. The wrong type is reported even though publicKey and other required fields are
// missing, so a bad value met while reading wins over absent fields.
TEST(VaultRecords, FileRoadErrorsCarryTheirPosition) {
  auto rec = deserialize_trusted_controller_record(parse("{\n\"label\": 5}"), JsonErrorPosition::Append);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().text(), "invalid type: integer `5`, expected a string at line 2 column 10");
}

TEST(VaultRecords, ParsedValuesReadLikeDocuments) {
  // Command arguments arrive as parsed values; integers stay integers, floats floats.
  Json value = Json::parse(kController);
  // A whole number held as a double must still be refused as a float. If the conversion to a node
  // turned it into the integer 1, this read would succeed.
  value["firstAuthedAt"] = 1.0;
  auto rec = deserialize_trusted_controller_record(json_node_from(value));
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().text(), "invalid type: floating point `1.0`, expected u64");
  // The same object with an integer in that field now reads, which shows that the number's kind
  // alone caused the refusal above.
  value["firstAuthedAt"] = 7;
  auto good = deserialize_trusted_controller_record(json_node_from(value));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->first_authed_at, 7u);
}

}  // namespace
}  // namespace pexolan::vault
