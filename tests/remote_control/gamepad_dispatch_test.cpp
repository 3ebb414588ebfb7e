// The gamepad commands through the dispatcher: window guards, the remembered
// handle and the JSON status.
#include "app_fixture.h"

#include "platform/win/machine/machine.h"
#include "platform/win/system/gamepad_bus.h"
#include "remote_control/gamepad.h"
#include "remote_control/remote_control.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>

using namespace pexolan;
using pexolan::testing::AppFixture;
using pexolan::testing::error_of;
using pexolan::testing::json_of;
using pexolan::testing::ordered_json_of;

namespace {

// Calls the gamepad commands through the dispatcher against a simulated gamepad bus. Pad states
// are sent straight to the host and handled by a worker, and a snapshot waits for that worker, so
// the tests use one to be sure that earlier pad changes are done. The fixture fixes the clock and
// keeps a share of the bus, with which tests remove the driver or hold its calls. Change events
// are counted on the shell, which receives them only once a permitted command has made its handle
// known.
struct GamepadApp : AppFixture {
  std::shared_ptr<win::GamepadBus> bus = std::make_shared<win::GamepadBus>();
  // The bound on how long a snapshot waits for the worker. It is a parameter because the last test
  // needs a wait that cannot run out while it looks on.
  explicit GamepadApp(std::chrono::milliseconds reply_wait = std::chrono::milliseconds(600)) {
    remote_control::RemoteControlOptions options;
    options.machine = std::make_shared<win::Machine>();
    options.gamepad_bus = bus;
    options.gamepad_reply_wait = reply_wait;
    // A constant clock makes connectedAtMs predictable, so whole answers can be compared as text.
    options.unix_time_ms = [] { return std::uint64_t{1'700'000'000'000}; };
    options.refresh_capture_cursor_modes = [] {};
    states.manage(std::make_shared<remote_control::RemoteControl>(std::move(options)));
  }
  ~GamepadApp() { remote_control::shutdown_remote_control(host()); }
  remote_control::RemoteControl& host() { return states.get<remote_control::RemoteControl>(); }
  std::size_t gamepad_events() const {
    std::size_t n = 0;
    for (const auto& e : shell.emitted()) n += e.event == "remote-control-gamepads-changed" ? 1 : 0;
    return n;
  }
};

TEST(GamepadDispatch, OtherWindowsMayNotChangeThePadsAndTouchNothing) {
  struct Case {
    const char* command;
    Json args;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"disconnect_remote_control_gamepad", {{"id", "p:m:0"}}, "Only the main window can disconnect virtual gamepads"},
      {"reorder_remote_control_gamepads", {{"orderedIds", {"q:m:0"}}}, "Only the main window can reorder virtual gamepads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Each row gets an application of its own, so a change wrongly made by one command cannot hide
    // in the other row.
    GamepadApp f;
    remote_control::send_gamepad_state(f.host(), "p", "m", 0, {.buttons = 1});
    remote_control::send_gamepad_state(f.host(), "q", "m", 0, {.buttons = 1});
    // This snapshot also waits until both pads exist; without it the refused command might run
    // before there is anything to change.
    ASSERT_EQ(remote_control::request_gamepad_snapshot(f.host()).gamepads.size(), 2u);
    EXPECT_EQ(error_of(f.call("pip-1", c.command, c.args)), c.refusal);
    const auto status = remote_control::request_gamepad_snapshot(f.host());
    // Two pads left means nothing was disconnected, and p still in front means nothing was
    // reordered.
    ASSERT_EQ(status.gamepads.size(), 2u);
    EXPECT_EQ(status.gamepads[0].id, "p:m:0");
    // No handle was remembered: the worker's later changes reach no window.
    remote_control::send_gamepad_disconnect(f.host(), "q", "m", 0);
    (void)remote_control::request_gamepad_snapshot(f.host());
    // The discarded snapshot above waited until the worker had handled the disconnect, so zero is
    // the final count and not one read too early.
    EXPECT_EQ(f.gamepad_events(), 0u);
  }
}

TEST(GamepadDispatch, TheMainWindowListsReordersAndDisconnects) {
  GamepadApp f;
  // Listing is open to other windows, unlike reordering and disconnecting.
  EXPECT_EQ(ordered_json_of(f.call("pip-1", "get_remote_control_gamepads")).dump(),
            R"({"driverAvailable":true,"gamepads":[]})");
  remote_control::send_gamepad_state(f.host(), "p", "m", 0, {.buttons = 1});
  remote_control::send_gamepad_state(f.host(), "q", "m", 0, {.buttons = 1});
  // Only q is named. It moves to the front and p, left out of the list, follows it with order 1
  // and is not dropped.
  EXPECT_EQ(ordered_json_of(f.call("main", "reorder_remote_control_gamepads", {{"orderedIds", {"q:m:0"}}})).dump(),
            R"({"driverAvailable":true,"gamepads":[)"
            R"({"id":"q:m:0","controllerId":"q:m","peerId":"q","mediaId":"m","padIndex":0,"order":0,"xinputSlot":0,"connectedAtMs":1700000000000},)"
            R"({"id":"p:m:0","controllerId":"p:m","peerId":"p","mediaId":"m","padIndex":0,"order":1,"xinputSlot":1,"connectedAtMs":1700000000000}]})");
  const auto after = ordered_json_of(f.call("main", "disconnect_remote_control_gamepad", {{"id", "q:m:0"}}));
  ASSERT_EQ(after["gamepads"].size(), 1u);
  EXPECT_EQ(after["gamepads"][0]["id"], "p:m:0");
  // The order closes up after the removal, from 1 to 0. The slot does not: the last answer of this
  // test still shows p on xinputSlot 1.
  EXPECT_EQ(after["gamepads"][0]["order"], 0);
  // An unknown id is no error.
  EXPECT_EQ(ordered_json_of(f.call("main", "disconnect_remote_control_gamepad", {{"id", "zz"}}))["gamepads"].size(), 1u);
  // A lower bound, since the reorder and the disconnect both change the list and further events
  // would be no mistake.
  EXPECT_GE(f.gamepad_events(), 2u);
  for (const auto& e : f.shell.emitted()) {
    if (e.event == "remote-control-gamepads-changed") {
      EXPECT_EQ(e.label, "main");
    }
  }
  // Losing the driver changes only the flag; the pad already connected stays in the list.
  f.bus->set_installed(false);
  EXPECT_EQ(ordered_json_of(f.call("pip-1", "recheck_remote_control_gamepad_driver")).dump(),
            R"({"driverAvailable":false,"gamepads":[{"id":"p:m:0","controllerId":"p:m","peerId":"p","mediaId":"m","padIndex":0,"order":0,"xinputSlot":1,"connectedAtMs":1700000000000}]})");
}

// A snapshot waits for the worker, which a driver call holds: meanwhile the UI thread
// runs posted steps and another window's command is answered. The answer wait is made
// longer than the hang guard, so only a UI thread free during the wait can pass.
TEST(GamepadDispatch, AWaitingSnapshotLeavesTheUiThreadFree) {
  GamepadApp f(std::chrono::minutes(2));
  f.bus->hold_calls();
  // Declared after the fixture and therefore destroyed before it, so the held driver call is let
  // go before the shutdown in the fixture's destructor.
  struct Release {
    win::GamepadBus& bus;
    ~Release() { bus.release_calls(); }  // also when a check below fails
  } release_at_the_end{*f.bus};
  remote_control::send_gamepad_state(f.host(), "p", "m", 0, {.buttons = 1});
  // The worker has to be stuck inside the driver call before the snapshot is requested; otherwise
  // the snapshot could be answered at once and prove nothing.
  ASSERT_TRUE(pexolan::testing::eventually([&] { return f.bus->waiting() > 0; }));
  auto snapshot = f.shell.invoke("main", "get_remote_control_gamepads");
  auto other = f.shell.invoke("pip-1", "media_diagnostics_enabled");
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(json_of(other.get()), Json(false));
  EXPECT_TRUE(f.shell.drain());
  // A wait of zero only looks. The snapshot is still open after the other command was answered and
  // the posted steps ran, so both happened during its wait.
  EXPECT_EQ(snapshot.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  f.bus->release_calls();
  const auto status = ordered_json_of(snapshot.get());
  ASSERT_EQ(status["gamepads"].size(), 1u);
  EXPECT_EQ(status["gamepads"][0]["id"], "p:m:0");
}

}  // namespace
