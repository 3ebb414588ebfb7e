/*
 * Supplies ticks either from a timer that rearms itself after each callback or from explicit calls
 * to fire(). In both cases the handle given to the subscriber owns the callback, and the timer's
 * wait or the subscriber list refers to it only weakly. Releasing the handle is therefore all it
 * takes to unsubscribe.
 */
#include "tunnels/tunnel_tick.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace pexolan::tunnels {

namespace {

class TimerTick final : public TickSubscription, public std::enable_shared_from_this<TimerTick> {
 public:
  TimerTick(const boost::asio::any_io_executor& executor, std::chrono::milliseconds period, std::function<void()> on_tick)
      : timer_(executor), period_(period), on_tick_(std::move(on_tick)) {}

  void arm() {
    timer_.expires_after(period_);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      // A wait that had already expired when cancel() came still completes without an error, so a
      // released subscription has to be caught here.
      auto self = weak.lock();
      if (!self) return;
      self->on_tick_();
      // The period counts from the end of the callback: with 100 ms and a callback of 20 ms, ticks
      // come about 120 ms apart.
      self->arm();
    });
  }

  void cancel() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  std::function<void()> on_tick_;
};

// Owns the timer; the pending wait holds only a weak reference.
class TimerTickHandle final : public TickSubscription {
 public:
  explicit TimerTickHandle(std::shared_ptr<TimerTick> tick) : tick_(std::move(tick)) {}
  ~TimerTickHandle() override { tick_->cancel(); }

 private:
  std::shared_ptr<TimerTick> tick_;
};

class ManualSubscription final : public TickSubscription {
 public:
  explicit ManualSubscription(std::shared_ptr<std::function<void()>> callback) : callback_(std::move(callback)) {}

 private:
  std::shared_ptr<std::function<void()>> callback_;
};

}  // namespace

std::unique_ptr<TickSubscription> PeriodicTick::subscribe(const boost::asio::any_io_executor& executor,
                                                          std::function<void()> on_tick) {
  auto tick = std::make_shared<TimerTick>(executor, period_, std::move(on_tick));
  // Can't move into the constructor, where weak_from_this() would still be empty and the first
  // tick would find no owner.
  tick->arm();
  return std::make_unique<TimerTickHandle>(std::move(tick));
}

std::unique_ptr<TickSubscription> ManualTick::subscribe(const boost::asio::any_io_executor&,
                                                        std::function<void()> on_tick) {
  auto callback = std::make_shared<std::function<void()>>(std::move(on_tick));
  MutexLock lock(mutex_);
  // Released subscribers leave the list only here; fire() and subscribers() just skip them.
  std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
  subscribers_.push_back(callback);
  return std::make_unique<ManualSubscription>(std::move(callback));
}

void ManualTick::fire() {
  std::vector<std::shared_ptr<std::function<void()>>> live;
  {
    MutexLock lock(mutex_);
    for (const auto& weak : subscribers_) {
      if (auto callback = weak.lock()) live.push_back(std::move(callback));
    }
  }
  // Called without the lock, so a callback may subscribe or release subscriptions itself. The
  // copies keep each callback alive until its call is over.
  for (const auto& callback : live) (*callback)();
}

std::size_t ManualTick::subscribers() const {
  MutexLock lock(mutex_);
  return static_cast<std::size_t>(std::count_if(subscribers_.begin(), subscribers_.end(),
                                                [](const auto& weak) { return !weak.expired(); }));
}

}  // namespace pexolan::tunnels
