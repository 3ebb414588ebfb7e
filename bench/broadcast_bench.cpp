// Throughput of the broadcast channel with 200 KB messages, against plain
// mutex+deque queues (one per receiver) measured in the same run.
//
// Each iteration produces one fresh message and delivers it to every receiver;
// receivers run on their own threads. All variants share the same flow control
// (the sender stays at most kWindow messages ahead of the slowest receiver), so
// the broadcast ring never laps a receiver and the deques stay short.
#include "common/broadcast.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

namespace {

using Frame = std::vector<std::uint8_t>;

constexpr std::size_t kFrameSize = 200 * 1024;
constexpr std::size_t kCapacity = 32;
constexpr std::uint64_t kWindow = kCapacity / 2;

Frame make_frame(std::uint64_t seq) {
  Frame frame(kFrameSize);
  frame[0] = static_cast<std::uint8_t>(seq);
  return frame;
}

// Keeps the sender at most kWindow messages ahead of the slowest receiver.
class Window {
 public:
  explicit Window(std::size_t receivers) : received_(receivers, 0) {}

  void before_send() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return sent_ - *std::min_element(received_.begin(), received_.end()) < kWindow;
    });
    ++sent_;
  }

  void received(std::size_t receiver) {
    {
      std::lock_guard lock(mutex_);
      ++received_[receiver];
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> received_;
  std::uint64_t sent_ = 0;
};

// The baseline: a mutex, a condition variable and a deque; `closed` ends it.
template <class T>
class DequeQueue {
 public:
  void push(T value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // False once closed and drained.
  bool pop(T& out) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

void set_counters(benchmark::State& state, std::size_t receivers) {
  const auto delivered = static_cast<std::int64_t>(state.iterations() * receivers);
  state.SetItemsProcessed(delivered);
  state.SetBytesProcessed(delivered * static_cast<std::int64_t>(kFrameSize));
}

void BM_Broadcast(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  Window window(receivers);
  std::atomic<std::uint64_t> lagged{0};
  std::vector<std::thread> threads;
  {
    auto [tx, first] = pexolan::broadcast::channel<Frame>(kCapacity);
    std::vector<pexolan::broadcast::Receiver<Frame>> rxs;
    rxs.push_back(std::move(first));
    for (std::size_t i = 1; i < receivers; ++i) rxs.push_back(tx.subscribe());
    for (std::size_t i = 0; i < receivers; ++i) {
      threads.emplace_back([&window, &lagged, i, rx = std::move(rxs[i])]() mutable {
        for (;;) {
          auto result = rx.recv();
          if (std::holds_alternative<pexolan::broadcast::Closed>(result)) return;
          if (const auto* lag = std::get_if<pexolan::broadcast::Lagged>(&result)) {
            lagged += lag->skipped;
            continue;
          }
          benchmark::DoNotOptimize(std::get<0>(result)->data());
          window.received(i);
        }
      });
    }
    std::uint64_t seq = 0;
    for (auto _ : state) {
      window.before_send();
      tx.send(make_frame(seq++));
    }
  }  // the sender goes: receivers drain and see Closed
  for (auto& t : threads) t.join();
  set_counters(state, receivers);
  state.counters["lagged"] = static_cast<double>(lagged.load());
}

// Baseline sharing one immutable copy, as the broadcast channel does.
void BM_DequeShared(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  Window window(receivers);
  std::vector<DequeQueue<std::shared_ptr<const Frame>>> queues(receivers);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < receivers; ++i) {
    threads.emplace_back([&window, &queues, i] {
      std::shared_ptr<const Frame> frame;
      while (queues[i].pop(frame)) {
        benchmark::DoNotOptimize(frame->data());
        window.received(i);
      }
    });
  }
  std::uint64_t seq = 0;
  for (auto _ : state) {
    window.before_send();
    auto frame = std::make_shared<const Frame>(make_frame(seq++));
    for (auto& q : queues) q.push(frame);
  }
  for (auto& q : queues) q.close();
  for (auto& t : threads) t.join();
  set_counters(state, receivers);
}

// Naive baseline: every receiver gets its own copy.
void BM_DequeCopy(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  Window window(receivers);
  std::vector<DequeQueue<Frame>> queues(receivers);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < receivers; ++i) {
    threads.emplace_back([&window, &queues, i] {
      Frame frame;
      while (queues[i].pop(frame)) {
        benchmark::DoNotOptimize(frame.data());
        window.received(i);
      }
    });
  }
  std::uint64_t seq = 0;
  for (auto _ : state) {
    window.before_send();
    Frame frame = make_frame(seq++);
    for (std::size_t i = 0; i + 1 < receivers; ++i) queues[i].push(frame);
    queues.back().push(std::move(frame));
  }
  for (auto& q : queues) q.close();
  for (auto& t : threads) t.join();
  set_counters(state, receivers);
}

BENCHMARK(BM_Broadcast)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_DequeShared)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_DequeCopy)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
