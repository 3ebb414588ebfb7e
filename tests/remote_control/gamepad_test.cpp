/*
 * Tests how a remote control host turns peers' gamepad reports into virtual controllers on a bus,
 * and what it logs and emits meanwhile. Reports go to a worker that handles its requests in order,
 * so a test sends some, then asks for a snapshot, whose answer comes after them, and then looks at
 * the bus, the events and the kept log lines. The bus in the fixture can lack its driver, fail
 * chosen calls or hold them, and the clock moves by hand. Events and log lines pile up during a
 * test, so many checks compare counts taken before and after a step.
 */
#include "host_fixture.h"

#include "common/log.h"
#include "remote_control/gamepad.h"
#include "../support/fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace pexolan::remote_control {
namespace {

using testing::HostFixture;
using win::BusCall;
using win::BusError;

// The "gamepad" lines logged while a test runs.
std::mutex g_lines_mutex;
// Outlives a single test, so SetUp empties it. Each access here takes g_lines_mutex, as the sink
// may run on another thread than the reading test.
std::vector<std::string> g_lines;
// Stores the level, a space and the message, which is why later checks can search for text such as
// "WARN ViGEmBus". Lines of other targets are dropped.
void keep_line(std::string_view level, std::string_view target, std::string_view message) {
  if (target != "gamepad") return;
  std::lock_guard lock(g_lines_mutex);
  g_lines.push_back(std::string(level) + " " + std::string(message));
}

class Gamepads : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g_lines_mutex);
      g_lines.clear();
    }
    // Off does not silence this sink: tests below find INFO and WARN lines in it.
    set_log_sink(keep_line, LogLevel::Off);
    // Remembered before the first request, so that the status sent when the driver connects is
    // already among the emitted events.
    fixture.host().remember_emitter(fixture.emitter());
  }
  // Runs before the fixture member is destroyed, so what the host logs while it goes down is no
  // longer kept.
  void TearDown() override { set_log_sink(nullptr, LogLevel::Off); }

  RemoteControl& host() { return fixture.host(); }
  win::GamepadBus& bus() { return fixture.bus(); }
  // Doubles as a barrier: once it answers, the reports queued before it have been handled. A
  // stalled or stopped worker yields an empty status too, so an empty list alone does not prove
  // that no pad exists.
  GamepadStatus snapshot() { return request_gamepad_snapshot(host()); }
  // The default report holds one button, which puts it beyond the idle zone, so a plain press is
  // enough to plug a new pad.
  void press(std::string_view peer, std::string_view media, std::uint8_t pad, GamepadReport report = {.buttons = 1}) {
    send_gamepad_state(host(), peer, media, pad, report);
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& e : snapshot().gamepads) out.push_back(e.id);
    return out;
  }
  // Counts from the start of the fixture, not from the last call.
  std::size_t events(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : fixture.emitted()) n += e.event == name ? 1 : 0;
    return n;
  }
  // Matches any part of the line and returns copies, so the caller can use the result without the
  // lock.
  std::vector<std::string> lines_with(std::string_view part) {
    std::lock_guard lock(g_lines_mutex);
    std::vector<std::string> out;
    for (const auto& l : g_lines) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  HostFixture fixture;
};

// Pins both edges: triggers count from 25, thumb sticks from 5800 in either direction. Each case
// has its own pad index, because an idle report for a pad already plugged would be submitted and
// the pad would show up.
TEST_F(Gamepads, OnlyAStateBeyondTheIdleZonePlugsANewPad) {
  struct Case {
    const char* name;
    GamepadReport report;
    bool plugs;
  };
  const std::vector<Case> cases = {
      {"neutral", {}, false},
      {"left trigger 24", {.left_trigger = 24}, false},
      {"left trigger 25", {.left_trigger = 25}, true},
      {"right trigger 25", {.right_trigger = 25}, true},
      {"thumb 5799", {.thumb_lx = 5799}, false},
      {"thumb -5799", {.thumb_ry = -5799}, false},
      {"thumb 5800", {.thumb_ly = 5800}, true},
      {"thumb -5800", {.thumb_rx = -5800}, true},
      {"a button", {.buttons = 0x1000}, true},
  };
  std::uint8_t pad = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_idle_gamepad_report(c.report), !c.plugs);
    press("p", "m", pad, c.report);
    const auto status = snapshot();
    // A new pad joins at the end of the list. For "left trigger 25" the last entry is pad 2, a
    // match; for "thumb 5799" it is still pad 3 while pad is 4, so nothing was plugged.
    const bool found = !status.gamepads.empty() && status.gamepads.back().pad_index == pad;
    EXPECT_EQ(found, c.plugs);
    ++pad;
  }
}

TEST_F(Gamepads, AnIdleStateForAnExistingPadIsSubmitted) {
  press("p", "m", 0, {.buttons = 4});
  press("p", "m", 0, {});
  ASSERT_EQ(snapshot().gamepads.size(), 1u);
  const auto targets = bus().targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].report, win::XusbReport{});
  // One report for the press and one for the idle state. If the idle one were dropped as it is for
  // a new pad, the button would stay held.
  EXPECT_EQ(targets[0].reports, 2u);
}

TEST_F(Gamepads, ASeventeenthPadWaitsUntilOneGoes) {
  for (std::uint8_t i = 0; i < 16; ++i) press("p", "m", i);
  press("p", "m", 16);
  EXPECT_EQ(snapshot().gamepads.size(), 16u);
  send_gamepad_disconnect(host(), "p", "m", 3);
  // The refused pad comes in through a fresh report sent after pad 3 has left.
  press("p", "m", 16);
  const auto status = snapshot();
  ASSERT_EQ(status.gamepads.size(), 16u);
  EXPECT_EQ(status.gamepads.back().id, "p:m:16");
  // Four XInput slots: the newcomer takes the one pad 3 freed, the rest have none.
  EXPECT_EQ(status.gamepads[0].xinput_slot, 0u);
  // With pad 3 gone the list runs 0, 1, 2, 4 to 15, 16, so index 14 is pad 15. It was there before
  // pad 16 but is not given the freed slot.
  EXPECT_EQ(status.gamepads[14].xinput_slot, std::nullopt);
  EXPECT_EQ(status.gamepads[15].xinput_slot, 3u);
}

TEST_F(Gamepads, AControllerIdWithoutAColonGetsTheDefaultMedia) {
  fixture.activate_state();
  fixture.apply("peer1", GamepadState{.pad_index = 0, .buttons = 1});
  fixture.apply("peer1", GamepadState{.pad_index = 1, .buttons = 1});
  const auto status = snapshot();
  ASSERT_EQ(status.gamepads.size(), 2u);
  EXPECT_EQ(status.gamepads[0].id, "peer1:default:0");
  EXPECT_EQ(status.gamepads[1].id, "peer1:default:1");
  EXPECT_EQ(status.gamepads[1].controller_id, "peer1:default");
  // The order is the position in the list, counted from zero.
  EXPECT_EQ(status.gamepads[1].order, 1u);
}

// "a:b" with media "c" and "a" with media "b:c" write the same joined texts; they
// stay two pads of two controllers.
TEST_F(Gamepads, PeerIdsWithAColonReachOnlyTheirOwnPads) {
  press("a:b", "c", 0);
  press("a", "b:c", 0);
  ASSERT_EQ(snapshot().gamepads.size(), 2u);
  // Must land on the second pad alone, though both ids read "a:b:c:0"; a lookup by the joined text
  // could hit the first.
  press("a", "b:c", 0, {.buttons = 2});
  (void)snapshot();
  auto targets = bus().targets();
  EXPECT_EQ(targets[0].report.buttons, 1);
  EXPECT_EQ(targets[1].report.buttons, 2);
  remove_controller_gamepads(host(), "a", "b:c");
  auto status = snapshot();
  ASSERT_EQ(status.gamepads.size(), 1u);
  EXPECT_EQ(status.gamepads[0].peer_id, "a:b");
  // The pads of "a" are gone by now, so these two calls must find nothing. Matching by text would
  // remove the pad of "a:b", whose id also begins with "a:".
  send_gamepad_disconnect(host(), "a", "b:c", 0);
  remove_peer_gamepads(host(), "a");
  EXPECT_EQ(snapshot().gamepads.size(), 1u);
}

TEST_F(Gamepads, RemovalsTakeTheirOwnPadsAndKeepTheOrderOfTheRest) {
  struct Case {
    const char* name;
    std::function<void(RemoteControl&)> remove;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"peer", [](RemoteControl& h) { remove_peer_gamepads(h, "p"); }, {"q:m:0"}},
      {"controller", [](RemoteControl& h) { remove_controller_gamepads(h, "p", "m"); }, {"p:n:0", "q:m:0"}},
      {"pad", [](RemoteControl& h) { send_gamepad_disconnect(h, "p", "n", 0); }, {"p:m:0", "p:m:1", "q:m:0"}},
      {"all", [](RemoteControl& h) { remove_all_gamepads(h); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one host, so each starts by clearing what the last one left.
    remove_all_gamepads(host());
    press("p", "m", 0);
    // Plugged between the two pads of "m", so that removing a controller or a pad takes entries
    // from the middle and the order of the others is really tested.
    press("p", "n", 0);
    press("p", "m", 1);
    press("q", "m", 0);
    ASSERT_EQ(snapshot().gamepads.size(), 4u);
    c.remove(host());
    EXPECT_EQ(ids(), c.left);
    // The list and the bus must agree: a pad dropped from the list alone would leave its
    // controller plugged in.
    EXPECT_EQ(bus().targets().size(), c.left.size());
  }
}

TEST_F(Gamepads, ADisconnectOfAPadNeverPluggedSendsNothing) {
  press("p", "m", 0);
  (void)snapshot();
  const auto before = events("remote-control-gamepads-changed");
  send_gamepad_disconnect(host(), "p", "m", 9);
  // This form takes a whole id and answers with the status, so it also shows that the disconnect
  // before it has been handled.
  EXPECT_EQ(request_gamepad_disconnect(host(), "nobody:x:0").gamepads.size(), 1u);
  EXPECT_EQ(events("remote-control-gamepads-changed"), before);
}

TEST(GamepadOrder, PlansNamedPadsFirstThenTheRestInTheirOrder) {
  struct Case {
    std::vector<std::string> current, requested;
    // Entry i is the index in current of the pad that goes to place i. For the request x, b, b the
    // unknown x is skipped, b gives 1, the second b is ignored, and a and c follow as 0 and 2.
    std::vector<std::size_t> plan;
  };
  const std::vector<Case> cases = {
      {{"a", "b", "c"}, {"b", "a"}, {1, 0, 2}},
      {{"a", "b", "c"}, {"x", "b", "b"}, {1, 0, 2}},
      {{"a", "b", "c"}, {}, {0, 1, 2}},
      {{"a", "b", "c"}, {"c", "b", "a", "c"}, {2, 1, 0}},
      {{}, {"a"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_gamepad_order(c.current, c.requested), c.plan);
}

TEST_F(Gamepads, AReorderMovesTargetsWithoutUnplugging) {
  press("A", "m", 0, {.buttons = 0x10});
  press("B", "m", 0, {.buttons = 0x20});
  (void)snapshot();
  const auto before = bus().targets();
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(before[0].slot, 0u);
  // Names B alone; A keeps its place among the unnamed and so follows it.
  reorder_gamepads(host(), {"B:m:0"});
  const auto status = snapshot();
  ASSERT_EQ(status.gamepads.size(), 2u);
  EXPECT_EQ(status.gamepads[0].id, "B:m:0");
  EXPECT_EQ(status.gamepads[0].xinput_slot, 0u);
  EXPECT_EQ(status.gamepads[1].id, "A:m:0");
  EXPECT_EQ(status.gamepads[1].xinput_slot, 1u);
  const auto after = bus().targets();
  ASSERT_EQ(after.size(), 2u);
  // Equal serials in equal places show that the controllers stayed plugged and that just the
  // reports changed sides.
  EXPECT_EQ(after[0].serial, before[0].serial);
  EXPECT_EQ(after[1].serial, before[1].serial);
  EXPECT_EQ(after[0].report.buttons, 0x20);  // slot 0 now plays B
  EXPECT_EQ(after[1].report.buttons, 0x10);
  // B's next state drives the controller of slot 0.
  press("B", "m", 0, {.buttons = 0x40});
  (void)snapshot();
  EXPECT_EQ(bus().targets()[0].report.buttons, 0x40);
  // Two lines, since both pads changed place.
  EXPECT_EQ(lines_with("Reassigned virtual gamepad").size(), 2u);
  EXPECT_EQ(lines_with("Reassigned virtual gamepad id=B:m:0 -> order=0 xinput=Some(0)").size(), 1u);
}

TEST_F(Gamepads, AReorderThatChangesNothingLogsAndSendsNothing) {
  struct Case {
    const char* name;
    int pads;
    std::vector<std::string> ordered;
  };
  const std::vector<Case> cases = {
      {"one pad", 1, {"x", "p:m:0"}},
      {"unknown ids", 2, {"x", "y"}},
      {"present order", 2, {"p:m:0", "p:m:1"}},
      {"empty", 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_all_gamepads(host());
    for (int i = 0; i < c.pads; ++i) press("p", "m", static_cast<std::uint8_t>(i));
    (void)snapshot();
    const auto sent = events("remote-control-gamepads-changed");
    reorder_gamepads(host(), c.ordered);
    (void)snapshot();
    EXPECT_EQ(events("remote-control-gamepads-changed"), sent);
    // Looks at the lines of the earlier cases as well, as they are cleared once per test and not
    // per case.
    EXPECT_TRUE(lines_with("Reassigned").empty());
  }
}

TEST(GamepadEvents, AWorkerStartingWithoutDriverOrPadsSendsNothing) {
  HostFixture fixture;
  // Set before the first request, so the worker's first status equals the empty one and there is
  // no change to send.
  fixture.bus().set_installed(false);
  fixture.host().remember_emitter(fixture.emitter());
  EXPECT_EQ(request_gamepad_snapshot(fixture.host()), GamepadStatus{});
  EXPECT_TRUE(fixture.emitted().empty());
}

TEST_F(Gamepads, AStatusIsSentOnlyWhenItChanged) {
  (void)snapshot();
  // The driver connected at the start: one status.
  EXPECT_EQ(events("remote-control-gamepads-changed"), 1u);
  press("p", "m", 0);
  (void)snapshot();
  EXPECT_EQ(events("remote-control-gamepads-changed"), 2u);
  // Button states are no part of the status, so a new report for a known pad changes nothing a
  // listener would see.
  press("p", "m", 0, {.buttons = 8});  // same list
  (void)request_gamepad_driver_recheck(host());
  EXPECT_EQ(events("remote-control-gamepads-changed"), 2u);
  const auto last = fixture.emitted().back();
  EXPECT_EQ(last.label, "main");
  const auto payload = nlohmann::ordered_json::parse(last.payload);
  // Compared as text, which makes the order of the keys count too.
  EXPECT_EQ(payload.dump(), gamepad_status_json(snapshot()).dump());
  EXPECT_EQ(payload["gamepads"][0].begin().key(), "id");
}

TEST(GamepadEvents, NothingIsSentBeforeAHandleIsRemembered) {
  HostFixture fixture;
  send_gamepad_state(fixture.host(), "p", "m", 0, {.buttons = 1});
  EXPECT_EQ(request_gamepad_snapshot(fixture.host()).gamepads.size(), 1u);
  fixture.host().remember_emitter(fixture.emitter());
  // The plug happened before a handle was known and is not sent afterwards; the disconnect below
  // is the first change that reaches the emitter.
  send_gamepad_state(fixture.host(), "p", "m", 0, {.buttons = 2});  // the same status
  (void)request_gamepad_snapshot(fixture.host());
  EXPECT_TRUE(fixture.emitted().empty());
  send_gamepad_disconnect(fixture.host(), "p", "m", 0);
  (void)request_gamepad_snapshot(fixture.host());
  EXPECT_EQ(fixture.emitted().size(), 1u);
}

TEST_F(Gamepads, WithoutTheDriverTheListIsEmptyAndTheDriverIsAskedForSparingly) {
  bus().set_installed(false);
  EXPECT_EQ(snapshot(), GamepadStatus{});
  // Taken after the attempt made at the start, so later differences count retries alone.
  const auto connects = bus().faults().count(BusCall::Connect);
  press("p", "m", 0);
  press("p", "m", 0);
  (void)snapshot();
  // Within 2,500 ms of the start nothing is tried again.
  EXPECT_EQ(bus().faults().count(BusCall::Connect), connects);
  EXPECT_EQ(events("remote-control-gamepad-driver-needed"), 1u);
  fixture.advance_ms(2500);
  press("p", "m", 0);
  (void)snapshot();
  EXPECT_EQ(bus().faults().count(BusCall::Connect), connects + 1);
  // Brings the clock to 29,999 ms after the start, one short of the 30,000 ms that must pass
  // between two announcements of a missing driver.
  fixture.advance_ms(27'499);
  press("p", "m", 0);
  (void)snapshot();
  EXPECT_EQ(events("remote-control-gamepad-driver-needed"), 1u);
  fixture.advance_ms(1);
  press("p", "m", 0);
  (void)snapshot();
  EXPECT_EQ(events("remote-control-gamepad-driver-needed"), 2u);

  // The recheck tries at once; once connected, a missing driver is announced at once again.
  bus().set_installed(true);
  EXPECT_TRUE(request_gamepad_driver_recheck(host()).driver_available);
  EXPECT_EQ(lines_with("INFO ViGEmBus virtual gamepad driver connected").size(), 1u);
  bus().set_installed(false);
  // The driver vanishes behind an open connection, so it is the plug that finds out. This error
  // marks the driver as unavailable, unlike the failed wait in the next test.
  bus().faults().fail(BusCall::PlugIn, bus_error(BusError::BusNotFound));
  press("p", "m", 0);
  EXPECT_FALSE(snapshot().driver_available);
  EXPECT_EQ(lines_with("WARN ViGEmBus plugin failed for p:m:0: bus not found").size(), 1u);
  fixture.advance_ms(2500);
  press("p", "m", 0);
  (void)snapshot();
  // Just 2,500 ms after the second announcement: the connection in between ended the 30,000 ms
  // pause.
  EXPECT_EQ(events("remote-control-gamepad-driver-needed"), 3u);
}

TEST_F(Gamepads, DriverFailuresOfAPad) {
  // A failed wait: only that target goes, nothing is reported.
  bus().faults().fail(BusCall::WaitReady, bus_error(BusError::TargetNotReady));
  press("p", "m", 0);
  auto status = snapshot();
  EXPECT_TRUE(status.driver_available);
  EXPECT_TRUE(status.gamepads.empty());
  EXPECT_TRUE(bus().targets().empty());
  EXPECT_EQ(lines_with("WARN ViGEmBus wait_ready failed for p:m:0: target not ready").size(), 1u);

  // A failed slot read leaves the slot absent until the next report asks again.
  bus().faults().fail(BusCall::GetUserIndex, 31, 2);
  press("p", "m", 0);
  EXPECT_EQ(snapshot().gamepads.at(0).xinput_slot, 0u);
  // The plug line was written before the slot was known, so it says None although the snapshot
  // above already shows slot 0.
  EXPECT_EQ(lines_with("Plugged virtual Xbox360 gamepad id=p:m:0 order=0 xinput=None").size(), 1u);

  // A failed submission drops the pad and the worker's connection, and probes the driver.
  press("q", "m", 0);
  ASSERT_EQ(snapshot().gamepads.size(), 2u);
  bus().faults().fail(BusCall::SubmitReport, 31);
  press("p", "m", 0, {.buttons = 3});
  status = snapshot();
  ASSERT_EQ(status.gamepads.size(), 1u);
  EXPECT_EQ(status.gamepads[0].id, "q:m:0");
  // The probe found the driver, so one pad's failure does not make it count as missing.
  EXPECT_TRUE(status.driver_available);
  EXPECT_EQ(lines_with("WARN Failed to update virtual gamepad p:m:0; dropping client").size(), 1u);
  // The remaining pad keeps its own connection.
  EXPECT_EQ(bus().open_connections(), 1u);
  // Proves that the surviving pad can still be driven after the worker dropped its own connection.
  press("q", "m", 0, {.buttons = 5});
  (void)snapshot();
  EXPECT_EQ(bus().targets().at(0).report.buttons, 5);
}

TEST_F(Gamepads, AStalledWorkerAnswersWithTheEmptyStatus) {
  press("p", "m", 0);
  ASSERT_EQ(snapshot().gamepads.size(), 1u);
  bus().hold_calls();
  press("p", "m", 0, {.buttons = 2});
  // Waits until the worker is inside a driver call; asked earlier, it might still answer the
  // requests below with the real list.
  ASSERT_TRUE(pexolan::testing::eventually([&] { return bus().waiting() == 1; }));
  EXPECT_EQ(request_gamepad_snapshot(host()), GamepadStatus{});
  EXPECT_EQ(request_gamepad_driver_recheck(host()), GamepadStatus{});
  // The caller gives up waiting, but the request stays queued and removes the pad once the calls
  // are released.
  EXPECT_EQ(request_gamepad_disconnect(host(), "p:m:0"), GamepadStatus{});
  bus().release_calls();
  // The queued requests run in order: the disconnect came last.
  EXPECT_TRUE(snapshot().gamepads.empty());
}

TEST_F(Gamepads, AStoppedWorkerReleasesItsPadsSendsNothingAndDoesNotStartAgain) {
  press("p", "m", 0);
  press("q", "m", 0);
  ASSERT_EQ(snapshot().gamepads.size(), 2u);
  const auto sent = fixture.emitted().size();
  stop_gamepad_worker(host());
  // Read without a snapshot first, so the pads must be released by the time the stop returns.
  EXPECT_TRUE(bus().targets().empty());
  EXPECT_EQ(bus().open_connections(), 0u);
  EXPECT_EQ(fixture.emitted().size(), sent);
  press("p", "m", 0);
  // The press above must not bring a worker back, so the answer is the empty status.
  EXPECT_EQ(snapshot(), GamepadStatus{});
  EXPECT_TRUE(bus().targets().empty());
}

TEST_F(Gamepads, AWorkerStuckInTheDriverAtShutdownIsEndedAndJoined) {
  press("p", "m", 0);
  ASSERT_EQ(snapshot().gamepads.size(), 1u);
  const auto sent = fixture.emitted().size();
  bus().hold_calls();
  // A new pad, so the worker gets caught in the middle of plugging, with one pad in place and one
  // half made.
  press("q", "m", 0);
  ASSERT_TRUE(pexolan::testing::eventually([&] { return bus().waiting() == 1; }));
  shutdown_remote_control(host());
  // Returned only once the worker ended: the held plug was aborted, every pad is
  // released and the connection closed, with nothing sent and nobody left waiting.
  EXPECT_EQ(bus().waiting(), 0u);
  EXPECT_TRUE(bus().targets().empty());
  EXPECT_EQ(bus().open_connections(), 0u);
  EXPECT_EQ(fixture.emitted().size(), sent);
  EXPECT_EQ(lines_with("WARN gamepad worker did not stop in time; aborting its driver calls").size(), 1u);
  // Lifting the hold must not let the aborted plug finish late and leave a controller that nobody
  // owns.
  bus().release_calls();
  EXPECT_TRUE(bus().targets().empty());
}

}  // namespace
}  // namespace pexolan::remote_control
