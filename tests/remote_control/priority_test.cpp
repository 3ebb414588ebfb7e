// Host priority: real local input takes over for 1500 ms and releases what
// controllers hold; injected input never does; the fallback detector and the monitor.
#include "host_fixture.h"

#include "platform/win/desktop/cursor.h"
#include "platform/win/desktop/input.h"
#include "platform/win/system/process.h"
#include "remote_control/remote_control.h"

#include <gtest/gtest.h>

#include <thread>

using namespace pexolan;
using namespace pexolan::remote_control;
using namespace pexolan::remote_control::testing;
using Kind = win::HardwareEvent::Kind;

namespace {

// The defaults stand for input from a real device: no hook flags and no extra info. Tests pass
// flags or the marker to imitate injected input. The key code is set for button and wheel events
// too, so one helper serves every kind except moves, which need a point.
win::HardwareEvent hw(Kind kind, std::uint32_t flags = 0, std::uint64_t extra = 0) {
  win::HardwareEvent e;
  e.kind = kind;
  e.vk = 0x41;
  e.hook_flags = flags;
  e.extra_info = extra;
  return e;
}

// Takes an absolute screen position, not a step, so how far it counts depends on where the
// detector's anchor is at that moment.
win::HardwareEvent move_to(std::int32_t x, std::int32_t y) {
  win::HardwareEvent e;
  e.kind = Kind::MouseMove;
  e.point = {x, y};
  return e;
}

// Not a pure read: the check also sends pending releases and can change the stored state, so when
// and how often a test calls it matters. The lock is given back on return; callers must not hold
// it already.
bool busy(HostFixture& f) {
  auto guard = f.host().state.lock();
  return check_host_busy(f.host(), **guard);
}

// Remote control on, with its hooks in place; the cursor starts at (500, 500).
class Priority : public ::testing::Test {
 protected:
  // The cursor is placed before remote control goes on, so the detector starts with its anchor at
  // (500, 500), the point from which the move cases below are measured. The last assertion keeps
  // these tests from running on the fallback detector unnoticed.
  void SetUp() override {
    ASSERT_TRUE(win::set_cursor_pos(f.machine(), 500, 500));
    ASSERT_TRUE(set_remote_control_active(f.host(), "main", true, f.emitter()));
    ASSERT_TRUE(f.host().hooks_installed.load());
  }
  HostFixture f;
};

struct LocalInput {
  const char* name;
  win::HardwareEvent event;
  bool counts;
};

class LocalInputs : public Priority, public ::testing::WithParamInterface<LocalInput> {};

// The first check proves that the fresh fixture is idle, so a busy result afterwards can come from
// the one event alone.
TEST_P(LocalInputs, MakeTheHostBusyOnlyWhenReal) {
  EXPECT_FALSE(busy(f));
  f.machine().hardware_input(GetParam().event);
  EXPECT_EQ(busy(f), GetParam().counts) << GetParam().name;
}

// The move rows pin the limit at more than 5 px, judged per axis: (505, 495) is 5 px off on both
// axes, about 7.1 px in a straight line, and still does not count, while (500, 506) is 6 px off on
// one axis and does. Keyboard and mouse rows use different injected flags because the two kinds of
// hook define their own.
INSTANTIATE_TEST_SUITE_P(
    Events, LocalInputs,
    ::testing::Values(LocalInput{"key_down", hw(Kind::KeyDown), true},
                      LocalInput{"key_up", hw(Kind::KeyUp), false},
                      LocalInput{"key_injected_elsewhere", hw(Kind::KeyDown, win::kLlkhfInjected), false},
                      LocalInput{"key_lower_integrity_injected", hw(Kind::KeyDown, win::kLlkhfLowerIlInjected), false},
                      LocalInput{"key_with_our_marker", hw(Kind::KeyDown, 0, kInjectedInputMarker), false},
                      LocalInput{"button_down", hw(Kind::ButtonDown), true},
                      LocalInput{"button_up", hw(Kind::ButtonUp), false},
                      LocalInput{"button_injected_elsewhere", hw(Kind::ButtonDown, win::kLlmhfInjected), false},
                      LocalInput{"wheel", hw(Kind::Wheel), true},
                      LocalInput{"hwheel", hw(Kind::HWheel), true},
                      LocalInput{"move_5px", move_to(505, 495), false},
                      LocalInput{"move_6px", move_to(500, 506), true}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit is exclusive: 1499 ms after the key press the host is still busy, at 1500 ms it is
// free and the same KeyB press that was refused goes through.
TEST_F(Priority, BusyLasts1500MsAndTakingOverReleasesControllers) {
  f.host().host_priority_enabled.store(true);
  {
    auto guard = f.host().state.lock();
    // This variant works on state the caller has already locked, hence the inner scope: the lock
    // must be free again before the calls below that take the host itself.
    ASSERT_TRUE(apply_remote_input_event(f.host(), **guard, "c1", std::nullopt, key_event("KeyA", "a", true)).accepted);
  }
  // Throws away the record of KeyA going down, so that the later comparison sees just what the
  // take-over injects.
  f.take_records();
  f.machine().hardware_input(hw(Kind::KeyDown));
  auto held = apply_remote_control_input(f.host(), "main", "c1", std::nullopt, key_event("KeyB", "b", true));
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (RemoteInputResult{false, true, false}));
  // The take-over released c1's key, and nothing else was injected.
  EXPECT_EQ(f.take_records(), (std::vector<win::InputFields>{key_record(0x41, 0x1E, win::kKeyEventKeyUp)}));
  {
    auto guard = f.host().state.lock();
    // The refused KeyB leaves two traces: the host is now the acting controller, and one dropped
    // event is counted.
    EXPECT_EQ((*guard)->actor_controller_id, "host");
    EXPECT_EQ((*guard)->busy_dropped, 1u);
  }
  f.advance_ms(1499);
  EXPECT_TRUE(busy(f));
  f.advance_ms(1);
  EXPECT_FALSE(busy(f));
  EXPECT_TRUE(apply_remote_control_input(f.host(), "main", "c1", std::nullopt, key_event("KeyB", "b", true))->accepted);
}

// Each 40 px step is well past the 5 px limit and the key alternates between down and up, so this
// would turn busy if injected events were judged like real ones.
TEST_F(Priority, OurOwnInjectionNeverCounts) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(apply_remote_control_input(f.host(), "main", "c1", std::nullopt, MouseDelta{40, 40})->accepted);
    EXPECT_TRUE(apply_remote_control_input(f.host(), "main", "c1", std::nullopt, key_event("KeyA", "a", i % 2 == 0))->accepted);
  }
  EXPECT_FALSE(busy(f));
}

// An uncounted move must leave the anchor where it was. If the anchor followed each small move, a
// slow drag would never add up to more than 5 px.
TEST_F(Priority, SmallMovesCountOnceFarFromWhereTheyBegan) {
  f.machine().hardware_input(move_to(503, 500));
  EXPECT_FALSE(busy(f));
  f.machine().hardware_input(move_to(506, 500));  // 3 px from the last, 6 px from the anchor
  EXPECT_TRUE(busy(f));
}

// The first move lands 203 px from the old anchor at (500, 500) yet does not count, so the anchor
// must have been taken over to (700, 700). From there 703 is 3 px away and 706 is 6 px.
TEST_F(Priority, APointerMovedBySomethingElseMovesTheAnchor) {
  ASSERT_TRUE(win::set_cursor_pos(f.machine(), 700, 700));  // another program moved it
  f.machine().hardware_input(move_to(703, 700));
  EXPECT_FALSE(busy(f));
  f.machine().hardware_input(move_to(706, 700));
  EXPECT_TRUE(busy(f));
}

// No check runs between the key press and the end of the 1500 ms, so the age is taken from the
// time of the input, not from the check that first notices it.
TEST_F(Priority, AStampTooOldWhenFirstSeenDoesNotCount) {
  f.machine().hardware_input(hw(Kind::KeyDown));
  f.advance_ms(1500);
  EXPECT_FALSE(busy(f));
}

TEST_F(Priority, SwitchedOffItNeverHoldsInputBack) {
  f.machine().hardware_input(hw(Kind::KeyDown));
  EXPECT_TRUE(busy(f));
  // The answer is the new setting. Switching off also ends a busy period already running, without
  // waiting for the 1500 ms to pass.
  auto answer = set_remote_control_host_priority_enabled(f.host(), "main", false);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_FALSE(busy(f));
  f.machine().hardware_input(hw(Kind::KeyDown));
  EXPECT_FALSE(busy(f));
  const auto events = f.emitted();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().label, "main");
  EXPECT_EQ(events.back().event, "remote-control-host-priority");
  EXPECT_EQ(events.back().payload,
            R"({"hostBusy":false,"cursorShape":"default","elevationBlocked":false,"hostPriorityEnabled":false})");
  const auto count = events.size();
  EXPECT_TRUE(*set_remote_control_host_priority_enabled(f.host(), "main", true));
  EXPECT_EQ(f.emitted().size(), count);  // switching on is reported by the monitor
}

// The pending lists are filled by hand to cover both outcomes at once: 0x41 and the left button
// are released, while 0x42 gets no key-up because c2 still holds it.
TEST_F(Priority, PendingReleasesGoOutOnceTheElevatedWindowLeaves) {
  const win::Hwnd admin = f.foreground_window(4242, win::kSecurityMandatoryHighRid);
  // The attempt against the high-integrity foreground window is what sets the blocked flag checked
  // below.
  EXPECT_TRUE(apply_remote_control_input(f.host(), "main", "c1", std::nullopt, key_event("KeyB", "b", true)).has_value());
  {
    auto guard = f.host().state.lock();
    EXPECT_TRUE((*guard)->elevation_blocked);
    (*guard)->pending_key_releases = {0x41, 0x42};
    (*guard)->pending_button_releases = {"left"};
    (*guard)->held_keys["c2"] = {0x42};  // still held by a controller: stays down
  }
  EXPECT_FALSE(busy(f));
  EXPECT_TRUE(f.take_records().empty());  // still blocked
  f.machine().remove_window(admin);
  // This check notices that the window is gone and sends the releases; no controller input is
  // needed.
  EXPECT_FALSE(busy(f));
  EXPECT_EQ(f.take_records(), (std::vector<win::InputFields>{key_record(0x41, 0x1E, win::kKeyEventKeyUp),
                                                             mouse_record(0, 0, 0, win::kMouseEventLeftUp)}));
  auto guard = f.host().state.lock();
  // The list ends empty although 0x42 was never sent: an entry that another controller holds is
  // dropped, not kept for later.
  EXPECT_TRUE((*guard)->pending_key_releases.empty());
  EXPECT_TRUE((*guard)->pending_button_releases.empty());
  EXPECT_FALSE((*guard)->elevation_blocked);
}

// Refusing the hook makes activation fall back to comparing input ticks and cursor positions.
// Activation itself must still succeed.
TEST(PriorityFallback, TickChangesAndCursorJumpsWithoutHooks) {
  HostFixture f;
  f.machine().faults().fail(win::Call::SetWindowsHookEx, win::kErrorAccessDenied, 0);
  ASSERT_TRUE(set_remote_control_active(f.host(), "main", true, f.emitter()));
  ASSERT_FALSE(f.host().hooks_installed.load());
  EXPECT_FALSE(busy(f));
  // Injected input advances the tick too, but the engine refreshes its baseline.
  EXPECT_TRUE(apply_remote_control_input(f.host(), "main", "c", std::nullopt, MouseMove{0.2, 0.2}).has_value());
  f.advance_ms(10);
  EXPECT_TRUE(apply_remote_control_input(f.host(), "main", "c", std::string("s1"), MouseMove{0.4, 0.4})->accepted);
  EXPECT_FALSE(busy(f));
  // The user types: the tick moves.
  f.advance_ms(10);
  // The clock moves on first, so that the key press carries a later tick than the injected move
  // before it.
  f.machine().hardware_input(hw(Kind::KeyDown));
  EXPECT_TRUE(busy(f));
  f.advance_ms(1500);
  EXPECT_FALSE(busy(f));
  // The pointer moves more than 5 px from the anchor without a tick change.
  const auto pos = win::get_cursor_pos(f.machine()).value();
  // Unlike with hooks, a cursor set by another program counts here. The second position is just 1
  // px beyond the first, so it counts only because the anchor stayed at pos: 5 px is within the
  // limit, 6 px is past it.
  ASSERT_TRUE(win::set_cursor_pos(f.machine(), pos.x + 5, pos.y));
  EXPECT_FALSE(busy(f));
  ASSERT_TRUE(win::set_cursor_pos(f.machine(), pos.x + 6, pos.y));
  EXPECT_TRUE(busy(f));
}

TEST(HostMonitor, ReportsChangesAndEndsWhenSwitchedOff) {
  HostFixture f(std::chrono::milliseconds(1));
  ASSERT_TRUE(set_remote_control_active(f.host(), "main", true, f.emitter()));
  // The monitor works in the background, so results are polled in real time, up to 2000 tries with
  // 1 ms sleeps. The host's 1500 ms run on the fixture's own clock, moved by advance_ms.
  auto wait_for = [&](auto predicate) {
    for (int i = 0; i < 2000; ++i) {
      if (predicate()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  const std::string idle =
      R"({"hostBusy":false,"cursorShape":"default","elevationBlocked":false,"hostPriorityEnabled":true})";
  const std::string taken =
      R"({"hostBusy":true,"cursorShape":"default","elevationBlocked":false,"hostPriorityEnabled":true})";
  // Waiting for a first event also makes the front() and back() calls below valid, since both need
  // a list that is not empty.
  ASSERT_TRUE(wait_for([&] { return !f.emitted().empty(); }));
  EXPECT_EQ(f.emitted().front().payload, idle);  // the first pass always reports
  f.machine().hardware_input(hw(Kind::KeyDown));
  ASSERT_TRUE(wait_for([&] { return f.emitted().back().payload == taken; }));
  f.advance_ms(1500);
  ASSERT_TRUE(wait_for([&] { return f.emitted().back().payload == idle; }));
  // The three are idle, taken and idle again, although the monitor passes many times in between at
  // its 1 ms interval.
  EXPECT_EQ(f.emitted().size(), 3u);  // only changes are sent
  ASSERT_TRUE(set_remote_control_active(f.host(), "main", false, f.emitter()));
  // Switching off does not wait for the monitor to end. The lock is taken anew for each try, so
  // the monitor can get it in between to clear its flag.
  ASSERT_TRUE(wait_for([&] {
    auto guard = f.host().state.lock();
    return !(*guard)->monitor_running;
  }));
}

}  // namespace
