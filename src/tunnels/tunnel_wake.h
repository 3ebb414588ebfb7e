// The wake-up of one tunnel task confined to its strand: any thread may notify, the
// task waits on its strand and then polls its sources. Ticks are counted here too.
// A parked wait is the runtime's own, so shutting the runtime down ends it.
#pragma once

#include "common/runtime.h"
#include "tunnels/tunnel_tick.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace pexolan::tunnels {

class StrandWake : public std::enable_shared_from_this<StrandWake> {
 public:
  // `strand`: the executor the waiting task runs on (a strand).
  explicit StrandWake(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}

  // From any thread. A waiting task is resumed straight on its strand: one hand-off,
  // not a post that then cancels a timer whose completion is handed on once more.
  void notify() {
    std::function<void()> wake;
    {
      MutexLock lock(mutex_);
      pending_ = true;
      wake = std::exchange(parked_, nullptr);
    }
    if (wake) wake();
  }
  // On the strand (a completion handler of the task's own operations).
  void notify_here() { notify(); }
  // On the strand: returns after the next notify (or at once if one came since the last wait).
  boost::asio::awaitable<void> wait() {
    if (!take_pending()) co_await runtime_detail::wait_ready(*this);
    (void)take_pending();
  }

  // The parking side of wait_ready: nothing when a notify came already (resume at
  // once), else the function that takes the parked wake-up back.
  std::function<void()> park(std::function<void()> wake) {
    MutexLock lock(mutex_);
    if (pending_) return {};
    parked_ = std::move(wake);
    return [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        std::function<void()> dropped;  // released after the lock
        MutexLock lock(self->mutex_);
        dropped = std::exchange(self->parked_, nullptr);
      }
    };
  }

  // Subscribes this wake to `tick`: every tick counts and notifies.
  std::unique_ptr<TickSubscription> follow(TickSource& tick) {
    return tick.subscribe(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->ticks_.fetch_add(1, std::memory_order_relaxed);
        self->notify();
      }
    });
  }
  std::uint64_t ticks() const { return ticks_.load(std::memory_order_relaxed); }
  std::function<void()> notifier() {
    return [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->notify();
    };
  }
  const boost::asio::any_io_executor& strand() const { return strand_; }

 private:
  bool take_pending() {
    MutexLock lock(mutex_);
    return std::exchange(pending_, false);
  }

  boost::asio::any_io_executor strand_;
  Mutex mutex_;
  bool pending_ GUARDED_BY(mutex_) = false;
  std::function<void()> parked_ GUARDED_BY(mutex_);  // resumes the waiting task
  std::atomic<std::uint64_t> ticks_{0};
};

}  // namespace pexolan::tunnels
