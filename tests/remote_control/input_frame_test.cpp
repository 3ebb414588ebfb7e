// Binary remote-input frames and the per-channel stale-event filter.
#include "frame_builder.h"
#include "common/encoding.h"
#include "common/json_record.h"
#include "fixtures.h"
#include "remote_control/remote_control_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

using namespace pexolan::remote_control;
using namespace pexolan::remote_control::testing;

namespace {

// Takes the first part by value and appends to that copy, so calls can be nested to join three
// parts without changing a caller's bytes.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Dropped {
  const char* name;
  Bytes bytes;
};

class FramesDropped : public ::testing::TestWithParam<Dropped> {};

// A refused frame yields an empty result with no reason attached, so the case name is the only
// hint to which rule failed.
TEST_P(FramesDropped, Silently) { EXPECT_FALSE(parse_remote_input_frame(GetParam().bytes)) << GetParam().name; }

// Byte 2, right after the two magic bytes, is the version. The frame passed in must be at least
// three bytes long.
Bytes with_version(Bytes f, std::uint8_t v) {
  f[2] = v;
  return f;
}

// Finite positions outside 0 to 1 are clamped, but NaN and infinity can't be placed in that range
// sensibly, so frames with them are dropped whole.
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The shortest frame has 10 bytes: two of magic, version, type, media length, one media character
// and a four-byte sequence. Payloads must fit exactly: 8 bytes for a move or a delta, 2 or 10 for
// a button, 9 or 17 for a wheel, 13 for a pad state, 1 for a disconnect and none for a release. A
// single byte too many drops the frame, as does a flag announcing a position that isn't there.
INSTANTIATE_TEST_SUITE_P(
    Frames, FramesDropped,
    ::testing::Values(
        Dropped{"nine_bytes", Bytes{0x52, 0x43, 1, 5, 0, 0, 0, 0, 0}},
        Dropped{"eight_bytes", Bytes{0x52, 0x43, 1, 5, 1, 'a', 0, 0}},
        Dropped{"version_2", with_version(frame(5, "m", 1, {}), 2)},
        Dropped{"wrong_magic", [] { auto f = frame(5, "m", 1, {}); f[1] = 'X'; return f; }()},
        Dropped{"media_length_0", Bytes{0x52, 0x43, 1, 5, 0, 0, 0, 0, 1, 0}},
        Dropped{"media_length_65", frame(5, std::string(65, 'a'), 1, {})},
        Dropped{"shorter_than_header", [] { auto f = frame(5, "media", 1, {}); f.pop_back(); return f; }()},
        Dropped{"media_with_space", frame(5, "a b", 1, {})},
        Dropped{"media_with_slash", frame(5, "a/b", 1, {})},
        Dropped{"media_with_dot", frame(5, "a.b", 1, {})},
        Dropped{"media_not_ascii", frame(5, "caf\xc3\xa9", 1, {})},
        Dropped{"move_nan", move_frame("m", 1, kNan, 0.5f)},
        Dropped{"move_infinite", move_frame("m", 1, 0.5f, kInf)},
        Dropped{"move_w9", frame(1, "m", 1, concat(floats({0.5f, 0.5f}), Bytes{0}))},
        Dropped{"button_index_5", frame(2, "m", 1, Bytes{5, 1})},
        Dropped{"button_position_flag_w2", frame(2, "m", 1, Bytes{0, 0x03})},
        Dropped{"button_no_position_w10", frame(2, "m", 1, concat(Bytes{0, 0x01}, floats({0.1f, 0.1f})))},
        Dropped{"wheel_marker1_w9", frame(3, "m", 1, concat(floats({0, 1}), Bytes{1}))},
        Dropped{"wheel_delta_nan", frame(3, "m", 1, concat(floats({kNan, 1}), Bytes{0}))},
        Dropped{"key_code_65", frame(4, "m", 1, key_payload(1, 0, std::string(65, 'K'), "a"))},
        Dropped{"key_w_mismatch", [] { auto f = frame(4, "m", 1, key_payload(1, 0, "KeyA", "a")); f.push_back(0); return f; }()},
        Dropped{"key_bad_utf8", frame(4, "m", 1, key_payload(1, 0, "KeyA", "\xff"))},
        Dropped{"release_with_byte", frame(5, "m", 1, Bytes{0})},
        Dropped{"type_6", frame(6, "m", 1, {})},
        Dropped{"type_0", frame(0, "m", 1, {})},
        Dropped{"type_10", frame(10, "m", 1, {})},
        Dropped{"pad_w12", frame(8, "m", 1, Bytes(12, 0))},
        Dropped{"pad_w14", frame(8, "m", 1, Bytes(14, 0))},
        Dropped{"delta_w7", frame(7, "m", 1, Bytes(7, 0))},
        Dropped{"disconnect_w2", frame(9, "m", 1, Bytes{1, 2})}),
    [](const auto& info) { return std::string(info.param.name); });

struct Built {
  const char* name;
  Bytes bytes;
  RemoteInputEvent expected;
};

class FramesBuilt : public ::testing::TestWithParam<Built> {};

TEST_P(FramesBuilt, TheEvent) {
  auto parsed = parse_remote_input_frame(GetParam().bytes);
  // The parsed value is dereferenced below, so a dropped frame has to end the test here.
  ASSERT_TRUE(parsed) << GetParam().name;
  EXPECT_TRUE(parsed->event == GetParam().expected) << GetParam().name;
}

// A frame carries a bit for each flag, so repeat and the modifiers come out as false, not unset as
// in JSON. The virtual key stays optional because a bit of its own says whether it was given.
Key frame_key(bool down, bool repeat, std::optional<std::uint16_t> vk, std::string code = "KeyA",
              std::string key = "a") {
  Key k;
  k.code = std::move(code);
  k.key = std::move(key);
  k.down = down;
  k.repeat = repeat;
  k.vk = vk;
  k.ctrl_key = false;
  k.alt_key = false;
  k.meta_key = false;
  return k;
}

// Matches the bytes of the "pad_state" case, where two-byte fields have the high byte first: 0x12
// 0x34 is 0x1234, 0x80 0x00 is -32768 and 0xFF 0xFF is -1. The extreme stick values catch a lost
// sign or swapped bytes.
GamepadState pad_state() {
  GamepadState g;
  g.pad_index = 2;
  g.buttons = 0x1234;
  g.left_trigger = 7;
  g.right_trigger = 255;
  g.thumb_lx = -32768;
  g.thumb_ly = 32767;
  g.thumb_rx = -1;
  g.thumb_ry = 0;
  return g;
}

// In a button's flag byte bit 0 means down and bit 1 means a position follows; 0xFD has the first
// set and the second clear, and its other bits are ignored. A wheel position follows for marker 1
// but not for 2. In the key flags, 0x23 is down, repeat and virtual key given, while 0x01 makes
// the same 65 in the frame count as not given. Wheel deltas aren't clamped, unlike positions.
INSTANTIATE_TEST_SUITE_P(
    Frames, FramesBuilt,
    ::testing::Values(
        Built{"move_clamped", move_frame("m", 1, 1.5f, -0.25f), MouseMove{1.0, 0.0}},
        Built{"button_press_no_position", frame(2, "m", 1, Bytes{0, 0xFD}), MouseButton{"left", true, {}, {}}},
        Built{"button_x2_up_with_position", frame(2, "m", 1, concat(Bytes{4, 0x02}, floats({0.25f, 2.0f}))),
              MouseButton{"x2", false, 0.25, 1.0}},
        Built{"wheel_marker_2", frame(3, "m", 1, concat(floats({0, 100000.0f}), Bytes{2})),
              MouseWheel{0.0, 100000.0, {}, {}}},
        Built{"wheel_with_position", frame(3, "m", 1, concat(concat(floats({-3, 1}), Bytes{1}), floats({0.5f, -1}))),
              MouseWheel{-3.0, 1.0, 0.5, 0.0}},
        Built{"key_down_repeat_vk", frame(4, "m", 1, key_payload(0x23, 65, "KeyA", "a")), frame_key(true, true, 65)},
        Built{"key_vk_not_given", frame(4, "m", 1, key_payload(0x01, 65, "KeyA", "a")),
              frame_key(true, false, std::nullopt)},
        Built{"key_empty_texts", frame(4, "m", 1, key_payload(0x00, 0, "", "")),
              frame_key(false, false, std::nullopt, "", "")},
        Built{"release_all", frame(5, "default", 1, {}), ReleaseAll{}},
        Built{"delta_minus_one", frame(7, "m", 1, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 9}), MouseDelta{-1, 9}},
        Built{"pad_state", frame(8, "m", 1, Bytes{2, 0x12, 0x34, 7, 255, 0x80, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0}),
              pad_state()},
        Built{"pad_gone", frame(9, "m", 1, Bytes{3}), GamepadDisconnect{3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RemoteInputFrame, HeaderFieldsAndModifierFlags) {
  // The flags 0x1C set the three modifier bits and leave down and repeat clear. The sequence has
  // its top bit set, so reading it as a signed number would show.
  auto parsed = parse_remote_input_frame(frame(4, "peer-1:cam_2", 0xA1B2C3D4u, key_payload(0x1C, 0, "KeyC", "c")));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->media_id, "peer-1:cam_2");
  EXPECT_EQ(parsed->seq, 0xA1B2C3D4u);
  const auto& key = std::get<Key>(parsed->event);
  EXPECT_EQ(key.ctrl_key, true);
  EXPECT_EQ(key.alt_key, true);
  EXPECT_EQ(key.meta_key, true);
  EXPECT_EQ(key.repeat, false);
  // An empty route id is valid for this check, although a frame with a media length of zero is
  // dropped.
  EXPECT_TRUE(is_valid_input_route_id(""));
  EXPECT_TRUE(is_valid_input_route_id("default"));
}

TEST(NewerSequence, ModularRule) {
  // A sequence is newer when its distance ahead, taken modulo 2^32, lies between 1 and 2^31 - 1.
  // Going from 0xFFFFFFF0 to 3 is 19 ahead, so it is newer; going from 12 to 11 is 2^32 - 1 ahead,
  // so it is older.
  EXPECT_TRUE(is_newer_sequence(12, 10));
  EXPECT_FALSE(is_newer_sequence(10, 10));
  EXPECT_FALSE(is_newer_sequence(11, 12));
  EXPECT_TRUE(is_newer_sequence(3, 0xFFFFFFF0u));              // wrap-around
  EXPECT_TRUE(is_newer_sequence(0x7FFFFFFFu, 0));               // 2^31 - 1 ahead
  EXPECT_FALSE(is_newer_sequence(0x80000000u, 0));              // 2^31 ahead counts as older
}

// One step of a filter scenario: the event, its seq, and whether it goes through.
struct Step {
  RemoteInputEvent event;
  std::uint32_t seq;
  bool accepted;
};

struct Scenario {
  const char* name;
  // Chooses which kinds of event are tracked. With true these are moves and pad states; with false
  // they are keys, buttons, pad states and pad disconnects.
  bool datagram;
  std::vector<Step> steps;
};

class FilterScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(FilterScenarios, AcceptsAndDrops) {
  // One filter serves all steps, so each verdict depends on the sequences recorded by the steps
  // before it.
  RemoteInputSequenceFilter filter;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& s = GetParam().steps[i];
    EXPECT_EQ(accept_remote_input_sequence(filter, GetParam().datagram, s.seq, s.event), s.accepted)
        << GetParam().name << " step " << i;
  }
}

// The filter tells keys apart by their code, so the text can be the same for each of them.
Key key(std::string code, bool down) {
  Key k;
  k.code = std::move(code);
  k.key = "x";
  k.down = down;
  return k;
}

GamepadState pad(std::uint8_t index) {
  GamepadState g;
  g.pad_index = index;
  return g;
}

const MouseMove kMove{0.5, 0.5};

// Tracking is per key code, button name or pad index, so KeyB at 4 passes after KeyA at 5.
// Sequence 0 passes unjudged and isn't recorded: after 5 and then 0, a 4 is still stale. A
// disconnect shares its pad's entry when it is tracked: disconnecting pad 1 at 6 makes a state at
// 6 stale, so a late state can't bring the pad back. Untracked kinds pass with any sequence, even
// one lower than before.
INSTANTIATE_TEST_SUITE_P(
    Channels, FilterScenarios,
    ::testing::Values(
        Scenario{"datagram_moves", true, {{kMove, 10, true}, {kMove, 12, true}, {kMove, 11, false}, {kMove, 12, false}}},
        Scenario{"datagram_wrap", true, {{kMove, 0xFFFFFFF0u, true}, {kMove, 3, true}, {kMove, 0xFFFFFFF8u, false}}},
        Scenario{"seq_zero_touches_nothing", true, {{kMove, 0, true}, {kMove, 5, true}, {kMove, 0, true}, {kMove, 4, false}}},
        Scenario{"datagram_untracked_kinds", true,
                 {{key("KeyA", true), 9, true}, {key("KeyA", false), 2, true}, {GamepadDisconnect{0}, 1, true},
                  {MouseWheel{0, 1, {}, {}}, 1, true}}},
        Scenario{"datagram_pads", true, {{pad(0), 5, true}, {pad(0), 3, false}, {pad(1), 3, true}, {GamepadDisconnect{0}, 1, true}}},
        Scenario{"input_keys", false,
                 {{key("KeyA", true), 5, true}, {key("KeyA", false), 4, false}, {key("KeyB", true), 4, true},
                  {key("KeyA", false), 6, true}}},
        Scenario{"input_buttons", false,
                 {{MouseButton{"left", true, {}, {}}, 8, true}, {MouseButton{"left", false, {}, {}}, 7, false},
                  {MouseButton{"right", true, {}, {}}, 7, true}}},
        Scenario{"input_pads_share_state_and_disconnect", false,
                 {{pad(0), 7, true}, {GamepadDisconnect{0}, 6, false}, {GamepadDisconnect{1}, 6, true},
                  {pad(1), 6, false}}},
        Scenario{"input_untracked_kinds", false,
                 {{kMove, 9, true}, {kMove, 1, true}, {MouseWheel{0, 1, {}, {}}, 1, true}, {ReleaseAll{}, 1, true},
                  {MouseDelta{1, 1}, 1, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SequenceFilter, ChannelsKeepTheirOwnState) {
  // Both filters get the same pad index. A shared map would hold 9 already and drop the 3.
  RemoteInputSequenceFilter datagram;
  RemoteInputSequenceFilter input;
  EXPECT_TRUE(accept_remote_input_sequence(input, false, 9, pad(0)));
  EXPECT_TRUE(accept_remote_input_sequence(datagram, true, 3, pad(0)));  // judged on its own map
}

TEST(SequenceFilter, FullMapsAcceptNewKeysWithoutRecordingThem) {
  RemoteInputSequenceFilter filter;
  // Goes 50 codes beyond the limit, each of them new, so the last 50 meet a full map.
  for (std::size_t i = 0; i < kMaxSequenceEntries + 50; ++i) {
    EXPECT_TRUE(accept_remote_input_sequence(filter, false, 100, key("Code" + std::to_string(i), true)));
  }
  // The map stops growing at the limit, which bounds the memory a sender can take up with invented
  // codes.
  EXPECT_EQ(filter.key_seqs.size(), kMaxSequenceEntries);
  // A recorded key is still filtered; an unrecorded one is never dropped (its key-up
  // must not be lost).
  EXPECT_FALSE(accept_remote_input_sequence(filter, false, 99, key("Code0", false)));
  // Sequence 1 is far behind the 100 used above, but this code came after the map was full, so
  // there is nothing to compare it with.
  EXPECT_TRUE(accept_remote_input_sequence(filter, false, 1, key("Code" + std::to_string(kMaxSequenceEntries + 10), false)));
}

TEST(NativePeerKey, ByteForByteEquality) {
  EXPECT_TRUE(native_peer_key_eq({"peer", "media"}, {"peer", "media"}));
  EXPECT_FALSE(native_peer_key_eq({"Peer", "media"}, {"peer", "media"}));
  EXPECT_FALSE(native_peer_key_eq({"peer", "media"}, {"peer", "mediaX"}));
  // Joined with a colon, both pairs would read "a:b:c", so the two parts have to be compared
  // separately.
  EXPECT_FALSE(native_peer_key_eq({"a:b", "c"}, {"a", "b:c"}));
  // A hash over the plain concatenation would give both pairs the same value. Equality would still
  // keep them apart, but they would share a bucket.
  EXPECT_NE(NativePeerKeyHash{}({"ab", "c"}), NativePeerKeyHash{}({"a", "bc"}));
}

// The table is searched with borrowed keys: they must find exactly the owned entries.
TEST(NativePeerKey, BorrowedKeysFindTheOwnedEntries) {
  // The standard container accepts a different key type in find() only if both the hash and the
  // equality are marked transparent, so both are passed here.
  std::unordered_map<NativePeerKey, int, NativePeerKeyHash, NativePeerKeyEq> table;
  table[NativePeerKey{"a:b", "c"}] = 1;
  table[NativePeerKey{"a", "b:c"}] = 2;
  const std::string peer = "a:b";
  const std::string media = "c";
  // An owned key and a view of the same text must hash alike, or a lookup would search the wrong
  // bucket and miss the entry.
  EXPECT_EQ(NativePeerKeyHash{}(NativePeerKeyView{peer, media}), NativePeerKeyHash{}(NativePeerKey{peer, media}));
  ASSERT_NE(table.find(NativePeerKeyView{peer, media}), table.end());
  EXPECT_EQ(table.find(NativePeerKeyView{peer, media})->second, 1);
  EXPECT_EQ(table.find(NativePeerKeyView{"a", "b:c"})->second, 2);
  EXPECT_EQ(table.find(NativePeerKeyView{"a", "bc"}), table.end());
  EXPECT_EQ(table.find(NativePeerKeyView{"A:b", "c"}), table.end());
}

// The frame vectors the page's decoder reads too: each frame's verdict here, and for a
// frame both sides take, the same media id, sequence and event as the page decodes
// (read through the native JSON form of an event), on both parsing roads.
RemoteInputEvent with_unset_flags_false(RemoteInputEvent event) {
  // Evens out the difference between the two forms: a frame gives false for a clear flag, while
  // JSON may leave the member out. Works on its own copy, passes events other than keys through,
  // and leaves the virtual key alone, so a mismatch there still fails.
  if (auto* key = std::get_if<Key>(&event)) {
    for (auto* flag : {&key->repeat, &key->ctrl_key, &key->alt_key, &key->meta_key}) *flag = flag->value_or(false);
  }
  return event;
}

TEST(SharedFrameVectors, NativeVerdictAndEventMatchThePage) {
  auto document = pexolan::parse_json_document(pexolan::testing::read_file(PEXOLAN_RC_FRAMES_FILE));
  ASSERT_TRUE(document.has_value()) << document.error().text();
  const auto* cases = document->find("cases");
  ASSERT_TRUE(cases && cases->if_array());
  // A nearly empty vector file would let the loop below pass without testing much, so a minimum
  // number of cases is required.
  ASSERT_GE(cases->if_array()->size(), 40u);
  for (const auto& entry : *cases->if_array()) {
    // Every entry needs a name, a hex string and a native verdict of these types, since the values
    // are dereferenced directly.
    const std::string name = *entry.find("name")->if_string();
    auto bytes = pexolan::hex_decode(*entry.find("hex")->if_string());
    ASSERT_TRUE(bytes.has_value()) << name;
    const bool native = *entry.find("native")->if_bool();
    auto parsed = parse_remote_input_frame(*bytes);
    EXPECT_EQ(parsed.has_value(), native) << name;
    // Declared inside the loop, so no entry can pass on fields left over from the one before.
    RemoteInputFrameView view;
    // The overload that fills a view must reach the same verdict. Its fields are compared only
    // when both overloads took the frame.
    if (parse_remote_input_frame(*bytes, view) != native) {
      ADD_FAILURE() << name << ": the borrowed road disagrees";
    } else if (parsed) {
      EXPECT_EQ(std::string(view.media_id), parsed->media_id) << name;
      EXPECT_EQ(view.seq, parsed->seq) << name;
      EXPECT_TRUE(view.event == parsed->event) << name;
    }
    const auto* page = entry.find("page");
    // Nothing is left to compare when this side dropped the frame or the entry has no page result;
    // the native verdict was already checked above.
    if (!parsed || !page || page->is_null()) continue;
    EXPECT_EQ(parsed->media_id, *page->find("mediaId")->if_string()) << name;
    EXPECT_EQ(parsed->seq, *page->find("seq")->if_unsigned()) << name;
    auto expected = deserialize_remote_input_event(*page->find("event"));
    ASSERT_TRUE(expected.has_value()) << name << ": " << expected.error().text();
    // Both sides are normalised, because either may hold an unset flag where the other has false.
    EXPECT_TRUE(with_unset_flags_false(parsed->event) == with_unset_flags_false(*expected)) << name;
  }
}

}  // namespace
