// Host input's own thread: messages run in the order offered, an offer never waits
// for a job that is stuck, the queue is bounded, and a stop drops what waits.
#include "remote_control/remote_control_input_road.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace pexolan::remote_control;

namespace {

// A job the test holds inside the thread until it lets it go.
struct Gate {
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  HostInputRoad::Job job() {
    return [this] {
      entered.set_value();
      opened.wait();
    };
  }
};

TEST(HostInputRoad, RunsInOfferOrderWhileTheOffersNeverWaitOnAStuckJob) {
  HostInputRoad road;
  Gate gate;
  std::future<void> entered = gate.entered.get_future();
  ASSERT_TRUE(road.offer(1, gate.job()));
  entered.wait();  // the first job now holds the thread, as a helper that does not answer would
  std::mutex mutex;
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(road.offer(8, [&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    }));
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty());
  }
  gate.open.set_value();
  road.flush();
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, expected);
}

TEST(HostInputRoad, AFullQueueDropsWhatComesBeyondItsBounds) {
  struct Case {
    const char* name;
    std::size_t message_bytes;
    std::size_t fits;  // messages queued behind the stuck one before the first refusal
  };
  const Case cases[] = {
      {"by count", 1, kMaxQueuedInputMessages},
      {"by bytes", kMaxQueuedInputBytes / 4, 4},
      {"one message larger than the whole bound", kMaxQueuedInputBytes + 1, 0},
  };
  for (const Case& c : cases) {
    HostInputRoad road;
    Gate gate;
    std::future<void> entered = gate.entered.get_future();
    ASSERT_TRUE(road.offer(0, gate.job())) << c.name;
    entered.wait();
    int ran = 0;
    std::size_t accepted = 0;
    while (accepted <= c.fits && road.offer(c.message_bytes, [&] { ++ran; })) ++accepted;
    EXPECT_EQ(accepted, c.fits) << c.name;
    gate.open.set_value();
    road.flush();
    EXPECT_EQ(ran, static_cast<int>(c.fits)) << c.name;
    // Room again once the thread has caught up.
    EXPECT_EQ(road.offer(1, [&] { ++ran; }), true) << c.name;
    road.flush();
  }
}

TEST(HostInputRoad, StopDropsWhatWaitsAndRefusesLaterOffers) {
  HostInputRoad road;
  Gate gate;
  std::future<void> entered = gate.entered.get_future();
  ASSERT_TRUE(road.offer(1, gate.job()));
  entered.wait();
  bool waiting_ran = false;
  ASSERT_TRUE(road.offer(1, [&] { waiting_ran = true; }));
  std::thread stopper([&] { road.stop(); });
  // Once the stop has begun it refuses offers; the running job then finishes and the
  // waiting one never runs.
  EXPECT_TRUE(pexolan::testing::eventually([&] { return !road.offer(0, [] {}); }));
  gate.open.set_value();
  stopper.join();
  EXPECT_FALSE(waiting_ran);
  EXPECT_FALSE(road.offer(1, [] {}));
  road.flush();  // returns at once once stopped
}

}  // namespace
