// The LAN room wire protocol without sockets: the Frame reader, the server's
// message texts, the topic and capability rules, the rate window, the WebSocket
// frame reader and the outgoing queue.
#include "lan/lan_signaling_async.h"
#include "lan/lan_signaling_protocol.h"
#include "lan/lan_signaling_websocket.h"

#include "common/json_record.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace pexolan::lan {
namespace {

using namespace std::chrono_literals;

// One table row. `name` becomes the suffix of the generated test's name, so it must be unique in
// the table and use just letters, digits and underscores.
struct FrameCase {
  const char* name;
  std::string text;
  bool is_frame;
};

class FrameReading : public ::testing::TestWithParam<FrameCase> {};

// Compares acceptance alone; what ends up in the fields is checked by UnescapesValues and by the
// comparison with reference_frame.
TEST_P(FrameReading, AcceptsExactlyTheFourVariants) {
  EXPECT_EQ(read_frame(GetParam().text).has_value(), GetParam().is_frame) << GetParam().text;
}

// Accepted rows vary key order, white space and empty values; refused rows each break one rule.
// "empty_values" passes here although is_valid_topic refuses an empty topic: reading a Frame and
// judging its topic are separate steps, and both are needed before a topic is used.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameReading,
    ::testing::Values(
        FrameCase{"auth", R"({"kind":"auth","room":"r","token":"t"})", true},
        FrameCase{"kind_last", R"({"room":"r","token":"t","kind":"auth"})", true},
        FrameCase{"subscribe", R"({"kind":"subscribe","topic":"a"})", true},
        FrameCase{"unsubscribe", R"({"topic":"a","kind":"unsubscribe"})", true},
        FrameCase{"publish", R"({"kind":"publish","topic":"a","data":"x"})", true},
        FrameCase{"white_space", " \t\r\n{ \"kind\" : \"subscribe\" , \"topic\" : \"a\" }\n ", true},
        FrameCase{"empty_values", R"({"kind":"publish","topic":"","data":""})", true},
        FrameCase{"unknown_kind", R"({"kind":"hello","topic":"a"})", false},
        FrameCase{"kind_case", R"({"kind":"Subscribe","topic":"a"})", false},
        FrameCase{"missing_kind", R"({"topic":"a"})", false},
        FrameCase{"missing_field", R"({"kind":"publish","topic":"a"})", false},
        FrameCase{"number_field", R"({"kind":"subscribe","topic":5})", false},
        FrameCase{"null_field", R"({"kind":"subscribe","topic":null})", false},
        FrameCase{"kind_not_string", R"({"kind":1,"topic":"a"})", false},
        FrameCase{"extra_key", R"({"kind":"publish","topic":"a","data":"x","room":"r"})", false},
        FrameCase{"field_of_other_variant", R"({"kind":"subscribe","topic":"a","data":"x"})", false},
        FrameCase{"duplicate_field", R"({"kind":"subscribe","topic":"a","topic":"b"})", false},
        FrameCase{"duplicate_kind", R"({"kind":"subscribe","kind":"subscribe","topic":"a"})", false},
        FrameCase{"array", R"([{"kind":"subscribe","topic":"a"}])", false},
        FrameCase{"string", R"("subscribe")", false},
        FrameCase{"second_value", R"({"kind":"subscribe","topic":"a"} {})", false},
        FrameCase{"trailing_comma", R"({"kind":"subscribe","topic":"a",})", false},
        FrameCase{"byte_order_mark", "\xEF\xBB\xBF{\"kind\":\"subscribe\",\"topic\":\"a\"}", false},
        FrameCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameReading, UnescapesValues) {
  const auto frame = read_frame(R"({"data":"a\"b\\c\n\u00e9\ud83d\ude00","kind":"publish","topic":"t\u0041"})");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, FrameKind::Publish);
  EXPECT_EQ(frame->topic, "tA");
  EXPECT_EQ(frame->data, "a\"b\\c\n\xC3\xA9\xF0\x9F\x98\x80");
}

// The Frame rules applied to the general strict JSON reader's tree: the oracle for
// the dedicated scanner.
std::optional<Frame> reference_frame(std::string_view text) {
  auto document = parse_json_document(text);
  if (!document || document->if_object() == nullptr) return std::nullopt;
  const JsonNode::Object& members = *document->if_object();
  // The index of a row is cast to FrameKind below, so the rows must stand in the order of the
  // enumerators. A new variant needs its row at the matching place.
  const std::array<std::pair<std::string_view, std::vector<std::string_view>>, 4> variants{{
      {"auth", {"room", "token"}}, {"subscribe", {"topic"}}, {"unsubscribe", {"topic"}}, {"publish", {"topic", "data"}}}};
  std::optional<std::size_t> kind;
  // First pass: find `kind` wherever it stands, because the second pass needs it to know which
  // fields are allowed.
  for (const JsonMember& member : members) {
    if (member.name != "kind") continue;
    // `kind` being set already means this is a second "kind" member, which is refused even when
    // both have the same value.
    if (kind || member.value.if_string() == nullptr) return std::nullopt;
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i].first == *member.value.if_string()) kind = i;
    }
    // Still empty after the search: the string names none of the variants. Names are compared byte
    // for byte, so "Subscribe" ends here.
    if (!kind) return std::nullopt;
  }
  if (!kind) return std::nullopt;
  Frame frame;
  frame.kind = static_cast<FrameKind>(*kind);
  // Holds views of the member names; `document` owns the text and outlives this vector.
  std::vector<std::string_view> seen;
  for (const JsonMember& member : members) {
    if (member.name == "kind") continue;
    const auto& fields = variants[*kind].second;
    // Refuses unknown keys as well as fields of another variant, such as "data" in a subscribe
    // frame.
    if (std::find(fields.begin(), fields.end(), member.name) == fields.end()) return std::nullopt;
    if (std::find(seen.begin(), seen.end(), member.name) != seen.end()) return std::nullopt;
    if (member.value.if_string() == nullptr) return std::nullopt;
    seen.push_back(member.name);
    const std::string& value = *member.value.if_string();
    if (member.name == "room") frame.room = value;
    if (member.name == "token") frame.token = value;
    if (member.name == "topic") frame.topic = value;
    if (member.name == "data") frame.data = value;
  }
  // Unknown and repeated names have already returned, so equal counts mean that no field is
  // missing. A publish frame with just "topic" has 1 of 2 and is refused.
  if (seen.size() != variants[*kind].second.size()) return std::nullopt;
  return frame;
}

// Two refusals are equal. For accepted frames all the fields are compared, including those the
// variant doesn't use, so a reader that left stray text in `data` of a subscribe frame would be
// caught.
bool same(const std::optional<Frame>& a, const std::optional<Frame>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->kind == b->kind && a->room == b->room && a->token == b->token && a->topic == b->topic && a->data == b->data;
}

// Damages valid frames at random and demands the same verdict and the same fields from read_frame
// and reference_frame. A change to the Frame rules has to be made in both, or this test fails.
TEST(FrameReading, AgreesWithTheGeneralStrictReaderOnMutatedFrames) {
  const std::vector<std::string> seeds = {
      R"({"kind":"auth","room":"r","token":"t"})",
      R"( {"topic":"a", "kind":"subscribe"} )",
      R"({"kind":"unsubscribe","topic":"a\u0041"})",
      R"({"kind":"publish","topic":"t","data":"x\"y\\z\n\ud83d\ude00\u00e9"})",
      R"({"data":"\/\b\f\r\t","topic":"t","kind":"publish"})",
  };
  // Mostly characters that matter to JSON or occur in the frames' keywords, so that many edits
  // give near misses. The last bytes add a control character, DEL, the two halves of a UTF-8
  // sequence and a byte that is never valid in UTF-8.
  const std::string alphabet = "{}[]\":,\\ \t\nkindautheroomtopicdatapubls0123456789ux-.eE+\x01\x7f\xc3\xa9\xff";
  // The fixed seed gives the same 40000 texts on each run. The standard fixes this generator's
  // output but not that of its distributions, which is a reason to keep the plain `%` below.
  std::mt19937 random(20240611);
  // Counts accepted texts. Without the lower bound at the end, the test could pass by comparing
  // almost nothing but refusals.
  int frames = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string text = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    // The check for empty text protects the `%` by text.size() from a division by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1);
      }
    }
    const auto fast = read_frame(text);
    ASSERT_TRUE(same(fast, reference_frame(text))) << text;
    frames += fast.has_value();
  }
  for (const auto& seed : seeds) ASSERT_TRUE(same(read_frame(seed), reference_frame(seed))) << seed;
  EXPECT_GT(frames, 1000);  // the mutations kept many valid frames too
}

TEST(FrameReading, SurrogatesAndControlCharacters) {
  EXPECT_FALSE(read_frame(R"({"kind":"subscribe","topic":"\ud83d"})"));
  EXPECT_FALSE(read_frame(R"({"kind":"subscribe","topic":"\ude00"})"));
  EXPECT_FALSE(read_frame(R"({"kind":"subscribe","topic":"\ud83d\u0041"})"));
  EXPECT_FALSE(read_frame("{\"kind\":\"subscribe\",\"topic\":\"a\x01\"}"));
  EXPECT_FALSE(read_frame("{\"kind\":\"subscribe\",\"topic\":\"\xff\"}"));
  const auto frame = read_frame(R"({"kind":"subscribe","topic":"\u0000\uD83D\uDE00"})");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->topic, std::string("\0\xF0\x9F\x98\x80", 5));
}

TEST(ServerMessages, RoomMessageIsCompactWithKeysInOrderAndStandardEscapes) {
  EXPECT_EQ(room_message_text("chat", "hi"), R"({"data":"hi","kind":"message","topic":"chat"})");
  const std::string data = std::string("q\"b\\s/\b\f\n\r\t") + '\x01' + '\x1f' + "\x7f\xC3\xA9";
  EXPECT_EQ(room_message_text("t", data),
            "{\"data\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\",\"kind\":\"message\",\"topic\":\"t\"}");
  EXPECT_EQ(kLanReadyText.size(), 16u);
}

// Checks the exact text and then reads it back, so the writer and the strict reader are held to
// the same format.
TEST(ServerMessages, AuthFrameHasKindRoomTokenOrder) {
  EXPECT_EQ(auth_frame_text("ab", "cd"), R"({"kind":"auth","room":"ab","token":"cd"})");
  const auto frame = read_frame(auth_frame_text("ab", "cd"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->room, "ab");
  EXPECT_EQ(frame->token, "cd");
}

// The length is counted in bytes and only ASCII letters and digits pass: the last case is a single
// letter to a reader, but two bytes outside the range.
TEST(Topics, LettersAndDigitsFromOneTo96Bytes) {
  EXPECT_TRUE(is_valid_topic("a"));
  EXPECT_TRUE(is_valid_topic("AZaz09"));
  EXPECT_TRUE(is_valid_topic(std::string(96, 'x')));
  EXPECT_FALSE(is_valid_topic(std::string(97, 'x')));
  EXPECT_FALSE(is_valid_topic(""));
  EXPECT_FALSE(is_valid_topic("a-b"));
  EXPECT_FALSE(is_valid_topic("a b"));
  EXPECT_FALSE(is_valid_topic("\xC3\xA9"));
}

// A room id has 32 digits and a token 64. One digit more or less, an upper-case digit or a letter
// past "f" makes the value invalid.
TEST(Capability, LowerCaseHexOfExactLength) {
  const std::string room(32, 'a');
  const std::string token(64, '0');
  EXPECT_TRUE(is_valid_room_id(room));
  EXPECT_TRUE(is_valid_room_id("0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(is_valid_token(token));
  EXPECT_FALSE(is_valid_room_id(std::string(31, 'a')));
  EXPECT_FALSE(is_valid_room_id(std::string(33, 'a')));
  EXPECT_FALSE(is_valid_room_id(std::string(32, 'A')));
  EXPECT_FALSE(is_valid_room_id(std::string(31, 'a') + "g"));
  EXPECT_FALSE(is_valid_token(std::string(65, '0')));
  EXPECT_FALSE(is_valid_token(std::string(63, '0')));
}

// The window runs from the time given to the constructor. All 128 messages arrive 999 ms later,
// still inside it, so the next one is refused.
TEST(RateWindow, AllowsOneHundredTwentyEightPerWindowFromAdmission) {
  const auto start = std::chrono::steady_clock::time_point(10s);
  RateWindow window(start);
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(window.admit(start + 999ms)) << i;
  EXPECT_FALSE(window.admit(start + 999ms));
}

// The boundary belongs to the new window: exactly 1 s after the start is enough to open it. The
// opening message plus the 127 that follow make 128, and at 1999 ms the new window is only 999 ms
// old, so one more is refused.
TEST(RateWindow, AMessageAWholeSecondLaterOpensAWindowCountingOne) {
  const auto start = std::chrono::steady_clock::time_point(10s);
  RateWindow window(start);
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(window.admit(start));
  // The new window starts at this message and counts it.
  ASSERT_TRUE(window.admit(start + 1s));
  for (int i = 0; i < 127; ++i) ASSERT_TRUE(window.admit(start + 1500ms)) << i;
  EXPECT_FALSE(window.admit(start + 1999ms));
}

// ---- WebSocket frames ----------------------------------------------------------

std::string masked(std::uint8_t first, std::string_view payload) {
  // `first` is the frame's first byte: the high bit marks the final fragment and the low four bits
  // are the opcode. The bits between are dropped, which is why the "reserved_bit" row spells out
  // its bytes by hand.
  std::string out;
  append_masked_ws_frame(out, static_cast<WsOpcode>(first & 0x0f), payload, {9, 8, 7, 6});
  // Clears the final-fragment bit when `first` lacks it, as in masked(0x01, "he"). This can be
  // done afterwards because masking covers the payload and not the header.
  if ((first & 0x80) == 0) out[0] = static_cast<char>(out[0] & 0x7f);
  return out;
}

// Messages completed before a violation stay in `messages`, so both members can be set.
struct Fed {
  std::vector<WsMessage> messages;
  bool violation = false;
};

// Cuts `bytes` into chunks and collects what the reader returns. The default chunk exceeds the
// inputs used here, so they arrive in one piece. `chunk` must be above zero, or the outer loop
// would never end.
Fed feed(WsReader& reader, std::string_view bytes, std::size_t chunk = 1 << 20) {
  Fed fed;
  while (!bytes.empty()) {
    const std::size_t n = std::min(chunk, bytes.size());
    reader.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    // One append can complete several messages, so the reader is drained until it asks for more
    // bytes.
    for (;;) {
      WsMessage message;
      const auto status = reader.next(message);
      if (status == WsReader::Status::Violation) {
        fed.violation = true;
        return fed;
      }
      if (status == WsReader::Status::NeedMore) break;
      fed.messages.push_back(std::move(message));
    }
  }
  return fed;
}

// With one byte per append, each header, mask and payload is split at every possible place. The
// 70000-byte message no longer fits a 16-bit length, so the 64-bit form is read as well.
TEST(WsFrames, ReadsMaskedMessagesFedByteByByte) {
  WsReader reader(true);
  const std::string big(70000, 'z');
  const std::string bytes = masked(0x81, "hello") + masked(0x89, "p") + masked(0x82, big) + masked(0x8a, "") +
                            masked(0x88, "");
  const Fed fed = feed(reader, bytes, 1);
  ASSERT_FALSE(fed.violation);
  ASSERT_EQ(fed.messages.size(), 5u);
  EXPECT_EQ(fed.messages[0].type, WsMessageType::Text);
  EXPECT_EQ(fed.messages[0].payload, "hello");
  EXPECT_EQ(fed.messages[1].type, WsMessageType::Ping);
  EXPECT_EQ(fed.messages[1].payload, "p");
  EXPECT_EQ(fed.messages[2].type, WsMessageType::Binary);
  EXPECT_EQ(fed.messages[2].payload, big);
  EXPECT_EQ(fed.messages[3].type, WsMessageType::Pong);
  EXPECT_EQ(fed.messages[4].type, WsMessageType::Close);
}

// The Ping stands between fragments of the text but is complete at once, so it is delivered first.
// It must not disturb the joining of "he", "ll" and "o".
TEST(WsFrames, JoinsFragmentsAroundControlFrames) {
  WsReader reader(true);
  const Fed fed = feed(reader, masked(0x01, "he") + masked(0x89, "x") + masked(0x00, "ll") + masked(0x80, "o"));
  ASSERT_FALSE(fed.violation);
  ASSERT_EQ(fed.messages.size(), 2u);
  EXPECT_EQ(fed.messages[0].type, WsMessageType::Ping);
  EXPECT_EQ(fed.messages[1].type, WsMessageType::Text);
  EXPECT_EQ(fed.messages[1].payload, "hello");
}

TEST(WsFrames, MessageAndFrameLimitIs128KiB) {
  {
    WsReader reader(true);
    const Fed fed = feed(reader, masked(0x81, std::string(kLanMaxMessageBytes, 'a')));
    ASSERT_FALSE(fed.violation);
    ASSERT_EQ(fed.messages.size(), 1u);
  }
  {
    WsReader reader(true);
    // Refused from the header alone, before the payload arrives.
    const std::string frame = masked(0x81, std::string(kLanMaxMessageBytes + 1, 'a'));
    // 14 bytes are the whole header: 2 fixed, 8 of extended length and 4 of mask.
    EXPECT_TRUE(feed(reader, frame.substr(0, 14)).violation);
  }
  {
    WsReader reader(true);
    const std::string half(kLanMaxMessageBytes / 2, 'a');
    // Each fragment is within the limit and the first two fill it exactly. The last byte takes the
    // joined message over, so the limit has to hold for the sum and not just for each frame.
    EXPECT_TRUE(feed(reader, masked(0x01, half) + masked(0x00, half) + masked(0x80, "a")).violation);
  }
}

// `peer_masks` says which side the reader plays: true reads a client's frames, which must be
// masked, and false a server's, which must not be.
struct ViolationCase {
  const char* name;
  std::string bytes;
  bool peer_masks;
};

class WsViolations : public ::testing::TestWithParam<ViolationCase> {};

TEST_P(WsViolations, AreReported) {
  WsReader reader(GetParam().peer_masks);
  EXPECT_TRUE(feed(reader, GetParam().bytes).violation);
}

// In "reserved_bit", 0xC1 is the final bit, one reserved bit and the text opcode, followed by a
// masked length of 0 and the mask. "long_ping" is one byte over the 125 allowed to control frames.
// In the last row 0xC3 opens a two-byte character that the message never finishes, so the fault
// shows only when the final fragment arrives.
INSTANTIATE_TEST_SUITE_P(
    Table, WsViolations,
    ::testing::Values(
        ViolationCase{"unmasked_from_client", ws_frame(WsOpcode::Text, "a"), true},
        ViolationCase{"masked_from_server", masked(0x81, "a"), false},
        ViolationCase{"reserved_bit", std::string("\xC1\x80\x01\x02\x03\x04", 6), true},
        ViolationCase{"reserved_opcode", masked(0x83, "a"), true},
        ViolationCase{"reserved_control_opcode", masked(0x8b, "a"), true},
        ViolationCase{"fragmented_ping", masked(0x09, "a"), true},
        ViolationCase{"long_ping", masked(0x89, std::string(126, 'a')), true},
        ViolationCase{"continuation_first", masked(0x80, "a"), true},
        ViolationCase{"text_inside_message", masked(0x01, "a") + masked(0x81, "b"), true},
        ViolationCase{"invalid_utf8", masked(0x81, "\xC3("), true},
        ViolationCase{"truncated_utf8_across_fragments", masked(0x01, "\xC3") + masked(0x80, ""), true}),
    [](const auto& info) { return std::string(info.param.name); });

// Sizes on both sides of each switch: up to 125 bytes the header takes 2, up to 65535 it takes 4,
// and beyond that 10. Server frames carry no mask, which would add 4 more.
TEST(WsFrames, ServerFramesUseTheShortestLengthForm) {
  EXPECT_EQ(ws_frame(WsOpcode::Close, ""), std::string("\x88\x00", 2));
  EXPECT_EQ(ws_frame(WsOpcode::Text, std::string(125, 'a')).size(), 2u + 125);
  EXPECT_EQ(ws_frame(WsOpcode::Text, std::string(126, 'a')).size(), 4u + 126);
  EXPECT_EQ(ws_frame(WsOpcode::Text, std::string(65535, 'a')).size(), 4u + 65535);
  EXPECT_EQ(ws_frame(WsOpcode::Text, std::string(65536, 'a')).size(), 10u + 65536);
  WsReader reader(false);
  const Fed fed = feed(reader, ws_frame(WsOpcode::Text, std::string(65536, 'b')));
  ASSERT_EQ(fed.messages.size(), 1u);
  EXPECT_EQ(fed.messages[0].payload, std::string(65536, 'b'));
}

// A published pair of key and answer. Testing only against our own client would miss a mistake
// that both sides share.
TEST(WsHandshake, AcceptKeyOfTheRfcSample) {
  EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// ---- Outgoing queue ------------------------------------------------------------

TEST(OutgoingQueue, HoldsSixtyFourUntilTaken) {
  // A plain int is enough: the wake callback runs inside try_push, on this thread.
  int wakes = 0;
  BoundedQueue<int> queue(kLanQueueCapacity, [&] { ++wakes; });
  for (int i = 0; i < 64; ++i) ASSERT_EQ(queue.try_push(i), BoundedQueue<int>::Push::Queued);
  EXPECT_EQ(queue.try_push(64), BoundedQueue<int>::Push::Full);
  std::vector<int> taken;
  EXPECT_EQ(queue.take_all(taken), BoundedQueue<int>::Take::Items);
  ASSERT_EQ(taken.size(), 64u);
  EXPECT_EQ(taken.front(), 0);
  EXPECT_EQ(taken.back(), 63);
  // No wake so far, although 64 items were queued: the receiver had not yet found the queue empty.
  // The Empty result below is what makes the next push call the wake callback.
  EXPECT_EQ(wakes, 0);
  taken.clear();
  EXPECT_EQ(queue.take_all(taken), BoundedQueue<int>::Take::Empty);
  EXPECT_EQ(queue.try_push(1), BoundedQueue<int>::Push::Queued);
  EXPECT_EQ(wakes, 1);  // the receiver was waiting
}

// Closing the sender refuses new items but keeps the queued ones. Finished is reported only after
// they are taken, so a receiver that stops at Finished loses nothing.
TEST(OutgoingQueue, ClosedSenderDrainsThenFinishes) {
  BoundedQueue<int> queue(4, [] {});
  queue.try_push(1);
  queue.close_sender();
  EXPECT_EQ(queue.try_push(2), BoundedQueue<int>::Push::Closed);
  std::vector<int> taken;
  EXPECT_EQ(queue.take_all(taken), BoundedQueue<int>::Take::Items);
  EXPECT_EQ(queue.take_all(taken), BoundedQueue<int>::Take::Finished);
}

// One of four places is taken, so the refusal comes from the closed receiver and not from a full
// queue; the caller can tell the two apart.
TEST(OutgoingQueue, GoneReceiverRefusesPushes) {
  BoundedQueue<int> queue(4, [] {});
  queue.try_push(1);
  queue.close_receiver();
  EXPECT_EQ(queue.try_push(2), BoundedQueue<int>::Push::Closed);
}

}  // namespace
}  // namespace pexolan::lan
