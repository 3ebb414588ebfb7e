// The shared runtime: task and handler isolation, blocking work, block_on, the
// coroutine receivers of oneshot and broadcast, and the state registry.
#include "common/runtime.h"
#include "common/state_registry.h"
#include "fixtures.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace pexolan {
namespace {

using namespace std::chrono_literals;

// The error text of a failed Result ("" when it holds a value).
template <class T>
std::string error_text(const Result<T>& result) {
  // value() is called only on a failed Result, where its throw is the way to get at the text. The
  // last return is reached only if that call does not throw a ResultError.
  if (!result.has_error()) return "";
  try {
    result.value();
  } catch (const ResultError& e) {
    return e.what();
  }
  return "";
}

// Counts panic reports for the duration of a test and restores the previous hook.
class PanicCounter {
 public:
  // The old hook is taken out before the new one goes in, so the destructor can put it back. The
  // new hook captures this, so the counter must stay in place and outlive the threads that may
  // panic: the tests declare it before their Runtime, which is therefore destroyed first.
  PanicCounter() : previous_(take_panic_hook()) {
    set_panic_hook([this](const PanicInfo& info) {
      // Reports arrive on runtime threads while the test thread may be reading, so both sides take
      // the mutex.
      std::lock_guard lock(mutex_);
      messages_.push_back(info.message);
    });
  }
  ~PanicCounter() { set_panic_hook(std::move(previous_)); }

  // Returns a copy made under the lock, so a caller can compare it while another report comes in.
  std::vector<std::optional<std::string>> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  PanicHook previous_;
  mutable std::mutex mutex_;
  // One entry per report, in order of arrival; nullopt is a report whose payload had no text, such
  // as a thrown int.
  std::vector<std::optional<std::string>> messages_;
};

// Gives the name of the thread that runs the task, which lets a test prove both that a worker
// still runs tasks and which one it is.
asio::awaitable<std::optional<std::string>> thread_name_task() { co_return current_thread_name(); }

// ---- tasks and handlers ------------------------------------------------------

struct EscapeCase {
  // body is a plain function pointer, so the lambdas in the table must not capture anything. An
  // empty reported still expects one report, only without a message.
  const char* name;
  void (*body)();
  std::optional<std::string> reported;
};

class EscapingTask : public ::testing::TestWithParam<EscapeCase> {};

// The task owns the sending half of a oneshot and throws before using it. Unwinding the task
// destroys that sender, so the waiting receiver sees a closed channel instead of a value, which
// shows the task ended without reaching its send.
TEST_P(EscapingTask, IsReportedOnceAndEndsOnlyThatTask) {
  const EscapeCase c = GetParam();
  PanicCounter panics;
  Runtime runtime(1, 1);  // one worker: later work runs only if it survived

  auto [tx, rx] = oneshot::channel<int>();
  // State goes in as parameters, not captures: parameters live in the coroutine frame, while the
  // lambda object is a temporary that is gone after this statement, and its captures with it.
  runtime.spawn([](void (*body)(), oneshot::Sender<int> reached) -> asio::awaitable<void> {
    body();
    reached.send(1);  // never reached
    co_return;
  }(c.body, std::move(tx)));

  EXPECT_EQ(error_text(runtime.block_on(async_recv(rx))), "channel closed");
  // Needs the only worker there is, so getting its name back shows that the escaped exception did
  // not end that thread.
  EXPECT_EQ(runtime.block_on(thread_name_task()), "runtime-worker-0");
  // Comparing whole vectors checks the number of reports as well as the text, so a second report
  // of the same escape would fail here.
  EXPECT_EQ(panics.messages(), std::vector<std::optional<std::string>>{c.reported});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EscapingTask,
    ::testing::Values(EscapeCase{"panic", [] { panic("task gave up"); }, "task gave up"},
                      EscapeCase{"std_exception", [] { throw std::runtime_error("bad state"); },
                                 "bad state"},
                      EscapeCase{"non_exception_payload", [] { throw 42; }, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Same promise as for tasks, but for a bare handler posted to the executor, where no coroutine
// stands between the exception and the worker's loop. The second handler and the task after it
// must still run on worker 0.
TEST(Runtime, ThrowingPlainHandlerDoesNotKillTheWorker) {
  PanicCounter panics;
  Runtime runtime(1, 1);
  asio::post(runtime.executor(), [] { throw std::runtime_error("handler failed"); });
  std::atomic<bool> ran{false};
  asio::post(runtime.executor(), [&ran] { ran = true; });

  // Besides giving the name, this waits: with one worker the task queues behind both handlers, so
  // ran can be checked straight afterwards.
  EXPECT_EQ(runtime.block_on(thread_name_task()), "runtime-worker-0");
  EXPECT_TRUE(ran);
  EXPECT_EQ(panics.messages(),
            std::vector<std::optional<std::string>>{std::string("handler failed")});
}

// Stopping early: nothing runs afterwards, parked tasks stay alive until the
// runtime goes, and a second stop (and the destructor) does nothing more.
TEST(Runtime, StopEndsTheThreadsButKeepsParkedTasksUntilDestruction) {
  // Counts owners of the task's state: 1 here, 2 while the coroutine frame holds its copy, and 1
  // again once the frame is destroyed. It and runs are declared outside the block so that they
  // outlive the runtime.
  auto alive = std::make_shared<int>(0);
  std::atomic<int> runs{0};
  {
    Runtime runtime(2, 1);
    runtime.spawn([]([[maybe_unused]] std::shared_ptr<int> keep, std::atomic<int>& count) -> asio::awaitable<void> {
      // An hour is far longer than the test, so the wait does not finish by itself. Were the task
      // resumed normally, runs would go from 1 to 2.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      count.fetch_add(1);
      co_await forever.async_wait(asio::use_awaitable);
      count.fetch_add(1);
    }(alive, runs));
    while (runs.load() == 0) std::this_thread::yield();
    // The loop above has seen runs leave zero, so the task has started and its frame exists.
    // Stopping earlier could end the threads before the task ran at all.
    runtime.stop();
    runtime.stop();
    EXPECT_EQ(alive.use_count(), 2) << "the parked task still holds its state";
    // Adds 10 rather than 1, so a stray handler (11) can be told from a resumed task (2) in the
    // final count.
    asio::post(runtime.executor(), [&runs] { runs.fetch_add(10); });
  }
  // Every thread that could have run the handler is gone with the runtime.
  EXPECT_EQ(runs.load(), 1) << "nothing runs after stop";
  // Back to one owner: destroying the runtime destroyed the parked frame along with its copy.
  EXPECT_EQ(alive.use_count(), 1);
}

TEST(Runtime, BlockOnReturnsValueAndRethrows) {
  Runtime runtime(2, 1);
  EXPECT_EQ(runtime.block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
  EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<void> {
                 throw std::invalid_argument("no");
                 // Never reached, but its presence makes the lambda a coroutine. Without it the
                 // exception would leave the plain call that builds the argument, before block_on
                 // had anything to run, and the test would prove nothing about rethrowing.
                 co_return;
               }()),
               std::invalid_argument);
}

// The single worker is busy with the outer task, so an inner block_on that waited would wait for
// the very thread it stands on. It has to panic instead; the task catches the PanicUnwind,
// finishes normally, and leaves exactly one report.
TEST(Runtime, BlockOnFromAWorkerPanicsInsteadOfDeadlocking) {
  PanicCounter panics;
  Runtime runtime(1, 1);
  runtime.block_on([](Runtime& rt) -> asio::awaitable<void> {
    EXPECT_THROW(rt.block_on([]() -> asio::awaitable<int> { co_return 1; }()), PanicUnwind);
    co_return;
  }(runtime));
  EXPECT_EQ(panics.messages().size(), 1u);
}

// ---- spawn_blocking ------------------------------------------------------------

TEST(Runtime, SpawnBlockingRunsOnBlockingPoolAndResumesOnWorker) {
  Runtime runtime(2, 2);
  // Holds a unique_ptr, so it is move-only and block_on has to move the task's result out.
  struct Seen {
    std::optional<std::string> work_thread;
    std::optional<std::string> resumed_on;
    std::unique_ptr<int> value;
  };
  Seen seen = runtime.block_on([](Runtime& rt) -> asio::awaitable<Seen> {
    Seen s;
    // Move-only work and results are fine. The lambda is named first: g++ 12
    // destroys a lambda expression inside a co_await expression twice.
    auto work = [&s, made = std::make_unique<int>(11)]() mutable {
      // Writes through a reference into the coroutine frame. That is sound because the task stays
      // suspended until the work is done, so s is alive and not touched from two threads at once.
      s.work_thread = current_thread_name();
      return std::move(made);
    };
    s.value = co_await rt.spawn_blocking(std::move(work));
    // Read after the co_await, so it names the thread that resumed the task, not the one that ran
    // the work.
    s.resumed_on = current_thread_name();
    co_return s;
  }(runtime));

  ASSERT_TRUE(seen.value);
  EXPECT_EQ(*seen.value, 11);
  ASSERT_TRUE(seen.work_thread);
  // rfind with position 0 is a starts-with test. Only the prefix is compared because either of the
  // pool's two threads may have taken the work.
  EXPECT_EQ(seen.work_thread->rfind("runtime-blocking-", 0), 0u) << *seen.work_thread;
  ASSERT_TRUE(seen.resumed_on);
  EXPECT_EQ(seen.resumed_on->rfind("runtime-worker-", 0), 0u) << *seen.resumed_on;
}

TEST(Runtime, SpawnBlockingPropagatesExceptionsToTheAwaitingTask) {
  PanicCounter panics;
  Runtime runtime(1, 1);
  // The exception is thrown on a blocking thread and comes out of the co_await with its type
  // intact, as the out_of_range handler requires. Had it been lost, the task would return "nothing
  // thrown".
  const std::string caught = runtime.block_on([](Runtime& rt) -> asio::awaitable<std::string> {
    try {
      co_await rt.spawn_blocking([] { throw std::out_of_range("blocking failed"); });
    } catch (const std::out_of_range& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  }(runtime));
  EXPECT_EQ(caught, "blocking failed");
  EXPECT_TRUE(panics.messages().empty()) << "handled by the task, so not a panic";
}

// ---- async receivers -------------------------------------------------------------

TEST(AsyncOneshot, ReceivesValueSentFromAnotherThread) {
  Runtime runtime(2, 1);
  auto [tx, rx] = oneshot::channel<std::string>();
  // Waits until the receiver is parked before sending, so the value arrives through a wake-up and
  // is not simply found ready. The check is an EXPECT, not an ASSERT, so the send still happens if
  // it fails and block_on is not left hanging.
  std::thread sender([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(pexolan::testing::eventually([&] { return tx.receiver_waiting(); })) << "the task never parked";
    tx.send("reply");
  });
  auto result = runtime.block_on(async_recv(rx));
  // Joined only after block_on: the thread waits for a parked receiver, and none parks until
  // block_on runs.
  sender.join();
  EXPECT_EQ(result.value(), "reply");
}

TEST(AsyncOneshot, DroppedSenderGivesChannelClosed) {
  Runtime runtime(2, 1);
  auto [tx, rx] = oneshot::channel<int>();
  std::thread dropper([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(pexolan::testing::eventually([&] { return tx.receiver_waiting(); })) << "the task never parked";
    // The sender dies with this local at the end of the body, after the wait, so an already parked
    // receiver is woken with nothing sent.
    auto gone = std::move(tx);
  });
  auto result = runtime.block_on(async_recv(rx));
  dropper.join();
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(error_text(result), "channel closed");
}

// Both the receiving coroutine and the handler that sends run on this one thread. If async_recv
// blocked it, the handler could not run, nothing would be sent and run() would not return.
TEST(AsyncOneshot, WorksOnAnyExecutorWithoutBlockingItsThread) {
  asio::io_context own;  // run by this thread only, not the Runtime
  auto [tx, rx] = oneshot::channel<int>();
  // Stays empty unless the coroutine gets past its co_await, so a receiver that never resumed is
  // caught by the ASSERT below.
  std::optional<Result<int>> got;
  bool other_work_ran = false;
  asio::co_spawn(own, [](oneshot::Receiver<int>& r, std::optional<Result<int>>& out)
                          -> asio::awaitable<void> { out = co_await async_recv(r); }(rx, got),
                 asio::detached);
  asio::post(own, [&, tx = std::move(tx)]() mutable {
    other_work_ran = true;  // runs while the receiver is parked
    tx.send(3);
  });
  own.run();
  EXPECT_TRUE(other_work_ran);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value(), 3);
}

TEST(AsyncBroadcast, DeliversMessagesLagAndClosed) {
  Runtime runtime(2, 1);
  auto [tx, rx] = broadcast::channel<int>(2);
  // With two slots, sending 0 to 4 leaves only 3 and 4 in the ring. The receiver is first told
  // that it lagged by 3, then reads both, and sees closed only after that, although the sender is
  // gone before it starts.
  for (int i = 0; i < 5; ++i) tx.send(i);
  { auto gone = std::move(tx); }

  using Seen = std::vector<std::string>;
  Seen seen = runtime.block_on([](broadcast::Receiver<int>& r) -> asio::awaitable<Seen> {
    Seen out;
    for (;;) {
      auto result = co_await async_recv(r);
      if (auto* m = std::get_if<broadcast::Message<int>>(&result)) {
        out.push_back(std::to_string(**m));
      } else if (auto* lag = std::get_if<broadcast::Lagged>(&result)) {
        out.push_back("lagged " + std::to_string(lag->skipped));
      } else {
        out.push_back("closed");
        co_return out;
      }
    }
  }(rx));
  EXPECT_EQ(seen, (Seen{"lagged 3", "3", "4", "closed"}));
}

// Many wake-ups racing with parking: a lost notification would hang a receiver.
TEST(AsyncBroadcast, ParkedReceiversMissNoMessage) {
  constexpr int kMessages = 3000;
  constexpr int kReceivers = 3;
  Runtime runtime(4, 1);
  // Room for the full run of messages means no receiver can lag however slow it is, so a low count
  // points to a lost or misordered message.
  auto [tx, first] = broadcast::channel<int>(kMessages);
  std::vector<broadcast::Receiver<int>> receivers;
  receivers.push_back(std::move(first));
  // Subscribed before the first send, since a receiver sees only later messages. The vector is
  // also complete before the tasks below take references to its elements; growing it later could
  // move them.
  for (int i = 1; i < kReceivers; ++i) receivers.push_back(tx.subscribe());

  std::vector<std::future<int>> counts;
  for (auto& r : receivers) {
    // Shared because the test takes the future from the promise and the task fulfils it; the
    // task's own pointer keeps it alive until then.
    auto done = std::make_shared<std::promise<int>>();
    counts.push_back(done->get_future());
    runtime.spawn([](broadcast::Receiver<int>& rx,
                     std::shared_ptr<std::promise<int>> out) -> asio::awaitable<void> {
      int count = 0;
      int expected = 0;
      for (;;) {
        auto result = co_await async_recv(rx);
        auto* m = std::get_if<broadcast::Message<int>>(&result);
        if (!m) break;
        // expected advances whether or not the value matches, so one missing message puts all
        // later ones out of step and the count falls well short.
        if (**m == expected) ++count;
        ++expected;
      }
      out->set_value(count);
    }(r, done));
  }
  // The thread owns the only sender. Once it is gone the channel closes, which is what ends the
  // receivers' loops.
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kMessages; ++i) {
      tx.send(i);
      // Now and then lets the receivers catch up and park again, so that more sends meet a
      // receiver just about to wait.
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  sender.join();
  // get() blocks until that task has reported, so the receivers in the vector stay alive for as
  // long as the tasks refer to them.
  for (auto& c : counts) EXPECT_EQ(c.get(), kMessages);
}

TEST(AsyncBroadcast, CancelledWaitLeavesReceiverUsable) {
  using namespace asio::experimental::awaitable_operators;
  Runtime runtime(2, 1);
  auto [tx, rx] = broadcast::channel<int>(4);

  // Races a receive that cannot complete against a 5 ms timer. When the timer wins, the operator
  // cancels the receive, which must withdraw cleanly without using up or closing the receiver.
  const bool timer_won = runtime.block_on([](broadcast::Receiver<int>& r) -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    // The operator flattens the receive result's alternatives; the timer's is monostate.
    auto winner = co_await (async_recv(r) || timer.async_wait(asio::use_awaitable));
    co_return std::holds_alternative<std::monostate>(winner);
  }(rx));
  EXPECT_TRUE(timer_won) << "nothing was sent, so the timer must win";

  tx.send(8);
  // The same receiver waits again after its cancelled wait, and must get the message sent since
  // then.
  auto next = runtime.block_on(async_recv(rx));
  ASSERT_TRUE(std::holds_alternative<broadcast::Message<int>>(next));
  EXPECT_EQ(*std::get<broadcast::Message<int>>(next), 8);
}

// A task parked on a channel whose sender outlives the runtime is destroyed with
// the runtime, and a later send touches nothing of the dead runtime.
TEST(AsyncBroadcast, ShutdownDestroysParkedTasks) {
  auto [tx, rx] = broadcast::channel<int>(4);
  auto frame_alive = std::make_shared<int>(0);
  // The strong pointer is moved into the task, so this weak one expires exactly when the coroutine
  // frame is destroyed.
  std::weak_ptr<int> watch = frame_alive;
  {
    Runtime runtime(2, 1);
    auto [started_tx, started_rx] = oneshot::channel<int>();
    // The receiver is taken by value, so the frame owns it and destroying the frame also ends the
    // subscription.
    runtime.spawn([](broadcast::Receiver<int> r, std::shared_ptr<int> keep,
                     oneshot::Sender<int> started) -> asio::awaitable<void> {
      started.send(1);
      co_await async_recv(r);
      ++*keep;
    }(std::move(rx), std::move(frame_alive), std::move(started_tx)));
    // Two steps make the timing certain: the oneshot shows that the task started, and the waiting
    // count shows that it has parked. Otherwise the runtime could go away before there was a
    // parked frame to destroy.
    ASSERT_TRUE(started_rx.recv().has_value());
    ASSERT_TRUE(pexolan::testing::eventually([&tx = tx] { return tx.waiting_receivers() == 1; }))
        << "the task never parked";
  }
  EXPECT_TRUE(watch.expired()) << "the parked task's frame was not destroyed";
  // The receiver died with the frame, so nobody is subscribed and the send below reports that it
  // reached no one.
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1), 0u);
}

// ---- StateRegistry ------------------------------------------------------------

struct Config {
  int port = 0;
};
struct Peers {
  std::vector<std::string> names;
};

// The type is the key: a second Config is refused and the first, with port 4000, stays. get
// returns a reference to the managed object, so the name added through it shows up through
// try_get.
TEST(StateRegistry, ManagesOneStatePerType) {
  StateRegistry registry;
  EXPECT_TRUE(registry.manage(std::make_shared<Config>(Config{4000})));
  EXPECT_FALSE(registry.manage(std::make_shared<Config>(Config{5000}))) << "nothing replaced";
  EXPECT_TRUE(registry.manage(std::make_shared<Peers>()));
  EXPECT_FALSE(registry.manage(std::shared_ptr<Peers>())) << "null refused";

  EXPECT_EQ(registry.get<Config>().port, 4000);
  registry.get<Peers>().names.push_back("a");
  ASSERT_NE(registry.try_get<Peers>(), nullptr);
  EXPECT_EQ(registry.try_get<Peers>()->names.size(), 1u);
}

// The two lookups differ in what absence means: try_get answers null, while get panics, which both
// reaches the hook and throws PanicUnwind.
TEST(StateRegistry, MissingStateIsNullOrPanicNamingTheType) {
  PanicCounter panics;
  StateRegistry registry;
  EXPECT_EQ(registry.try_get<Config>(), nullptr);
  EXPECT_THROW(registry.get<Config>(), PanicUnwind);
  // The text holds the fully qualified type name, so renaming Config or moving it to another
  // namespace changes what is expected here.
  EXPECT_EQ(panics.messages(), std::vector<std::optional<std::string>>{std::string(
                                   "state not managed: pexolan::(anonymous namespace)::Config")});
}

}  // namespace
}  // namespace pexolan
