// The wake-up every tunnel task waits on: notifications from many threads at once,
// from the task's own strand and before the task waits are never lost, and a task
// parked on it when the runtime goes is destroyed with the runtime.
#include "tunnels/tunnel_wake.h"

#include "fixtures.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace pexolan;
using namespace pexolan::tunnels;
using pexolan::testing::eventually;
namespace asio = boost::asio;

namespace {

// Waits until it has seen `total` items counted by others, one wait per round.
asio::awaitable<void> consume(std::shared_ptr<StrandWake> wake, std::shared_ptr<std::atomic<int>> produced,
                              std::shared_ptr<std::atomic<int>> seen, int total) {
  while (seen->load() < total) {
    co_await wake->wait();
    seen->store(produced->load());
  }
}

// Counts its wake-ups for ever; `kept` lives in its frame.
asio::awaitable<void> count_rounds(std::shared_ptr<StrandWake> wake, std::shared_ptr<int> /*kept*/,
                                   std::atomic<int>& rounds) {
  for (;;) {
    co_await wake->wait();
    ++rounds;
  }
}

struct Producers {
  const char* name;
  int threads;
  int each;
  bool from_strand;  // notify_here from handlers posted to the task's strand
};

class WakeNotifications : public ::testing::TestWithParam<Producers> {};

TEST_P(WakeNotifications, TheWaitingTaskSeesEveryItem) {
  Runtime runtime(4, 1);
  auto strand = asio::make_strand(runtime.executor());
  auto wake = std::make_shared<StrandWake>(strand);
  auto produced = std::make_shared<std::atomic<int>>(0);
  auto seen = std::make_shared<std::atomic<int>>(0);
  const int total = GetParam().threads * GetParam().each;
  asio::co_spawn(strand, consume(wake, produced, seen, total), asio::detached);
  std::vector<std::thread> producers;
  for (int t = 0; t < GetParam().threads; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < GetParam().each; ++i) {
        if (GetParam().from_strand) {
          asio::post(strand, [&] {
            ++*produced;
            wake->notify_here();
          });
        } else {
          ++*produced;
          wake->notify();
        }
      }
    });
  }
  for (auto& p : producers) p.join();
  EXPECT_TRUE(eventually([&] { return seen->load() == total; })) << seen->load() << " of " << total;
}

INSTANTIATE_TEST_SUITE_P(StrandWake, WakeNotifications,
                         ::testing::Values(Producers{"OneThread", 1, 20000, false},
                                           Producers{"EightThreads", 8, 5000, false},
                                           Producers{"OnTheStrand", 4, 5000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StrandWakeLifetime, ANotifyBeforeTheWaitIsKeptAndAParkedTaskEndsWithTheRuntime) {
  auto runtime = std::make_unique<Runtime>(2, 1);
  auto strand = asio::make_strand(runtime->executor());
  auto wake = std::make_shared<StrandWake>(strand);
  auto held = std::make_shared<int>(0);
  std::atomic<int> rounds{0};
  wake->notify();  // before the task waits: its first wait returns at once
  asio::co_spawn(strand, count_rounds(wake, held, rounds), asio::detached);
  ASSERT_TRUE(eventually([&] { return rounds.load() == 1; }));
  // The task is parked now: the runtime's end destroys it, with what it holds.
  runtime.reset();
  EXPECT_EQ(held.use_count(), 1);
  wake->notify();  // nobody waits any more: nothing happens
  EXPECT_EQ(rounds.load(), 1);
}

}  // namespace
