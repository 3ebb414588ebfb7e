// One-shot reply channel: one value from one sender to one receiver.
//
//   auto [tx, rx] = oneshot::channel<Reply>();
//
// A sender dropped without sending closes the channel, so a waiting receiver
// learns that no reply will come. The coroutine form of recv lives in
// common/runtime.h (async_recv), which keeps Asio out of this header.
#pragma once

#include "common/result.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pexolan::oneshot {

// Error texts of Receiver::recv / recv_for.
inline constexpr const char* kClosedText = "channel closed";
inline constexpr const char* kTimedOutText = "timed out";

namespace detail {

template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped: nothing more will arrive
  bool receiver_gone = false;
  bool receiver_blocked = false;  // inside recv/recv_for, waiting on `changed`
  // One parked asynchronous waiter, identified by its ticket.
  std::function<void()> waker;
  std::uint64_t waker_ticket = 0;
  std::uint64_t last_ticket = 0;

  bool ready() const { return value.has_value() || sender_done; }

  std::function<void()> take_waker() {
    std::function<void()> taken = std::move(waker);
    waker = nullptr;
    waker_ticket = 0;
    return taken;
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Dropping an unsent sender closes the channel.
  ~Sender() { finish(std::nullopt); }

  // Delivers the value. Returns false, dropping the value, when the receiver is
  // gone or this sender has already sent.
  bool send(T value) { return finish(std::optional<T>(std::move(value))); }

  // True once the receiver is gone (a reply would be dropped), or after sending.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

  // True while the receiver waits for the value: blocked in recv/recv_for, or parked
  // by an asynchronous adapter. Lets a caller (a test) send only once it certainly waits.
  bool receiver_waiting() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_blocked || static_cast<bool>(state_->waker);
  }

 private:
  template <class U>
  friend auto channel() -> std::pair<Sender<U>, Receiver<U>>;

  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  bool finish(std::optional<T> value) {
    if (!state_) return false;
    const std::shared_ptr<detail::State<T>> state = std::move(state_);
    std::function<void()> wake;
    bool delivered = false;
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      if (value && !state->receiver_gone) {
        state->value = std::move(value);
        delivered = true;
      }
      wake = state->take_waker();
    }
    state->changed.notify_all();
    if (wake) wake();
    return delivered;
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  ~Receiver() { release(); }

  // Waits for the value; fails with "channel closed" when the sender was dropped
  // without sending (or the value was already taken).
  Result<T> recv() {
    if (!state_) return fail(kClosedText);
    std::unique_lock lock(state_->mutex);
    state_->receiver_blocked = true;
    state_->changed.wait(lock, [&] { return state_->ready(); });
    state_->receiver_blocked = false;
    return take_locked();
  }

  // As recv, failing with "timed out" when nothing happened within `timeout`.
  template <class Rep, class Period>
  Result<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return fail(kClosedText);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(state_->mutex);
    state_->receiver_blocked = true;
    const bool ready = state_->changed.wait_until(lock, deadline, [&] { return state_->ready(); });
    state_->receiver_blocked = false;
    if (!ready) return fail(kTimedOutText);
    return take_locked();
  }

  // The value or "channel closed" if either is already decided; nullopt while the
  // sender may still send.
  std::optional<Result<T>> try_recv() {
    if (!state_) return Result<T>(fail(kClosedText));
    std::lock_guard lock(state_->mutex);
    if (!state_->ready()) return std::nullopt;
    return take_locked();
  }

  // Hook for asynchronous adapters. If try_recv would give nothing now, keeps
  // `wake` to be called once (from the sending thread) when that changes, and
  // returns a function that drops it again; otherwise returns an empty function
  // and keeps nothing. Deciding and parking happen under one lock, so no wake-up
  // is lost between a failed try_recv and parking.
  std::function<void()> park(std::function<void()> wake) {
    if (!state_) return {};
    std::function<void()> replaced;
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->ready()) return {};
      replaced = state_->take_waker();
      state_->waker = std::move(wake);
      ticket = ++state_->last_ticket;
      state_->waker_ticket = ticket;
    }
    return [state = state_, ticket] {
      std::function<void()> dropped;  // released after the lock: it may own a coroutine
      std::lock_guard lock(state->mutex);
      if (state->waker_ticket == ticket) dropped = state->take_waker();
    };
  }

 private:
  template <class U>
  friend auto channel() -> std::pair<Sender<U>, Receiver<U>>;

  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  Result<T> take_locked() {
    if (!state_->value) return fail(kClosedText);
    Result<T> taken(std::move(*state_->value));
    state_->value.reset();
    return taken;
  }

  void release() {
    if (!state_) return;
    const std::shared_ptr<detail::State<T>> state = std::move(state_);
    // Released after the lock: the unread value may be large, the waker may own a coroutine.
    std::optional<T> unread;
    std::function<void()> wake;
    {
      std::lock_guard lock(state->mutex);
      state->receiver_gone = true;
      unread = std::move(state->value);
      state->value.reset();
      wake = state->take_waker();
    }
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
auto channel() -> std::pair<Sender<T>, Receiver<T>> {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace pexolan::oneshot
