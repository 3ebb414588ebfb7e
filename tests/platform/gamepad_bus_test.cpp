/*
 * Drives a simulated gamepad bus through its whole life: connect, create a target, plug it in,
 * wait until it is ready, submit reports, unplug. The plugged helper does the steps up to
 * readiness, and the tests then compare what the target answers with what the bus itself lists in
 * targets() and open_connections(). Failures are produced by arming a fault for one kind of call,
 * by leaving the driver out, or by aborting calls while one is held on another thread.
 */
#include "platform/win/system/gamepad_bus.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace pexolan::win {
namespace {

// EXPECT is used here because the ASSERT macros return without a value and so cannot stand in a
// function that returns one.
std::unique_ptr<BusTarget> plugged(const std::shared_ptr<BusConnection>& connection) {
  auto target = connection->new_xbox360_target();
  EXPECT_TRUE(target->plug_in());
  EXPECT_TRUE(target->wait_ready());
  return target;
}

TEST(GamepadBus, SlotsGoToTheLowestFreeIndexAndAFifthTargetHasNone) {
  GamepadBus bus;
  auto connection = bus.connect().value();
  std::vector<std::unique_ptr<BusTarget>> targets;
  for (int i = 0; i < 5; ++i) targets.push_back(plugged(connection));
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(targets[i]->user_index().value(), i);
  // Plugging in the fifth target succeeded inside plugged; only asking for its index fails, since
  // indices 0 to 3 are taken.
  auto fifth = targets[4]->user_index();
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().code(), bus_error(BusError::UserIndexOutOfRange));

  // Index 1 is now the only free one, so the next target must get it rather than a number after
  // the highest in use.
  ASSERT_TRUE(targets[1]->unplug());
  auto again = plugged(connection);
  EXPECT_EQ(again->user_index().value(), 1u);
  // Releasing a target unplugs it and frees its slot.
  targets[0].reset();
  auto third = plugged(connection);
  EXPECT_EQ(third->user_index().value(), 0u);
  // Seven targets were plugged in altogether. The one unplugged explicitly and the one released
  // are gone from the list, which leaves three of the first five plus again and third.
  EXPECT_EQ(bus.targets().size(), 5u);
}

TEST(GamepadBus, ReportsAreKeptPerTarget) {
  GamepadBus bus;
  auto connection = bus.connect().value();
  auto a = plugged(connection);
  auto b = plugged(connection);
  ASSERT_TRUE(a->submit(XusbReport{.buttons = 0x1000, .thumb_lx = -5800}));
  ASSERT_TRUE(b->submit(XusbReport{.right_trigger = 25}));
  // The second report replaces the first on b, so the bus shows 26 as the trigger value but counts
  // two reports.
  ASSERT_TRUE(b->submit(XusbReport{.right_trigger = 26}));
  auto seen = bus.targets();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].report, (XusbReport{.buttons = 0x1000, .thumb_lx = -5800}));
  EXPECT_EQ(seen[0].reports, 1u);
  EXPECT_EQ(seen[1].report.right_trigger, 26);
  EXPECT_EQ(seen[1].reports, 2u);
  EXPECT_EQ(seen[1].vendor, kXbox360Vendor);
  EXPECT_EQ(seen[1].product, kXbox360Product);
}

TEST(GamepadBus, TargetsKeepTheirConnectionOpen) {
  GamepadBus bus;
  auto connection = bus.connect().value();
  auto target = plugged(connection);
  // Drops the test's own handle; the connection must stay open because target still depends on it,
  // and closes only when target is released.
  connection.reset();
  EXPECT_EQ(bus.open_connections(), 1u);
  EXPECT_TRUE(target->submit(XusbReport{.buttons = 1}));
  target.reset();
  EXPECT_EQ(bus.open_connections(), 0u);
  EXPECT_TRUE(bus.targets().empty());
}

TEST(GamepadBus, WithoutTheDriverConnectingFails) {
  GamepadBus bus(false);
  auto connection = bus.connect();
  ASSERT_FALSE(connection);
  EXPECT_EQ(describe_bus_error(connection.error().code()), "bus not found");
  bus.set_installed(true);
  EXPECT_TRUE(bus.connect());
}

TEST(GamepadBus, AFailedCallChangesNothing) {
  struct Case {
    BusCall call;
    std::uint32_t code;
    std::string text;
  };
  // Code 31 is not one of the bus's own errors, so its text falls back to the number.
  const std::vector<Case> cases = {
      {BusCall::Connect, bus_error(BusError::BusVersionMismatch), "bus version mismatch"},
      {BusCall::PlugIn, bus_error(BusError::NoFreeSlot), "no free slot"},
      {BusCall::WaitReady, bus_error(BusError::TargetNotReady), "target not ready"},
      {BusCall::SubmitReport, 31, "system error 31"},
      {BusCall::GetUserIndex, bus_error(BusError::OperationAborted), "operation aborted"},
      {BusCall::Unplug, bus_error(BusError::TargetNotPluggedIn), "target not plugged in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    GamepadBus bus;
    std::shared_ptr<BusConnection> connection;
    std::unique_ptr<BusTarget> target;
    // Brings the target just far enough for the call under test: PlugIn gets a bare target,
    // WaitReady a plugged one, and the later calls a ready one. For Connect both pointers stay
    // null, and its branch of the switch does not touch them.
    if (c.call != BusCall::Connect) {
      connection = bus.connect().value();
      target = connection->new_xbox360_target();
      if (c.call != BusCall::PlugIn) {
        ASSERT_TRUE(target->plug_in());
      }
      if (c.call != BusCall::PlugIn && c.call != BusCall::WaitReady) {
        ASSERT_TRUE(target->wait_ready());
      }
    }
    const auto before = bus.targets();
    const auto connections = bus.open_connections();
    // Armed only after the preparation and the snapshots, so that the fault meets the call under
    // test and before describes the state just ahead of it.
    bus.faults().fail(c.call, c.code);
    WinError error;
    switch (c.call) {
      case BusCall::Connect: error = bus.connect().error(); break;
      case BusCall::PlugIn: error = target->plug_in().error(); break;
      case BusCall::WaitReady: error = target->wait_ready().error(); break;
      case BusCall::SubmitReport: error = target->submit(XusbReport{.buttons = 7}).error(); break;
      case BusCall::GetUserIndex: error = target->user_index().error(); break;
      case BusCall::Unplug: error = target->unplug().error(); break;
    }
    EXPECT_EQ(describe_bus_error(error.code()), c.text);
    EXPECT_EQ(bus.targets(), before);
    EXPECT_EQ(bus.open_connections(), connections);
  }
}

TEST(GamepadBus, AbortingEndsAHeldCallAndFailsEveryLaterOne) {
  GamepadBus bus;
  auto connection = bus.connect().value();
  auto first = plugged(connection);
  bus.hold_calls();
  // Written by the caller thread and read only after join, which orders the two accesses, so no
  // lock is needed.
  std::optional<WinError> held_error;
  std::thread caller([&] {
    auto target = connection->new_xbox360_target();
    auto done = target->plug_in();
    if (!done) held_error = done.error();
  });
  // Waits until the other thread is really inside plug_in. Aborting earlier would test a call that
  // begins after the abort, not one that is being held.
  EXPECT_TRUE(pexolan::testing::eventually([&] { return bus.waiting() == 1; }));
  bus.abort_calls();
  caller.join();
  ASSERT_TRUE(held_error);
  EXPECT_EQ(describe_bus_error(held_error->code()), "operation aborted");
  EXPECT_EQ(bus.waiting(), 0u);
  // Not held any more, and failing: on the open target, and for new connections.
  EXPECT_EQ(describe_bus_error(first->submit(XusbReport{.buttons = 1}).error().code()), "operation aborted");
  EXPECT_EQ(describe_bus_error(bus.connect().error().code()), "operation aborted");
  // Only first is listed: the aborted plug_in left no target behind. Releasing first must still
  // remove it, although submitting to it now fails.
  ASSERT_EQ(bus.targets().size(), 1u);
  first.reset();
  EXPECT_TRUE(bus.targets().empty());
}

}  // namespace
}  // namespace pexolan::win
