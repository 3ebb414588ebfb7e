// The tick that drives the tunnel tasks' time checks: a periodic timer in the
// application, a tick fired by hand in tests and benchmarks.
#pragma once

#include "common/mutex.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace pexolan::tunnels {

// Ticks stop when the subscription is released; release it on the executor it was made for.
class TickSubscription {
 public:
  virtual ~TickSubscription() = default;
};

class TickSource {
 public:
  virtual ~TickSource() = default;
  // Calls `on_tick` on every tick (from the executor or any thread) until released.
  virtual std::unique_ptr<TickSubscription> subscribe(const boost::asio::any_io_executor& executor,
                                                      std::function<void()> on_tick) = 0;
};

// A steady timer per subscription.
class PeriodicTick final : public TickSource {
 public:
  explicit PeriodicTick(std::chrono::milliseconds period) : period_(period) {}
  std::unique_ptr<TickSubscription> subscribe(const boost::asio::any_io_executor& executor,
                                              std::function<void()> on_tick) override;

 private:
  std::chrono::milliseconds period_;
};

// Ticks when fire() is called, for every live subscription.
class ManualTick final : public TickSource {
 public:
  std::unique_ptr<TickSubscription> subscribe(const boost::asio::any_io_executor& executor,
                                              std::function<void()> on_tick) override;
  void fire();
  std::size_t subscribers() const;

 private:
  mutable Mutex mutex_;
  std::vector<std::weak_ptr<std::function<void()>>> subscribers_ GUARDED_BY(mutex_);
};

}  // namespace pexolan::tunnels
