// Thread-level behaviour of the synchronisation kit: broadcast, oneshot, Poisonable.
#include "common/broadcast.h"
#include "common/mutex.h"
#include "common/oneshot.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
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
std::string sync_error_text(const Result<T>& result) {
  // value() is called only for the exception it throws on a failed Result, which carries the text.
  if (!result.has_error()) return "";
  try {
    result.value();
  } catch (const ResultError& e) {
    return e.what();
  }
  return "";
}

// ---- broadcast: helpers ----------------------------------------------------

template <class T, class R>
std::optional<T> message_value(const R& result) {
  // Lagged, Empty and Closed all become nullopt, so comparing with an expected value fails as an
  // ordinary mismatch instead of throwing from std::get. T cannot be deduced and has to be named
  // by the caller.
  if (const auto* message = std::get_if<broadcast::Message<T>>(&result)) return **message;
  return std::nullopt;
}

// The counterpart for lag reports: a message or any other outcome gives nullopt, which equals no
// expected count.
template <class R>
std::optional<std::uint64_t> lag_of(const R& result) {
  if (const auto* lagged = std::get_if<broadcast::Lagged>(&result)) return lagged->skipped;
  return std::nullopt;
}

// ---- broadcast: lag arithmetic ---------------------------------------------

struct LagCase {
  // The lag follows from the other fields: burst minus the slots in the ring, at least one, and
  // never below zero. Messages in read_first do not count, because the receiver has already had
  // them.
  const char* name;
  std::size_t capacity;
  int read_first;   // messages sent and read before the burst
  int burst;        // messages sent while the receiver does not read
  std::uint64_t expected_lag;  // 0: no Lagged report
};

class BroadcastLag : public ::testing::TestWithParam<LagCase> {};

// Sends and reads until the receiver is level, then sends a burst unread. In "far_behind" ten
// messages meet four slots: the first recv reports 6 skipped, and reading goes on at 10 - 4 = 6
// and ends with 9.
TEST_P(BroadcastLag, ReportsSkippedCountThenResumesAtOldestHeld) {
  const LagCase c = GetParam();
  auto [tx, rx] = broadcast::channel<int>(c.capacity);
  int next_value = 0;
  for (int i = 0; i < c.read_first; ++i) {
    // send returns how many receivers the message went to, here the only one. Reading at once
    // keeps the receiver level, so a later lag can come only from the burst.
    ASSERT_EQ(tx.send(next_value), 1u);
    EXPECT_EQ(message_value<int>(rx.recv()), next_value);
    ++next_value;
  }
  for (int i = 0; i < c.burst; ++i) tx.send(next_value++);

  const int total = c.read_first + c.burst;
  int expected_next = c.read_first;
  if (c.expected_lag != 0) {
    EXPECT_EQ(lag_of(rx.recv()), c.expected_lag);
    // The oldest message still held. For "behind_after_reading_some" total is 3 + 9 = 12, so
    // reading resumes at 8, and the skipped 3 to 7 are the 5 reported. A capacity of 0 counts as
    // one slot here.
    expected_next = total - static_cast<int>(std::max<std::size_t>(c.capacity, 1));
  }
  for (; expected_next < total; ++expected_next) {
    EXPECT_EQ(message_value<int>(rx.recv()), expected_next);
  }
  // try_recv, because the sender is still alive and a plain recv would block on the drained
  // channel.
  EXPECT_TRUE(std::holds_alternative<broadcast::Empty>(rx.try_recv()));
}

// The rows sit on both sides of the limit: a burst of 4 into 4 slots loses nothing, one of 5 loses
// one. "wrapped_ring_no_lag" reads 7 first, so its burst runs past the end of the ring and must
// still not count as lag.
INSTANTIATE_TEST_SUITE_P(
    Cases, BroadcastLag,
    ::testing::Values(LagCase{"exactly_full", 4, 0, 4, 0},
                      LagCase{"one_over", 4, 0, 5, 1},
                      LagCase{"far_behind", 4, 0, 10, 6},
                      LagCase{"single_slot", 1, 0, 3, 2},
                      LagCase{"behind_after_reading_some", 4, 3, 9, 5},
                      LagCase{"wrapped_ring_no_lag", 4, 7, 4, 0},
                      LagCase{"zero_capacity_acts_as_one", 0, 0, 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Five messages pass through two slots. The fast receiver reads each one straight after it is sent
// and misses nothing, while the slow one loses 0, 1 and 2 and continues with 3 and 4.
TEST(Broadcast, LagIsPerReceiver) {
  auto [tx, slow] = broadcast::channel<int>(2);
  auto fast = tx.subscribe();
  for (int i = 0; i < 5; ++i) {
    tx.send(i);
    EXPECT_EQ(message_value<int>(fast.recv()), i);
  }
  EXPECT_TRUE(std::holds_alternative<broadcast::Empty>(fast.try_recv()));
  EXPECT_EQ(lag_of(slow.recv()), 3u);
  EXPECT_EQ(message_value<int>(slow.recv()), 3);
  EXPECT_EQ(message_value<int>(slow.recv()), 4);
}

// ---- broadcast: who receives what --------------------------------------------

TEST(Broadcast, MessageSentWithoutReceiversIsDropped) {
  auto [tx, rx] = broadcast::channel<int>(8);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  // No receiver is left, so the message reaches nobody and is not kept for later, although the
  // ring has free slots.
  EXPECT_EQ(tx.send(1), 0u);

  // Starts at the current end of the channel: it finds nothing of the earlier send and gets only
  // the 2 sent next.
  auto late = tx.subscribe();
  EXPECT_TRUE(std::holds_alternative<broadcast::Empty>(late.try_recv()));
  EXPECT_EQ(tx.send(2), 1u);
  EXPECT_EQ(message_value<int>(late.try_recv()), 2);
}

TEST(Broadcast, NewSubscriberSeesOnlyLaterMessages) {
  auto [tx, early] = broadcast::channel<int>(8);
  tx.send(1);
  tx.send(2);
  // Joins after 1 and 2, so its first message is 3, while the earlier receiver still has its full
  // backlog and reads 1, 2, 3.
  auto late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send(3), 2u);

  EXPECT_EQ(message_value<int>(late.recv()), 3);
  EXPECT_TRUE(std::holds_alternative<broadcast::Empty>(late.try_recv()));
  for (int expected : {1, 2, 3}) EXPECT_EQ(message_value<int>(early.recv()), expected);
}

TEST(Broadcast, ReceiversShareOneCopyOfEachMessage) {
  auto [tx, a] = broadcast::channel<std::vector<char>>(4);
  auto b = tx.subscribe();
  tx.send(std::vector<char>(1000, 'x'));
  // Both results are held in named variables, so both stay alive while their addresses are
  // compared below; equal addresses mean one shared vector.
  auto from_a = std::get<broadcast::Message<std::vector<char>>>(a.recv());
  auto from_b = std::get<broadcast::Message<std::vector<char>>>(b.recv());
  EXPECT_EQ(from_a.get(), from_b.get());
  EXPECT_EQ(from_a->size(), 1000u);
}

TEST(Broadcast, SlotReleasesMessageOnceEveryReceiverHasIt) {
  auto [tx, reader] = broadcast::channel<std::string>(4);
  auto dropper = tx.subscribe();
  // The only strong pointer is handed to the channel, so the weak one tells exactly when the ring
  // lets the message go.
  auto message = std::make_shared<const std::string>("payload");
  const std::weak_ptr<const std::string> watch = message;
  tx.send_shared(std::move(message));

  // The returned message is a temporary that dies with this statement, so from here on only the
  // ring can be keeping the payload alive.
  reader.recv();  // result discarded at once
  EXPECT_FALSE(watch.expired()) << "still owed to the second receiver";
  { auto gone = std::move(dropper); }
  // Dropping a receiver has to give up its claim on messages it never read, or the slot would hold
  // the payload until it was overwritten.
  EXPECT_TRUE(watch.expired()) << "the ring must not pin a message nobody will read";
}

// ---- broadcast: closing --------------------------------------------------------

TEST(Broadcast, ClosedOnlyAfterLastSenderAndHeldMessagesRead) {
  auto [tx, rx] = broadcast::channel<int>(4);
  // Copying a sender adds a second one to the same channel, so dropping the first must not close
  // it.
  auto copy = tx;
  tx.send(1);
  { auto gone = std::move(tx); }
  EXPECT_EQ(message_value<int>(rx.recv()), 1);
  EXPECT_TRUE(std::holds_alternative<broadcast::Empty>(rx.try_recv())) << "a sender is still alive";

  copy.send(2);
  { auto gone = std::move(copy); }
  // Closing does not discard what is held: the 2 sent before the last sender went is still
  // delivered. Closed comes after it and is repeated on further calls.
  EXPECT_EQ(message_value<int>(rx.recv()), 2);
  EXPECT_TRUE(std::holds_alternative<broadcast::Closed>(rx.recv()));
  EXPECT_TRUE(std::holds_alternative<broadcast::Closed>(rx.try_recv()));
}

TEST(Broadcast, ClosingWakesBlockedReceiver) {
  auto [tx, rx] = broadcast::channel<int>(4);
  auto waiting = std::async(std::launch::async, [&rx] { return rx.recv(); });
  // The sender is dropped only once the receiver is known to be waiting. Without this, recv could
  // find the channel already closed on entry and the wake-up would go untested.
  ASSERT_TRUE(pexolan::testing::eventually([&tx = tx] { return tx.waiting_receivers() == 1; }))
      << "the receiver never blocked";
  { auto gone = std::move(tx); }
  EXPECT_TRUE(std::holds_alternative<broadcast::Closed>(waiting.get()));
}

// The waiting count that tests rely on to act on a receiver already waiting: it
// counts blocked and parked receivers, and only while they wait.
TEST(Broadcast, WaitingReceiversCountsOnlyReceiversThatWait) {
  auto [tx, rx] = broadcast::channel<int>(4);
  auto idle = tx.subscribe();
  EXPECT_EQ(tx.waiting_receivers(), 0u);
  auto waiting = std::async(std::launch::async, [&rx] { return rx.recv(); });
  ASSERT_TRUE(pexolan::testing::eventually([&tx = tx] { return tx.waiting_receivers() == 1; }));
  // Parking registers the receiver without blocking a thread. The callback is empty because only
  // the count matters here, and calling the returned function withdraws the registration, taking
  // the count from 2 to 1.
  auto drop_parked = idle.park([] {});
  EXPECT_EQ(tx.waiting_receivers(), 2u) << "a parked receiver waits too";
  drop_parked();
  EXPECT_EQ(tx.waiting_receivers(), 1u);
  tx.send(3);
  // get() returns only after recv has finished, so the count of zero below is no longer racing
  // with the other thread.
  EXPECT_EQ(message_value<int>(waiting.get()), 3);
  EXPECT_EQ(tx.waiting_receivers(), 0u);
}

TEST(Broadcast, RecvForGivesEmptyOnTimeoutAndMessageOtherwise) {
  auto [tx, rx] = broadcast::channel<int>(4);
  EXPECT_TRUE(std::holds_alternative<broadcast::Empty>(rx.recv_for(5ms)));
  std::thread sender([&tx] { tx.send(9); });
  // Ten seconds is only an upper limit; the message ends the wait. Whether the thread sends before
  // or after the wait begins, the result is 9.
  EXPECT_EQ(message_value<int>(rx.recv_for(10s)), 9);
  sender.join();
}

// A moved-from sender reaches nobody and a moved-from receiver reports Closed at once rather than
// blocking. The ends that were moved to carry on, and the receiver still counts once.
TEST(Broadcast, MovedFromEndsAreInert) {
  auto [tx, rx] = broadcast::channel<int>(4);
  auto tx2 = std::move(tx);
  auto rx2 = std::move(rx);
  EXPECT_EQ(tx.send(1), 0u);  // NOLINT(bugprone-use-after-move): checked on purpose
  EXPECT_TRUE(std::holds_alternative<broadcast::Closed>(rx.recv()));  // NOLINT
  EXPECT_EQ(tx2.send(2), 1u);
  EXPECT_EQ(message_value<int>(rx2.recv()), 2);
}

// ---- broadcast: under load ---------------------------------------------------

constexpr std::size_t kPayloadSize = 200 * 1024;

struct Payload {
  std::uint32_t sender;
  std::uint32_t seq;
  std::vector<std::uint8_t> bytes;
};

// Marks both ends of the 200 KiB buffer: seq in the first four bytes, and a check value in the
// last, cut to one byte. For seq 40 from sender 1 that is 281, stored as 25. Bytes mixed from two
// messages would then most likely disagree.
Payload make_payload(std::uint32_t sender, std::uint32_t seq) {
  Payload p{sender, seq, std::vector<std::uint8_t>(kPayloadSize)};
  std::memcpy(p.bytes.data(), &seq, sizeof seq);
  p.bytes.back() = static_cast<std::uint8_t>(seq * 7 + sender);
  return p;
}

// Recomputes both marks from the sender and seq fields, so the formula has to stay the same as in
// make_payload.
bool intact(const Payload& p) {
  std::uint32_t head = 0;
  std::memcpy(&head, p.bytes.data(), sizeof head);
  return p.bytes.size() == kPayloadSize && head == p.seq &&
         p.bytes.back() == static_cast<std::uint8_t>(p.seq * 7 + p.sender);
}

// Keeps senders at most `window` messages ahead of the slowest fast receiver, so
// fast receivers can never be lapped however the threads are scheduled.
class Window {
 public:
  Window(std::size_t receivers, std::uint64_t window) : received_(receivers, 0), window_(window) {}

  // The check and the increment happen under one lock, so two senders cannot both take the last
  // free place. sent_ goes up before the real send, so it is never behind the channel, and the
  // unsigned subtraction cannot wrap. With a window of 16 and the slowest receiver at 5, sends
  // pass until sent_ is 21.
  void before_send() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sent_ - slowest() < window_; });
    ++sent_;
  }
  // To be called once for each message read; a receiver that stops calling it holds up the senders
  // for good. notify_all, because both senders may be waiting.
  void received(std::size_t receiver) {
    {
      std::lock_guard lock(mutex_);
      ++received_[receiver];
    }
    changed_.notify_all();
  }

 private:
  // Call with mutex_ held. Needs at least one receiver, since front() of an empty vector is
  // undefined.
  std::uint64_t slowest() const {
    std::uint64_t low = received_.front();
    for (std::uint64_t r : received_) low = std::min(low, r);
    return low;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> received_;
  std::uint64_t sent_ = 0;
  std::uint64_t window_;
};

// Each reader thread writes only its own report, and the test reads them after joining, so no lock
// is needed. count is indexed by sender.
struct FastReport {
  std::array<std::uint32_t, 2> count{};
  bool in_order = true;
  bool all_intact = true;
  bool lagged = false;
  bool closed = false;
};

TEST(BroadcastLoad, FastReceiversGetEverythingInOrderSlowOneLagsThenCloses) {
  constexpr std::size_t kCapacity = 32;
  constexpr std::uint32_t kPerSender = 150;
  constexpr std::size_t kFast = 3;

  auto [tx, slow] = broadcast::channel<Payload>(kCapacity);
  std::vector<broadcast::Receiver<Payload>> fast;
  // Subscribed before any sender starts, so each of them is owed all 300 messages.
  for (std::size_t i = 0; i < kFast; ++i) fast.push_back(tx.subscribe());
  // Half the ring's size, so a fast receiver is at most 16 messages behind with 32 slots to spare.
  // The slow receiver is left out on purpose: counted here, it would stall the senders instead of
  // lagging.
  Window window(kFast, kCapacity / 2);

  std::vector<FastReport> reports(kFast);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < kFast; ++i) {
    readers.emplace_back([&, i] {
      FastReport& report = reports[i];
      // Signed and starting at -1, so that the first message, seq 0, passes the same last + 1
      // check as the rest.
      std::array<std::int64_t, 2> last{-1, -1};
      for (;;) {
        auto result = fast[i].recv();
        if (std::holds_alternative<broadcast::Closed>(result)) {
          report.closed = true;
          return;
        }
        if (std::holds_alternative<broadcast::Lagged>(result)) {
          report.lagged = true;
          continue;
        }
        const Payload& p = *std::get<broadcast::Message<Payload>>(result);
        // Order is checked per sender only, since the two senders' messages may interleave in any
        // way.
        report.in_order = report.in_order && p.seq == last[p.sender] + 1;
        report.all_intact = report.all_intact && intact(p);
        last[p.sender] = p.seq;
        ++report.count[p.sender];
        // Reported last, after the message has been checked. A lag report skips this call, as it
        // is not a message.
        window.received(i);
      }
    });
  }

  std::promise<void> senders_done;
  struct SlowReport {
    std::optional<std::uint64_t> lag;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> held;  // (sender, seq)
    bool closed_after = false;
  } slow_report;
  // Gets its start signal through a promise that is set after both senders have been joined, so
  // its lag is an exact number and not a matter of scheduling.
  std::thread slow_reader([&, done = senders_done.get_future()]() mutable {
    done.wait();  // deliberately reads nothing while the senders run
    slow_report.lag = lag_of(slow.recv());
    // Reads exactly as many messages as the ring holds; the recv after the loop must then give
    // Closed, and cannot block because no sender is left.
    for (std::size_t i = 0; i < kCapacity; ++i) {
      auto result = slow.recv();
      if (auto* m = std::get_if<broadcast::Message<Payload>>(&result)) {
        slow_report.held.emplace_back((*m)->sender, (*m)->seq);
      }
    }
    slow_report.closed_after = std::holds_alternative<broadcast::Closed>(slow.recv());
  });

  std::vector<std::thread> senders;
  for (std::uint32_t s = 0; s < 2; ++s) {
    // Each thread has its own copy of the sender, which goes away with the thread.
    senders.emplace_back([&window, sender = tx, s]() mutable {
      for (std::uint32_t seq = 0; seq < kPerSender; ++seq) {
        window.before_send();
        sender.send(make_payload(s, seq));
      }
    });
  }
  { auto gone = std::move(tx); }
  // The test's own sender has been dropped just above, so the channel closes when these two
  // threads end. The readers loop until Closed, so joining them with a sender still alive would
  // hang.
  for (auto& t : senders) t.join();
  senders_done.set_value();
  for (auto& t : readers) t.join();
  slow_reader.join();

  for (std::size_t i = 0; i < kFast; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].count[0], kPerSender);
    EXPECT_EQ(reports[i].count[1], kPerSender);
    EXPECT_TRUE(reports[i].in_order);
    EXPECT_TRUE(reports[i].all_intact);
    EXPECT_FALSE(reports[i].lagged);
    EXPECT_TRUE(reports[i].closed);
  }

  // 2 * 150 - 32 = 268 messages were overwritten before the slow receiver read its first.
  EXPECT_EQ(slow_report.lag, 2 * kPerSender - kCapacity);
  ASSERT_EQ(slow_report.held.size(), kCapacity);
  // The held messages are each sender's newest ones: per sender a gap-free run
  // ending at its last message.
  std::array<std::vector<std::uint32_t>, 2> per_sender;
  for (auto [sender, seq] : slow_report.held) per_sender[sender].push_back(seq);
  for (auto& seqs : per_sender) {
    for (std::size_t k = 0; k < seqs.size(); ++k) {
      // How the 32 slots split between the senders depends on scheduling, so only the shape is
      // checked: a sender with 10 messages held must have seq 140 to 149.
      EXPECT_EQ(seqs[k], kPerSender - seqs.size() + k);
    }
  }
  EXPECT_TRUE(slow_report.closed_after);
}

// ---- oneshot ---------------------------------------------------------------

TEST(Oneshot, ValueCrossesThreads) {
  // A move-only payload, so the value has to be moved all the way through the channel.
  auto [tx, rx] = oneshot::channel<std::unique_ptr<int>>();
  std::thread sender([tx = std::move(tx)]() mutable {
    // Sends only once the receiver is blocked, to go through the wake-up. A failed EXPECT does not
    // stop the thread, so the send still frees the receiver.
    EXPECT_TRUE(pexolan::testing::eventually([&] { return tx.receiver_waiting(); })) << "the receiver never blocked";
    EXPECT_TRUE(tx.send(std::make_unique<int>(42)));
  });
  auto value = rx.recv();
  sender.join();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(**value, 42);
}

// kDropped and kKept both send nothing; the difference is whether a sender still exists, which
// decides between "channel closed" and "timed out".
enum class SenderFate { kSends, kDropped, kKept };

// error is compared only when value is empty, so the "sent" row leaves it blank.
struct OneshotCase {
  const char* name;
  SenderFate fate;
  std::optional<int> value;     // expected value
  const char* error;            // expected error text otherwise
};

class OneshotRecvFor : public ::testing::TestWithParam<OneshotCase> {};

TEST_P(OneshotRecvFor, OutcomeFollowsWhatTheSenderDid) {
  const OneshotCase c = GetParam();
  auto [tx, rx] = oneshot::channel<int>();
  // Declared outside the switch so that a kept sender lives past recv_for; if it died earlier, the
  // "pending" case would turn into "channel closed".
  std::optional<oneshot::Sender<int>> kept;
  switch (c.fate) {
    case SenderFate::kSends: tx.send(5); break;
    case SenderFate::kDropped: { auto gone = std::move(tx); } break;
    case SenderFate::kKept: kept.emplace(std::move(tx)); break;
  }
  // In the sent and dropped cases the outcome is settled before this call; only the pending case
  // has to wait out the 5 ms.
  auto result = rx.recv_for(5ms);
  if (c.value) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, *c.value);
  } else {
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(sync_error_text(result), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OneshotRecvFor,
                         ::testing::Values(OneshotCase{"sent", SenderFate::kSends, 5, ""},
                                           OneshotCase{"dropped", SenderFate::kDropped, {},
                                                       "channel closed"},
                                           OneshotCase{"pending", SenderFate::kKept, {},
                                                       "timed out"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Oneshot, ReceiverWaitingHoldsOnlyWhileTheReceiverWaits) {
  {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_FALSE(tx.receiver_waiting());
    EXPECT_FALSE(rx.recv_for(1ms).has_value());
    EXPECT_FALSE(tx.receiver_waiting()) << "a wait that timed out is over";
    // The 30 s only bound the wait. The send comes as soon as the receiver is seen waiting, so the
    // call normally returns long before.
    auto waiting = std::async(std::launch::async, [&rx = rx] { return rx.recv_for(30s); });
    ASSERT_TRUE(pexolan::testing::eventually([&tx = tx] { return tx.receiver_waiting(); }));
    tx.send(1);
    EXPECT_EQ(waiting.get().value(), 1);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    // Parking counts as waiting just as blocking does, and calling the returned function ends it
    // without a value having been sent.
    auto drop_parked = rx.park([] {});
    EXPECT_TRUE(tx.receiver_waiting()) << "a parked receiver waits too";
    drop_parked();
    EXPECT_FALSE(tx.receiver_waiting());
  }
}

TEST(Oneshot, DroppedSenderWakesBlockedReceiver) {
  auto [tx, rx] = oneshot::channel<int>();
  std::thread dropper([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(pexolan::testing::eventually([&] { return tx.receiver_waiting(); })) << "the receiver never blocked";
    // Destroys the sender at the end of the body, when the receiver is already blocked, so recv
    // has to be woken by the drop itself.
    auto gone = std::move(tx);
  });
  auto result = rx.recv();
  dropper.join();
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(sync_error_text(result), "channel closed");
}

TEST(Oneshot, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = oneshot::channel<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  // From the sender's side, closed means that the receiver is gone; a send then returns false.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

// The refused second send must not replace the first value, so recv gives 1. After that the
// channel counts as closed even though the sender still exists, because nothing more can come.
TEST(Oneshot, DeliversOnlyOnce) {
  auto [tx, rx] = oneshot::channel<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_FALSE(tx.send(2)) << "a second send is refused";
  EXPECT_EQ(rx.recv().value(), 1);
  auto again = rx.recv();
  ASSERT_TRUE(again.has_error());
  EXPECT_EQ(sync_error_text(again), "channel closed");
}

// The result has two layers: an empty optional means nothing is decided yet, while a filled one
// holds the final Result, which is either a value or an error.
TEST(Oneshot, TryRecvDistinguishesPendingFromDecided) {
  auto [tx, rx] = oneshot::channel<int>();
  EXPECT_FALSE(rx.try_recv().has_value());
  tx.send(3);
  auto decided = rx.try_recv();
  ASSERT_TRUE(decided.has_value());
  EXPECT_EQ(decided->value(), 3);
}

// ---- Poisonable --------------------------------------------------------------

TEST(Poisonable, HolderThrowingOnAnotherThreadPoisonsIt) {
  Poisonable<std::vector<int>> shared;
  std::thread holder([&shared] {
    try {
      // Declared inside the try, so the exception destroys the guard while unwinding, and that is
      // what poisons the lock. The catch stays on this thread because an exception leaving a
      // std::thread's function terminates the program.
      auto guard = shared.lock().value();
      guard->push_back(1);  // half of an update that never completes
      throw std::runtime_error("failed mid-update");
    } catch (const std::runtime_error&) {
    }
  });
  holder.join();

  EXPECT_TRUE(shared.is_poisoned());
  auto locked = shared.lock();
  ASSERT_TRUE(locked.has_error());
  EXPECT_EQ(sync_error_text(locked), "lock poisoned");

  // Gives access in spite of the poison and shows the data as the failed holder left it: the
  // half-done update is not rolled back.
  auto guard = shared.lock_ignoring_poison();
  EXPECT_EQ(*guard, std::vector<int>{1});
}

// The exception is thrown and caught while the guard lives, and the guard is then released
// normally. Poisoning must depend on how the guard ends, not on whether something was thrown while
// it was held.
TEST(Poisonable, NormalUnlockAndLocallyHandledErrorsDoNotPoison) {
  Poisonable<int> shared(0);
  std::thread holder([&shared] {
    auto guard = shared.lock().value();
    try {
      throw std::runtime_error("handled while holding");
    } catch (const std::runtime_error&) {
    }
    ++*guard;
  });
  holder.join();
  EXPECT_FALSE(shared.is_poisoned());
  EXPECT_EQ(*shared.lock().value(), 1);
}

// Its destructor takes and releases a guard while an exception is in flight. A guard that only
// asked on release whether the thread is unwinding would poison here; it has to compare with the
// state at the time it was taken.
struct LocksWhileUnwinding {
  Poisonable<int>& shared;
  ~LocksWhileUnwinding() {
    auto guard = shared.lock_ignoring_poison();
    *guard = 7;
  }
};

TEST(Poisonable, GuardTakenAndReleasedDuringUnwindingDoesNotPoison) {
  Poisonable<int> shared(0);
  try {
    LocksWhileUnwinding cleanup{shared};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(shared.is_poisoned()) << "only a guard taken before the throw is affected";
  // The 7 proves that the destructor ran and wrote under the lock, so the check above is not
  // passing for lack of a guard.
  EXPECT_EQ(*shared.lock().value(), 7);
}

TEST(Poisonable, MovedGuardKeepsTheLockAndClearPoisonRecovers) {
  Poisonable<int> shared(1);
  {
    auto first = shared.lock().value();
    // Ownership of the lock passes to moved. The emptied first lives on until the end of the
    // block, and its destruction must not unlock a second time.
    auto moved = std::move(first);
    *moved = 2;
    auto blocked = std::async(std::launch::async, [&shared] { return *shared.lock().value(); });
    // The other thread is still stuck in lock() after 20 ms. Once moved is released it gets in and
    // reads 2, the value written through the moved guard.
    EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout) << "lock must still be held";
    { auto release = std::move(moved); }
    EXPECT_EQ(blocked.get(), 2);
  }
  try {
    // Poisons from the same thread this time: the guard is destroyed by the throw, and the handler
    // then leaves the lock free but marked.
    auto guard = shared.lock().value();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(shared.is_poisoned());
  // Removes only the mark, so an ordinary lock() succeeds again; the value itself is for the
  // caller to judge.
  shared.clear_poison();
  EXPECT_TRUE(shared.lock().has_value());
}

}  // namespace
}  // namespace pexolan
