// The wake-up of one tunnel task confined to its strand: any thread may notify, the
// task waits on its strand and then polls its sources. Ticks are counted here too.
#pragma once

#include "tunnels/tunnel_tick.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace pexolan::tunnels {

class StrandWake : public std::enable_shared_from_this<StrandWake> {
 public:
  // `strand`: the executor the waiting task runs on (a strand).
  explicit StrandWake(boost::asio::any_io_executor strand) : strand_(strand), timer_(strand) {}

  // From any thread.
  void notify() {
    // One wake-up in flight is enough: the task polls every source when it runs.
    if (posted_.exchange(true, std::memory_order_acq_rel)) return;
    boost::asio::post(strand_, [self = shared_from_this()] {
      self->posted_.store(false, std::memory_order_release);
      self->notify_here();
    });
  }
  // On the strand.
  void notify_here() {
    if (waiting_) {
      timer_.cancel();
    } else {
      pending_ = true;
    }
  }
  // On the strand: returns after the next notify (or at once if one came since the last wait).
  boost::asio::awaitable<void> wait() {
    if (pending_) {
      pending_ = false;
      co_return;
    }
    waiting_ = true;
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    waiting_ = false;
    pending_ = false;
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
  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer timer_;
  bool waiting_ = false;
  bool pending_ = false;
  std::atomic<std::uint64_t> ticks_{0};
  std::atomic<bool> posted_{false};
};

}  // namespace pexolan::tunnels
