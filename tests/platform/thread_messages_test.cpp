// Per-thread message queues and timers of the simulated machine.
#include "platform/win/machine/clock.h"
#include "platform/win/desktop/thread_messages.h"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <optional>
#include <thread>
#include <vector>

using namespace pexolan;
using namespace pexolan::win;

namespace {

// A thread with a message queue that runs a GetMessage loop and records what it got.
class LoopThread {
 public:
  // Returns once the thread has its queue and its id is known, so a test may post to id() straight
  // away.
  explicit LoopThread(Machine& machine) : machine_(machine) {
    // The future is taken before the promise moves into the lambda, which is mutable because
    // setting the value changes its captured promise.
    std::promise<std::uint32_t> ready;
    auto id = ready.get_future();
    thread_ = std::thread([this, ready = std::move(ready)]() mutable {
      (void)peek_message(machine_, kPmNoRemove);
      // Set after the peek that creates the queue; a post to a thread without one fails with an
      // invalid thread id.
      ready.set_value(get_current_thread_id());
      for (;;) {
        auto msg = get_message(machine_);
        if (!msg) {
          failed_ = true;
          break;
        }
        received_.push_back(*msg);
        // The quit message is recorded before the loop ends, so it is the last entry that join()
        // returns.
        if (msg->message == kWmQuit) break;
      }
    });
    id_ = id.get();
  }
  ~LoopThread() {
    // Without an earlier join() this waits for the loop, which needs a quit message or a failing
    // get_message to end.
    if (thread_.joinable()) thread_.join();
  }
  std::uint32_t id() const { return id_; }
  // Waits for the loop to end and gives what it received.
  std::vector<Msg> join() {
    // received_ has no lock: joining first is what makes reading it correct. To be called once, as
    // a second join on the same thread throws.
    thread_.join();
    return received_;
  }
  bool failed() const { return failed_; }

 private:
  Machine& machine_;
  std::thread thread_;
  std::uint32_t id_ = 0;
  std::vector<Msg> received_;
  bool failed_ = false;
};

TEST(ThreadMessages, PostedMessagesArriveInOrderAndQuitEndsTheLoop) {
  Machine machine;
  LoopThread loop(machine);
  ASSERT_TRUE(post_thread_message(machine, loop.id(), kWmApp + 0x101, 1, 0));
  // The negative lparam checks that the sign survives the queue.
  ASSERT_TRUE(post_thread_message(machine, loop.id(), kWmApp + 0x103, 0, -7));
  ASSERT_TRUE(post_thread_message(machine, loop.id(), kWmQuit, 0, 0));
  auto got = loop.join();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, kWmApp + 0x101);
  EXPECT_EQ(got[0].wparam, 1u);
  EXPECT_EQ(got[1].message, kWmApp + 0x103);
  EXPECT_EQ(got[1].lparam, -7);
  EXPECT_EQ(got[2].message, kWmQuit);
}

TEST(ThreadMessages, PostingToAThreadWithoutAQueueOrAnEndedOneFails) {
  Machine machine;
  std::uint32_t ended = 0;
  // This thread never touches a message call, so its id is real but never had a queue.
  std::thread([&] { ended = get_current_thread_id(); }).join();
  auto no_queue = post_thread_message(machine, ended, kWmQuit, 0, 0);
  ASSERT_FALSE(no_queue);
  EXPECT_EQ(no_queue.error().code(), kErrorInvalidThreadId);
  EXPECT_EQ(no_queue.error().text(), "Invalid thread identifier. (os error 1444)");

  std::uint32_t had_queue = 0;
  // The queue exists only while its thread runs: the checks inside succeed, and the same id is
  // refused after the join.
  std::thread([&] {
    (void)peek_message(machine, kPmNoRemove);
    had_queue = get_current_thread_id();
    EXPECT_TRUE(machine.has_message_queue(had_queue));
    EXPECT_TRUE(post_thread_message(machine, had_queue, kWmUser, 0, 0));
  }).join();
  EXPECT_FALSE(machine.has_message_queue(had_queue));
  EXPECT_EQ(post_thread_message(machine, had_queue, kWmQuit, 0, 0).error().code(), kErrorInvalidThreadId);
}

TEST(ThreadMessages, PostQuitComesAfterPostedMessagesAndPeekCanLeaveThem) {
  Machine machine;
  const std::uint32_t me = get_current_thread_id();
  // Finds nothing but gives this thread its queue, which the post below needs.
  EXPECT_FALSE(peek_message(machine, kPmRemove));
  // Quit is requested before the message is posted and still comes out after it. The queue count
  // of 1 below covers the posted message alone, not the pending quit.
  post_quit_message(machine, 3);
  ASSERT_TRUE(post_thread_message(machine, me, kWmUser + 1, 0, 0));
  EXPECT_EQ(peek_message(machine, kPmNoRemove)->message, kWmUser + 1);
  EXPECT_EQ(machine.queued_messages(me), 1u);
  EXPECT_EQ(get_message(machine)->message, kWmUser + 1);
  auto quit = get_message(machine);
  EXPECT_EQ(quit->message, kWmQuit);
  // The exit code passed to post_quit_message travels in wparam. Quit is delivered once, so the
  // last peek is empty again.
  EXPECT_EQ(quit->wparam, 3u);
  EXPECT_FALSE(peek_message(machine, kPmRemove));
}

TEST(ThreadMessages, AFullQueueRefusesFurtherPosts) {
  Machine machine;
  const std::uint32_t me = get_current_thread_id();
  (void)peek_message(machine, kPmNoRemove);
  // Fills the queue to exactly its limit, so the very next post is the first to be refused.
  for (std::size_t i = 0; i < kMessageQueueLimit; ++i) ASSERT_TRUE(post_thread_message(machine, me, kWmUser, i, 0));
  EXPECT_EQ(post_thread_message(machine, me, kWmUser, 0, 0).error().code(), kErrorNotEnoughQuota);
  while (peek_message(machine, kPmRemove)) {
  }
}

TEST(ThreadMessages, GetMessageFailsWhenTheMachineGoes) {
  auto machine = std::make_unique<Machine>();
  std::optional<WinResult<Msg>> got;
  // The thread gets the raw pointer by value, so it does not read the unique_ptr while this thread
  // resets it.
  std::thread waiter([&, m = machine.get()] { got = get_message(*m); });
  // The machine may go only when the waiter is already blocked inside it; earlier, get_message
  // could be called on a destroyed object.
  ASSERT_TRUE(machine->wait_for_blocked_threads(1, std::chrono::seconds(10)));
  machine.reset();
  waiter.join();
  // The optional shows that the call returned, the result inside it that the call failed.
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

// Threads waiting for messages wake for a message, a timer or the machine's end, not
// for one another: two idle message loops must not keep each other awake.
TEST(ThreadMessages, IdleWaitersDoNotWakeEachOther) {
  Machine machine;
  std::array<std::uint32_t, 2> ids{};
  std::array<std::optional<WinResult<Msg>>, 2> got;
  std::vector<std::thread> waiters;
  // Each thread writes only its own slot in the two arrays, so they need no lock.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    waiters.emplace_back([&, i] {
      (void)peek_message(machine, kPmNoRemove);  // the thread's queue
      ids[i] = get_current_thread_id();
      got[i] = get_message(machine);
    });
  }
  // Once both are blocked in get_message, both ids have been stored and the posts below can use
  // them.
  ASSERT_TRUE(machine.wait_for_blocked_threads(2, std::chrono::seconds(10)));
  // This thread waits beside them for a while with nothing to come: the waits
  // begun meanwhile are its own and, at most, one each of the others' whose wait
  // was ending as this one began.
  const std::uint64_t before = machine.message_waits();
  (void)peek_message(machine, kPmNoRemove);
  EXPECT_FALSE(msg_wait_for_input(machine, std::chrono::milliseconds(100)));
  // Taken before the posts, because waking the waiters is not part of the idle count.
  const std::uint64_t during = machine.message_waits() - before;
  for (std::uint32_t id : ids) ASSERT_TRUE(post_thread_message(machine, id, kWmUser, 0, 0));
  for (auto& waiter : waiters) waiter.join();
  for (const auto& one : got) {
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->message, kWmUser);
  }
  // Woken by each other's waits, they spin.
  EXPECT_LE(during, 1u + 2u) << "idle waiters woke each other " << during << " times";
}

TEST(ThreadMessages, MsgWaitSeesAWaitingMessage) {
  Machine machine;
  // A zero timeout only looks. This first call also leaves the thread with a queue, as the post to
  // itself then succeeds.
  EXPECT_FALSE(msg_wait_for_input(machine, std::chrono::milliseconds(0)));
  ASSERT_TRUE(post_thread_message(machine, get_current_thread_id(), kWmUser, 0, 0));
  // Reports the message without taking it; the peek below still finds it.
  EXPECT_TRUE(msg_wait_for_input(machine, std::chrono::milliseconds(0)));
  EXPECT_TRUE(peek_message(machine, kPmRemove));
}

// ---- Timers on a manual clock ----

class Timers : public ::testing::Test {
 protected:
  static MachineOptions on(std::shared_ptr<ManualClock> clock) {
    MachineOptions options;
    options.clock = std::move(clock);
    return options;
  }

  // Declared before machine, whose initializer passes it on. In the other order the machine would
  // be built from a pointer not yet constructed.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Machine machine{on(clock)};

  // The clock moves first and the machine is told afterwards, so it sees the new time when it
  // looks.
  void advance(std::chrono::milliseconds by) {
    clock->advance(by);
    machine.time_changed();
  }
};

TEST_F(Timers, WithoutAWindowANewIdIsMadeAndTicksComeWhenDue) {
  // Without a window the requested id 1 is not used, so callers must keep the returned one to
  // match ticks or kill the timer.
  const std::uint64_t id = set_timer(machine, kNoWindow, 1, 40);
  ASSERT_NE(id, 0u);
  EXPECT_NE(id, 1u);  // no timer of id 1 existed
  EXPECT_FALSE(peek_message(machine, kPmRemove));
  // One millisecond short of the period of 40. The next step reaches 139, past 40, 80 and 120, and
  // still only one tick is waiting.
  advance(std::chrono::milliseconds(39));
  EXPECT_FALSE(peek_message(machine, kPmRemove));
  advance(std::chrono::milliseconds(100));  // several periods: one tick waits at a time
  auto tick = peek_message(machine, kPmRemove);
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->message, kWmTimer);
  EXPECT_EQ(tick->wparam, id);
  EXPECT_FALSE(peek_message(machine, kPmRemove));
  advance(std::chrono::milliseconds(40));
  EXPECT_EQ(peek_message(machine, kPmRemove)->message, kWmTimer);

  // Setting the same id again restarts it.
  EXPECT_EQ(set_timer(machine, kNoWindow, id, 40), id);
  advance(std::chrono::milliseconds(20));
  EXPECT_FALSE(peek_message(machine, kPmRemove));
  // Killed 20 ms into its period, the timer stays silent through the next 100 ms. A second kill
  // finds no such timer and fails.
  ASSERT_TRUE(kill_timer(machine, kNoWindow, id));
  advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(peek_message(machine, kPmRemove));
  EXPECT_EQ(kill_timer(machine, kNoWindow, id).error().code(), kErrorInvalidParameter);
}

TEST_F(Timers, PostedMessagesComeBeforeTicksAndABlockedLoopWakesForATick) {
  const std::uint64_t id = set_timer(machine, kNoWindow, 0, 40);
  // The tick is already due when the message is posted, yet the message is received first.
  advance(std::chrono::milliseconds(40));
  ASSERT_TRUE(post_thread_message(machine, get_current_thread_id(), kWmUser, 0, 0));
  EXPECT_EQ(get_message(machine)->message, kWmUser);
  EXPECT_EQ(get_message(machine)->message, kWmTimer);
  ASSERT_TRUE(kill_timer(machine, kNoWindow, id));

  std::promise<std::uint64_t> armed;
  std::optional<Msg> got;
  std::thread loop([&] {
    // The promise is set only after the timer exists. The clock stands at 40, so the tick is due
    // at 80, which the advance below reaches. Were the clock moved first, the timer would be due
    // at 120 and the loop would never wake.
    armed.set_value(set_timer(machine, kNoWindow, 0, 40));
    auto msg = get_message(machine);
    if (msg) got = *msg;
  });
  const std::uint64_t loop_timer = armed.get_future().get();
  // It does not matter whether the loop is already blocked: a tick that came due earlier is found
  // by get_message as well.
  advance(std::chrono::milliseconds(40));
  loop.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message, kWmTimer);
  EXPECT_EQ(got->wparam, loop_timer);
}

}  // namespace
