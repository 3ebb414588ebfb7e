// The injection engine: the records each event sends, mapping onto the streamed
// source, what controllers hold and how it is released.
#include "host_fixture.h"

#include "platform/win/desktop/input.h"
#include "platform/win/system/process.h"
#include "platform/win/desktop/window.h"

#include <cmath>
#include "remote_control/remote_control_engine.h"

#include <gtest/gtest.h>

using namespace pexolan;
using namespace pexolan::remote_control;
using namespace pexolan::remote_control::testing;
using win::InputFields;

namespace {

// The absolute and virtual-desk flags together make dx and dy run from 0 to 65535 across the whole
// virtual desktop rather than one monitor. The centre case fits a 1920x1080 desktop: 0.5 * 1919 =
// 959.5 rounds to pixel 960, and 960 * 65535 / 1919 rounds to 32785. Vertically, pixel 540 out of
// 1079 gives 32798.
constexpr std::uint32_t kAbsMove = win::kMouseEventMove | win::kMouseEventVirtualDesk | win::kMouseEventAbsolute;
// A release carries the virtual key and scan code of its press plus this flag, so a wrong code
// here would leave the pressed key down.
constexpr std::uint32_t kKeyUp = win::kKeyEventKeyUp;
// Separates keys that share a scan code: NumpadEnter is 0x1C with this flag, the main Enter is
// 0x1C without it. A virtual key of 13 sent along selects the form without the flag, even when the
// code says NumpadEnter.
constexpr std::uint32_t kExt = win::kKeyEventExtendedKey;

// googletest constructs a new fixture object for every test and every parameter, so keys held or
// geometry cached by one case can't reach the next.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    f.activate_state();
    // Host priority has its own tests; here a layout change must not read as local input.
    f.host().host_priority_enabled.store(false);
  }
  HostFixture f;
};

// ---- One event, the records it sends ----

struct Sends {
  const char* name;
  // Needs at least one event, because the test takes the last one with back(). Earlier events only
  // build up state, such as a held key that the last event releases.
  std::vector<RemoteInputEvent> events;  // applied in order by controller "c1" on session s1
  // Empty means the event is accepted but sends nothing, as for a zero delta, the button name
  // "Left" (names are case-sensitive) or F25.
  std::vector<InputFields> records;      // every record of the last event
};

// Engine already derives from ::testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base.
class EventRecords : public Engine, public ::testing::WithParamInterface<Sends> {};

TEST_P(EventRecords, AreTheSystemsInputRecords) {
  const auto& events = GetParam().events;
  // Writing the bound as i + 1 < size stops before the last event without computing size() - 1,
  // which would wrap around for an empty list.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) f.apply("c1", events[i]);
  // Discards what the setup events sent, so the comparison below sees the last event alone.
  f.take_records();
  const RemoteInputResult result = f.apply("c1", events.back());
  EXPECT_TRUE(result.accepted) << GetParam().name;
  const auto batches = f.take_batches();
  // The records of one event always go out in one SendInput call.
  EXPECT_LE(batches.size(), 1u) << GetParam().name;
  // An event that sends nothing leaves no batch at all, and front() on an empty vector is
  // undefined, so that case is compared as an empty record list.
  const std::vector<InputFields> got = batches.empty() ? std::vector<InputFields>{} : batches.front();
  EXPECT_EQ(got, GetParam().records) << GetParam().name;
}

// The virtual key is a hint. The cases show 0x2E used when the code is unknown, 255 ignored in
// favour of the code, and 186 not enough to stop a semicolon from being typed as Unicode.
Key with_vk(Key k, std::uint16_t vk) {
  k.vk = vk;
  return k;
}
// Ctrl turns a key into a shortcut, which needs a real virtual key: KeyC then sends 0x43. On a
// key-up it has no such effect if the press went out as Unicode; the release case sends "2" with
// Ctrl and still gets 0xE9 released, because the recorded press decides.
Key with_ctrl(Key k) {
  k.ctrl_key = true;
  return k;
}

// The wheel numbers fit a factor of 1.2: 100 gives 120 with the sign turned, since a positive
// deltaY scrolls down and Windows counts that as negative; 3 gives 3.6, rounded to 4; 0.2 gives
// 0.24, rounded to nothing; -5000 stops at 1440, twelve notches of 120. A position on a wheel
// event goes first as its own move, while a button carries it in the same record. ReleaseAll sends
// buttons, then virtual keys, then Unicode units, whatever order they were pressed in.
INSTANTIATE_TEST_SUITE_P(
    Kinds, EventRecords,
    ::testing::Values(
        Sends{"move_origin", {MouseMove{0, 0}}, {mouse_record(0, 0, 0, kAbsMove)}},
        Sends{"move_far_corner", {MouseMove{1, 1}}, {mouse_record(65535, 65535, 0, kAbsMove)}},
        Sends{"move_centre", {MouseMove{0.5, 0.5}}, {mouse_record(32785, 32798, 0, kAbsMove)}},
        Sends{"delta_clamped", {MouseDelta{20000, -20000}}, {mouse_record(10000, -10000, 0, win::kMouseEventMove)}},
        Sends{"delta_zero_sends_nothing", {MouseDelta{0, 0}}, {}},
        Sends{"wheel_down", {MouseWheel{0, 100, {}, {}}}, {mouse_record(0, 0, static_cast<std::uint32_t>(-120), win::kMouseEventWheel)}},
        Sends{"wheel_limited", {MouseWheel{0, -5000, {}, {}}}, {mouse_record(0, 0, 1440, win::kMouseEventWheel)}},
        Sends{"wheel_horizontal", {MouseWheel{3, 0, {}, {}}}, {mouse_record(0, 0, 4, win::kMouseEventHWheel)}},
        Sends{"wheel_rounds_to_nothing", {MouseWheel{0.2, 0, {}, {}}}, {}},
        Sends{"wheel_with_position", {MouseWheel{3, 100, 0.5, 0.5}},
              {mouse_record(32785, 32798, 0, kAbsMove), mouse_record(0, 0, static_cast<std::uint32_t>(-120), win::kMouseEventWheel),
               mouse_record(0, 0, 4, win::kMouseEventHWheel)}},
        Sends{"button_left_at_position", {MouseButton{"left", true, 0.0, 1.0}},
              {mouse_record(0, 65535, 0, kAbsMove | win::kMouseEventLeftDown)}},
        Sends{"button_back_is_x1", {MouseButton{"back", false, {}, {}}}, {mouse_record(0, 0, 1, win::kMouseEventXUp)}},
        Sends{"button_forward_is_x2", {MouseButton{"forward", true, {}, {}}}, {mouse_record(0, 0, 2, win::kMouseEventXDown)}},
        Sends{"button_unknown_name", {MouseButton{"Left", true, {}, {}}}, {}},
        Sends{"key_a", {key_event("KeyA", "a", true)}, {key_record(0x41, 0x1E, 0)}},
        Sends{"key_layout_decides", {key_event("KeyQ", "a", true)}, {key_record(0x51, 0x10, 0)}},
        Sends{"key_non_ascii_types_unicode", {key_event("Digit2", "\xc3\xa9", true)}, {unicode_record(0xE9, false)}},
        Sends{"key_up_releases_the_recorded_unit", {key_event("Digit2", "\xc3\xa9", true), with_ctrl(key_event("Digit2", "2", false))},
              {unicode_record(0xE9, true)}},
        Sends{"key_shortcut_takes_virtual_key", {with_ctrl(key_event("KeyC", "c", true))}, {key_record(0x43, 0x2E, 0)}},
        Sends{"key_layout_dependent_types_unicode", {key_event("Semicolon", ";", true)}, {unicode_record(';', false)}},
        Sends{"key_vk_never_forces_virtual_key", {with_vk(key_event("Semicolon", ";", true), 186)}, {unicode_record(';', false)}},
        Sends{"key_numpad_enter_extended", {key_event("NumpadEnter", "Enter", true)}, {key_record(0x0D, 0x1C, kExt)}},
        Sends{"key_vk_13_not_extended", {with_vk(key_event("NumpadEnter", "Enter", true), 13)}, {key_record(0x0D, 0x1C, 0)}},
        Sends{"key_vk_255_ignored", {with_vk(key_event("ArrowUp", "ArrowUp", false), 255)}, {key_record(0x26, 0x48, kExt | kKeyUp)}},
        Sends{"key_vk_given_directly", {with_vk(key_event("Unknown", "Unidentified", true), 0x2E)}, {key_record(0x2E, 0x53, kExt)}},
        Sends{"key_f01_is_f1", {key_event("F01", "F1", true)}, {key_record(0x70, 0x3B, 0)}},
        Sends{"key_f25_maps_nothing", {key_event("F25", "F25", true)}, {}},
        Sends{"key_dead_takes_virtual_key", {key_event("Quote", "Dead", true), key_event("KeyA", "a", true)},
              {key_record(0xDE, 0x28, 0), key_record(0x41, 0x1E, 0)}},
        Sends{"key_surrogate_pair", {key_event("KeyG", "\xf0\x9f\x98\x80", true)},
              {unicode_record(0xD83D, false), unicode_record(0xDE00, false)}},
        Sends{"key_unmapped_code_single_ascii_types_unicode", {key_event("Lang1", "x", true)}, {unicode_record('x', false)}},
        Sends{"release_all", {key_event("ShiftLeft", "Shift", true), MouseButton{"right", true, {}, {}},
                              key_event("Digit2", "\xc3\xa9", true), key_event("ControlRight", "Control", true), ReleaseAll{}},
              {mouse_record(0, 0, 0, win::kMouseEventRightUp), key_record(0xA0, 0x2A, kKeyUp), key_record(0xA3, 0x1D, kKeyUp | kExt),
               unicode_record(0xE9, true)}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Dead keys ----

// Keys a controller sends around a dead key, and every record they send, in order:
// a dead key the controller composed itself (its next key brings the composed
// character) is never pressed on the host, whose own dead key would swallow that
// character; one it did not compose is pressed before the next key, with the
// modifiers in the order they came.
struct DeadKeyCase {
  const char* name;
  std::vector<RemoteInputEvent> events;
  std::vector<InputFields> records;
};

class DeadKeys : public Engine, public ::testing::WithParamInterface<DeadKeyCase> {};

TEST_P(DeadKeys, AreDroppedWhenTheControllerComposed) {
  // Each event must be accepted even while its records are being held back, so the controller sees
  // no difference between a delayed key and a sent one.
  for (const auto& event : GetParam().events) EXPECT_TRUE(f.apply("c1", event).accepted) << GetParam().name;
  // Records are gathered over the whole sequence, because a withheld dead key goes out during a
  // later event than its own.
  EXPECT_EQ(f.take_records(), GetParam().records) << GetParam().name;
}

// The key text "Dead" is what marks a dead key; the code gives the physical key, here 0xDE with
// scan code 0x28 if it has to be pressed after all.
const Key kTildeDown = key_event("Quote", "Dead", true);
const Key kTildeUp = key_event("Quote", "Dead", false);
const Key kShiftDown = key_event("ShiftLeft", "Shift", true);
const Key kShiftUp = key_event("ShiftLeft", "Shift", false);

// In the uncomposed case Shift goes up before Space arrives, yet its record follows the dead
// key's. So a modifier release has to wait behind a withheld dead key, or the host would see the
// dead key without Shift. When the composed letter comes first, the late dead key-up is dropped
// too, as its press was never sent. The flood case shows that holding back is bounded: 17 presses
// go out with no other key after them.
INSTANTIATE_TEST_SUITE_P(
    Sequences, DeadKeys,
    ::testing::Values(
        DeadKeyCase{"composed_letter_types_only_itself",
                    {kTildeDown, kTildeUp, key_event("KeyA", "\xc3\xa3", true), key_event("KeyA", "\xc3\xa3", false)},
                    {unicode_record(0xE3, false), unicode_record(0xE3, true)}},
        DeadKeyCase{"composed_with_shift_keeps_the_shift",
                    {kShiftDown, kTildeDown, kTildeUp, kShiftUp, key_event("KeyA", "\xc3\xa2", true)},
                    {key_record(0xA0, 0x2A, 0), key_record(0xA0, 0x2A, kKeyUp), unicode_record(0xE2, false)}},
        DeadKeyCase{"released_after_the_composed_letter",
                    {kTildeDown, key_event("KeyE", "\xc3\xa9", true), kTildeUp, key_event("KeyE", "\xc3\xa9", false),
                     key_event("KeyO", "o", true)},
                    {unicode_record(0xE9, false), unicode_record(0xE9, true), key_record(0x4F, 0x18, 0)}},
        DeadKeyCase{"not_composed_presses_it_first",
                    {kShiftDown, kTildeDown, kTildeUp, kShiftUp, key_event("Space", " ", true)},
                    {key_record(0xA0, 0x2A, 0), key_record(0xDE, 0x28, 0), key_record(0xDE, 0x28, kKeyUp),
                     key_record(0xA0, 0x2A, kKeyUp), key_record(0x20, 0x39, 0)}},
        DeadKeyCase{"a_click_presses_it_first",
                    {kTildeDown, MouseButton{"left", true, {}, {}}},
                    {key_record(0xDE, 0x28, 0), mouse_record(0, 0, 0, win::kMouseEventLeftDown)}},
        DeadKeyCase{"release_all_forgets_it", {kTildeDown, ReleaseAll{}, key_event("KeyA", "a", true)},
                    {key_record(0x41, 0x1E, 0)}},
        DeadKeyCase{"a_flood_of_dead_keys_is_pressed",
                    std::vector<RemoteInputEvent>(17, kTildeDown),
                    std::vector<InputFields>(17, key_record(0xDE, 0x28, 0))}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Mapping onto the streamed source ----

TEST_F(Engine, MappingFollowsTheSessionsMonitorOrWindow) {
  win::MonitorSettings second;
  // Placed right of the first monitor, this widens the virtual desktop to 3200 pixels, so the same
  // point on the first monitor now gets a smaller absolute x.
  second.rect = win::Rect::from_size(1920, 0, 1280, 1024);
  f.machine().add_monitor(second);
  f.set_session("s2", "screen:1");
  win::WindowSettings settings;
  settings.normal = win::Rect::from_size(100, 200, 400, 300);
  const win::Hwnd window = f.machine().add_window(settings);
  f.set_session("w", "window:" + std::to_string(win::handle_value(window)));
  struct Case {
    const char* session;
    double x, y;
    std::int32_t X, Y;
  };
  // For s2 at 0.5, 0.5 the pixel is 1920 + 640 = 2560 (0.5 * 1279 = 639.5, rounded up), and 2560 *
  // 65535 / 3199 rounds to 52444. The window's centre is pixel 100 + 200 = 300 across, giving
  // 6146. The right edge of s1 is pixel 1919, giving 39313 instead of 65535.
  const Case cases[] = {{"s2", 0, 0, 39333, 0}, {"s2", 1, 1, 65535, 62134}, {"s2", 0.5, 0.5, 52444, 31097},
                        {"s1", 1, 1, 39313, 65535}, {"w", 0.5, 0.5, 6146, 21258}};
  for (const auto& c : cases) {
    // The mapping reads shared state and takes it by reference, so the lock has to be held across
    // the call.
    auto guard = f.host().state.lock();
    auto point = map_normalized_point_to_desktop(f.host(), **guard, std::string(c.session), c.x, c.y);
    ASSERT_TRUE(point) << c.session;
    EXPECT_EQ(*point, (CursorPoint{c.X, c.Y})) << c.session << " " << c.x;
    f.advance_ms(1000);  // past every cache
  }
}

TEST_F(Engine, UnmappableMovesAreRefusedButClicksStillHappen) {
  // The value of a refused event: not accepted, and with the third flag clear, so the refusal
  // isn't blamed on elevation.
  const RemoteInputResult none{false, false, false};
  // A move is nothing but its position, so it is refused when there is no session, an unknown
  // session, a coordinate beyond 1 or NaN.
  EXPECT_EQ(f.apply("c1", MouseMove{0.5, 0.5}, std::nullopt), none);
  EXPECT_EQ(f.apply("c1", MouseMove{0.5, 0.5}, std::string("gone")), none);
  EXPECT_EQ(f.apply("c1", MouseMove{1.5, 0.5}), none);
  EXPECT_EQ(f.apply("c1", MouseMove{std::nan(""), 0.5}), none);
  // The session exists here, but its window handle belongs to no window this test added.
  f.set_session("hidden", "window:123456");
  EXPECT_EQ(f.apply("c1", MouseMove{0.5, 0.5}, std::string("hidden")), none);
  EXPECT_TRUE(f.take_records().empty());
  // A click still means something without its position: it is sent as a plain press, with no
  // absolute move flags, wherever the pointer is.
  EXPECT_TRUE(f.apply("c1", MouseButton{"left", true, 0.5, 0.5}, std::string("gone")).accepted);
  EXPECT_EQ(f.take_records(), (std::vector<InputFields>{mouse_record(0, 0, 0, win::kMouseEventLeftDown)}));
  EXPECT_FALSE(f.apply("c1", MouseWheel{std::nan(""), 1, {}, {}}).accepted);
  // Oversized texts are refused as well: a 65-byte code here, a 33-byte key text on the next line.
  EXPECT_FALSE(f.apply("c1", key_event(std::string(65, 'K'), "a", true)).accepted);
  EXPECT_FALSE(f.apply("c1", key_event("KeyA", std::string(33, 'a'), true)).accepted);
}

TEST_F(Engine, GeometryIsCachedFor500MsAndWindowsFor120Ms) {
  // Fills the geometry cache at time zero, from which the 500 ms are counted.
  f.apply("c1", MouseMove{1, 1});
  // The layout changes: the cache still answers for a while.
  f.machine().remove_monitor(f.monitor());
  win::MonitorSettings moved;
  moved.rect = win::Rect::from_size(0, 0, 960, 540);
  f.machine().add_monitor(moved);
  // At 499 ms the old 1920x1080 layout still answers, giving 32785. One millisecond later the
  // 960x540 layout is read: 0.5 * 959 rounds to pixel 480, and 480 * 65535 / 959 rounds to 32802.
  f.advance_ms(499);
  f.apply("c1", MouseMove{0.5, 0.5});
  f.advance_ms(1);
  f.apply("c1", MouseMove{0.5, 0.5});
  EXPECT_EQ(f.take_records(), (std::vector<InputFields>{mouse_record(65535, 65535, 0, kAbsMove),
                                                        mouse_record(32785, 32798, 0, kAbsMove),
                                                        mouse_record(32802, 32828, 0, kAbsMove)}));

  win::WindowSettings settings;
  settings.normal = win::Rect::from_size(0, 0, 480, 270);
  const win::Hwnd window = f.machine().add_window(settings);
  f.set_session("w", "window:" + std::to_string(win::handle_value(window)));
  // Starts the window's own 120 ms. The monitor geometry was read again just before, so it stays
  // cached throughout this part and only the window rectangle can change the result.
  f.apply("c1", MouseMove{1, 1}, std::string("w"));
  f.machine().update_window(window, [](win::WindowSettings& s) { s.normal = win::Rect::from_size(0, 0, 960, 540); });
  f.advance_ms(119);
  f.apply("c1", MouseMove{1, 1}, std::string("w"));
  f.advance_ms(1);
  f.apply("c1", MouseMove{1, 1}, std::string("w"));
  const auto records = f.take_records();
  // Stops the test here if a record is missing, since the lines below index into the vector.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].dx, records[1].dx);
  // The widened window ends at pixel 959, the last column of the 960-pixel desktop, hence the full
  // 65535.
  EXPECT_EQ(records[2].dx, 65535);
}

// ---- Who holds what ----

TEST_F(Engine, ReleaseAllReleasesOnlyThatControllersInput) {
  // Two controllers hold different keys, so a release that ignored ownership would show up as an
  // extra record.
  f.apply("a", key_event("KeyA", "a", true));
  f.apply("b", key_event("KeyB", "b", true));
  f.take_records();
  EXPECT_EQ(f.apply("b", ReleaseAll{}), (RemoteInputResult{true, false, false}));
  EXPECT_EQ(f.take_records(), (std::vector<InputFields>{key_record(0x42, 0x30, kKeyUp)}));
  // Releasing with nothing held is still accepted but sends nothing, so a controller may repeat
  // it.
  EXPECT_EQ(f.apply("b", ReleaseAll{}), (RemoteInputResult{true, false, false}));
  EXPECT_TRUE(f.take_records().empty());
  {
    // release_all_controllers works on state the caller has locked. The block ends the guard's
    // life before the records are read.
    auto guard = f.host().state.lock();
    release_all_controllers(f.host(), **guard);
  }
  EXPECT_EQ(f.take_records(), (std::vector<InputFields>{key_record(0x41, 0x1E, kKeyUp)}));
}

TEST_F(Engine, FailedInjectionReportsElevationAndKeepsReleasesPending) {
  f.apply("c1", key_event("KeyA", "a", true));
  f.apply("c1", MouseButton{"middle", true, {}, {}});
  f.take_records();
  // Windows blocks injected input aimed at a process of higher integrity than the sender, so a
  // high-integrity foreground window makes the sends below fail.
  f.foreground_window(4242, win::kSecurityMandatoryHighRid);
  EXPECT_EQ(f.apply("c1", key_event("KeyB", "b", true)), (RemoteInputResult{false, false, true}));
  // The failed key-up must not be forgotten: the host still has the key down, and the release has
  // to be remembered for later.
  EXPECT_EQ(f.apply("c1", key_event("KeyA", "a", false)), (RemoteInputResult{false, false, true}));
  // Accepted although nothing could be sent, because the controller's holdings are given up either
  // way; the third flag reports the block.
  EXPECT_EQ(f.apply("c1", ReleaseAll{}), (RemoteInputResult{true, false, true}));
  EXPECT_TRUE(f.take_records().empty());
  auto guard = f.host().state.lock();
  EXPECT_TRUE((*guard)->elevation_blocked);
  // 0x42 is absent because the press of KeyB failed, so there is nothing to release.
  EXPECT_EQ((*guard)->pending_key_releases, (std::set<std::uint16_t>{0x41}));
  EXPECT_EQ((*guard)->pending_button_releases, (std::set<std::string>{"middle"}));
  // What the controller held has moved to the pending sets, so a release is owed once and no
  // longer belongs to the controller.
  EXPECT_TRUE((*guard)->held_keys["c1"].empty());
}

TEST_F(Engine, StateRecordsTheActorSessionAndHiddenPointerMoves) {
  {
    auto guard = f.host().state.lock();
    (*guard)->cursor_hidden_since_ms = 5;
  }
  // A key event updates the session but not the actor, and doesn't count as a move of the hidden
  // pointer.
  f.apply("kbd", key_event("KeyA", "a", true), std::string("s1"));
  {
    auto guard = f.host().state.lock();
    EXPECT_EQ((*guard)->actor_controller_id, std::nullopt);
    EXPECT_EQ((*guard)->session_id, "s1");
    EXPECT_FALSE((*guard)->hidden_pointer_moved);
  }
  // A mouse event does set the actor and, with the cursor marked hidden above, the moved flag.
  f.apply("mouse", MouseDelta{1, 1}, std::nullopt);
  auto guard = f.host().state.lock();
  EXPECT_EQ((*guard)->actor_controller_id, "mouse");
  EXPECT_EQ((*guard)->session_id, "s1");  // kept when an event names none
  EXPECT_TRUE((*guard)->hidden_pointer_moved);
}

TEST_F(Engine, PerformanceCountersRollOverAfter250EventsAnd5Seconds) {
  // Puts more than 5 seconds behind the counters, so the event count alone decides when the line
  // is written.
  f.advance_ms(10'000);
  for (int i = 0; i < 249; ++i) f.apply("c1", MouseDelta{1, 0});
  {
    auto guard = f.host().state.lock();
    EXPECT_EQ((*guard)->applied_count, 249u);
  }
  // The 250th event meets both conditions: the count returns to zero and the time of the line is
  // set to now.
  f.apply("c1", MouseDelta{1, 0});
  {
    auto guard = f.host().state.lock();
    EXPECT_EQ((*guard)->applied_count, 0u);  // the line was written
    EXPECT_EQ((*guard)->last_perf_log_ms, f.now_ms());
  }
  // The clock hasn't moved since the last line, so reaching 250 isn't enough and the count stays.
  for (int i = 0; i < 250; ++i) f.apply("c1", MouseDelta{1, 0});
  auto guard = f.host().state.lock();
  EXPECT_EQ((*guard)->applied_count, 250u);  // within 5 s of the last line
}

TEST(ControllerIds, SplitAtTheFirstColon) {
  struct Case {
    const char* id;
    const char* peer;
    const char* media;
  };
  // Later colons stay in the media part. With no colon, or with an empty part on either side, the
  // whole id becomes the peer and the media is "default".
  const Case cases[] = {{"peer:cam", "peer", "cam"}, {"peer:a:b", "peer", "a:b"}, {"solo", "solo", "default"},
                        {":x", ":x", "default"}, {"x:", "x:", "default"}};
  for (const auto& c : cases) {
    const NativePeerKey key = split_controller_id(c.id);
    EXPECT_EQ(key.peer_id, c.peer) << c.id;
    EXPECT_EQ(key.media_id, c.media) << c.id;
  }
}

}  // namespace
