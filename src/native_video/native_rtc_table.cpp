// The route table: lookup by id and token, the session bitrate rule, and retiring a route.
#include "native_video/native_rtc.h"

#include "common/runtime.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pexolan::native_video {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        auto wake = [resume] {
          auto executor = asio::get_associated_executor(*resume);
          asio::post(executor, std::move(*resume));
        };
        std::unique_lock lock(mutex_);
        if (!locked_) {
          locked_ = true;
          lock.unlock();
          wake();
          return;
        }
        waiters_.push_back(std::move(wake));
      },
      asio::use_awaitable);
  co_return Guard(this);
}

void AsyncMutex::release() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();  // the lock passes to the next waiter
}

NativeRouteTable::NativeRouteTable(Runtime& runtime) : runtime_(runtime) {}

asio::awaitable<Result<std::shared_ptr<NativeRoute>>> NativeRouteTable::lookup_native_route(std::string id,
                                                                                            std::string token) {
  auto guard = co_await mutex_.lock();
  auto found = routes_.find(id);
  if (found == routes_.end()) co_return fail("Native route no longer exists");
  if (found->second->feedback_token != token) co_return fail("Native route token mismatch");
  co_return found->second;
}

void NativeRouteTable::rebalance_locked(const std::string& session_id, const std::string& token) {
  std::optional<std::uint32_t> lowest;
  for (const auto& [id, route] : routes_) {
    if (route->session_id != session_id || route->feedback_token != token || !route->active->load()) continue;
    const std::uint32_t v = std::min(route->budget.load(), route->cap.load());
    lowest = lowest ? std::min(*lowest, v) : v;
  }
  if (!lowest) return;
  const std::uint32_t value = std::min(std::max(*lowest, kMinBitrate), kMaxBitrate);
  for (const auto& [id, route] : routes_) {
    if (route->session_id == session_id && route->feedback_token == token && route->encoder_bitrate) {
      route->encoder_bitrate->store(value);
    }
  }
}

asio::awaitable<void> NativeRouteTable::rebalance_session_bitrate(std::string session_id, std::string token) {
  auto guard = co_await mutex_.lock();
  rebalance_locked(session_id, token);
}

asio::awaitable<Result<void>> NativeRouteTable::close_native_route(std::string id, std::string token) {
  std::shared_ptr<NativeRoute> route;
  {
    auto guard = co_await mutex_.lock();
    auto found = routes_.find(id);
    if (found == routes_.end()) co_return ok();
    if (found->second->feedback_token != token) co_return fail("Native route token mismatch");
    route = std::move(found->second);
    routes_.erase(found);
  }
  route->active->store(false);
  co_await log_native_route_summary(id, route, "before_close");
  if (route->encoder_bitrate) route->encoder_bitrate->store(route->budget.load());
  Result<void> closed = ok();
  if (route->peer_connection) closed = co_await route->peer_connection->close();
  co_await rebalance_session_bitrate(route->session_id, route->feedback_token);
  co_return closed;
}

asio::awaitable<std::size_t> NativeRouteTable::route_count() {
  auto guard = co_await mutex_.lock();
  co_return routes_.size();
}

asio::awaitable<NativeRouteTable::Setup> NativeRouteTable::lock_for_setup() {
  auto guard = co_await mutex_.lock();
  co_return Setup{std::move(guard), this};
}

bool NativeRouteTable::Setup::may_insert(const std::string& id) const {
  return table->routes_.size() < kMaxNativeRoutes && !table->routes_.contains(id);
}

void NativeRouteTable::Setup::insert(const std::string& id, std::shared_ptr<NativeRoute> route) {
  table->routes_.emplace(id, std::move(route));
}

}  // namespace pexolan::native_video
