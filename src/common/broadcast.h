// Broadcast channel: many senders, many receivers, a fixed ring of recent messages.
//
//   auto [tx, rx] = broadcast::channel<Frame>(32);
//
// Every receiver sees every message sent after it subscribed, as a shared pointer
// to one immutable copy (messages can be megabytes). A receiver that falls more
// than `capacity` messages behind loses the oldest ones and is told how many
// (Lagged), then continues with the oldest message still held. A message sent while
// no receiver exists is dropped. Once every sender is gone and a receiver has read
// what is still held, it gets Closed.
//
// A slot releases its message as soon as every receiver counted at send time has
// read (or skipped) it, so idle rings do not pin large buffers.
//
// The coroutine form of recv lives in common/runtime.h (async_recv).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace pexolan::broadcast {

template <class T>
using Message = std::shared_ptr<const T>;

// The receiver fell behind; `skipped` messages were overwritten before it read them.
struct Lagged {
  std::uint64_t skipped = 0;
  bool operator==(const Lagged&) const = default;
};

// Every sender is gone and everything still held has been read.
struct Closed {
  bool operator==(const Closed&) const = default;
};

// Nothing to read right now (try_recv), or nothing arrived in time (recv_for).
struct Empty {
  bool operator==(const Empty&) const = default;
};

template <class T>
using RecvResult = std::variant<Message<T>, Lagged, Closed>;

template <class T>
using TryRecvResult = std::variant<Message<T>, Lagged, Closed, Empty>;

namespace detail {

template <class T>
struct Slot {
  Message<T> value;
  std::size_t unread = 0;  // receivers that still have to read or skip it
};

template <class T>
struct State {
  explicit State(std::size_t capacity) : slots(std::max<std::size_t>(capacity, 1)) {}

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Slot<T>> slots;
  std::uint64_t head = 0;  // sequence number of the next stored message
  std::size_t senders = 1;
  std::size_t receivers = 1;
  std::size_t blocked = 0;  // receivers waiting on `changed`; no notify when zero
  // Parked asynchronous waiters, woken (and removed) by the next send or close.
  std::map<std::uint64_t, std::function<void()>> wakers;
  std::uint64_t last_ticket = 0;

  std::uint64_t oldest() const { return head - std::min<std::uint64_t>(head, slots.size()); }
  Slot<T>& slot(std::uint64_t seq) { return slots[seq % slots.size()]; }
};

// Wakes blocked and parked receivers; call without holding the lock.
template <class T>
void wake_all(State<T>& state, bool any_blocked,
              std::map<std::uint64_t, std::function<void()>> wakers) {
  if (any_blocked) state.changed.notify_all();
  for (auto& entry : wakers) entry.second();
}

// Waits on `changed` until `ready()`, or until `deadline` when one is given.
template <class T, class Ready>
void wait_locked(State<T>& state, std::unique_lock<std::mutex>& lock, Ready ready,
                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  if (ready()) return;
  ++state.blocked;
  if (deadline) {
    state.changed.wait_until(lock, *deadline, ready);
  } else {
    state.changed.wait(lock, ready);
  }
  --state.blocked;
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      release();
      state_ = std::move(copy.state_);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Sends to every current receiver; returns how many that is. With no receiver
  // the message is dropped (returns 0) and no later subscriber sees it.
  std::size_t send(T value) { return send_shared(std::make_shared<const T>(std::move(value))); }

  // As send, for a message already shared elsewhere. A null message is dropped.
  std::size_t send_shared(Message<T> message) {
    if (!state_ || !message) return 0;
    Message<T> evicted;  // released after the lock
    std::map<std::uint64_t, std::function<void()>> wakers;
    std::size_t reached = 0;
    bool any_blocked = false;
    {
      std::lock_guard lock(state_->mutex);
      reached = state_->receivers;
      if (reached == 0) return 0;
      detail::Slot<T>& slot = state_->slot(state_->head);
      evicted = std::move(slot.value);
      slot.value = std::move(message);
      slot.unread = reached;
      ++state_->head;
      any_blocked = state_->blocked > 0;
      wakers.swap(state_->wakers);
    }
    detail::wake_all(*state_, any_blocked, std::move(wakers));
    return reached;
  }

  // A receiver of every message sent from now on.
  Receiver<T> subscribe() const;

  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // Receivers waiting for the next send or the close now: blocked in recv/recv_for,
  // or parked by an asynchronous adapter. Lets a caller (a test) act only once a
  // receiver is certainly waiting.
  std::size_t waiting_receivers() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->blocked + state_->wakers.size();
  }

 private:
  template <class U>
  friend auto channel(std::size_t capacity) -> std::pair<Sender<U>, Receiver<U>>;

  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    const std::shared_ptr<detail::State<T>> state = std::move(state_);
    std::map<std::uint64_t, std::function<void()>> wakers;
    bool any_blocked = false;
    {
      std::lock_guard lock(state->mutex);
      if (--state->senders != 0) return;
      any_blocked = state->blocked > 0;
      wakers.swap(state->wakers);
    }
    detail::wake_all(*state, any_blocked, std::move(wakers));
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Waits for the next message, a lag report, or Closed.
  RecvResult<T> recv() {
    if (!state_) return Closed{};
    Message<T> released;  // released after the lock
    std::optional<RecvResult<T>> result;
    std::unique_lock lock(state_->mutex);
    detail::wait_locked(*state_, lock, [&] { return (result = poll_locked(released)).has_value(); });
    return std::move(*result);
  }

  // As recv, but Empty when nothing is ready now.
  TryRecvResult<T> try_recv() {
    if (!state_) return Closed{};
    Message<T> released;
    std::lock_guard lock(state_->mutex);
    return widen(poll_locked(released));
  }

  // As recv, but Empty when nothing arrived within `timeout`.
  template <class Rep, class Period>
  TryRecvResult<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return Closed{};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Message<T> released;
    std::optional<RecvResult<T>> result;
    std::unique_lock lock(state_->mutex);
    detail::wait_locked(
        *state_, lock, [&] { return (result = poll_locked(released)).has_value(); }, deadline);
    return widen(std::move(result));
  }

  // Hook for asynchronous adapters. If try_recv would give Empty now, keeps `wake`
  // to be called once (from a sending thread) when that may have changed, and
  // returns a function that drops it again; otherwise returns an empty function
  // and keeps nothing. Deciding and parking happen under one lock, so no wake-up
  // is lost between a failed try_recv and parking.
  std::function<void()> park(std::function<void()> wake) {
    if (!state_) return {};
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (next_ < state_->head || state_->senders == 0) return {};
      ticket = ++state_->last_ticket;
      state_->wakers.emplace(ticket, std::move(wake));
    }
    return [state = state_, ticket] {
      std::function<void()> dropped;  // released after the lock: it may own a coroutine
      std::lock_guard lock(state->mutex);
      auto found = state->wakers.find(ticket);
      if (found == state->wakers.end()) return;
      dropped = std::move(found->second);
      state->wakers.erase(found);
    };
  }

 private:
  friend class Sender<T>;
  template <class U>
  friend auto channel(std::size_t capacity) -> std::pair<Sender<U>, Receiver<U>>;

  Receiver(std::shared_ptr<detail::State<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  // The next result, or nullopt when recv would have to wait. A slot read by its
  // last counted receiver hands its message to `released`.
  std::optional<RecvResult<T>> poll_locked(Message<T>& released) {
    detail::State<T>& state = *state_;
    const std::uint64_t oldest = state.oldest();
    if (next_ < oldest) {
      const std::uint64_t skipped = oldest - next_;
      next_ = oldest;
      return RecvResult<T>(Lagged{skipped});
    }
    if (next_ < state.head) {
      detail::Slot<T>& slot = state.slot(next_++);
      Message<T> message = slot.value;
      if (--slot.unread == 0) released = std::move(slot.value);
      return RecvResult<T>(std::move(message));
    }
    if (state.senders == 0) return RecvResult<T>(Closed{});
    return std::nullopt;
  }

  static TryRecvResult<T> widen(std::optional<RecvResult<T>> result) {
    if (!result) return Empty{};
    return std::visit([](auto&& value) -> TryRecvResult<T> { return std::move(value); },
                      std::move(*result));
  }

  void release() {
    if (!state_) return;
    const std::shared_ptr<detail::State<T>> state = std::move(state_);
    std::vector<Message<T>> released;  // released after the lock
    std::lock_guard lock(state->mutex);
    for (std::uint64_t seq = std::max(next_, state->oldest()); seq < state->head; ++seq) {
      detail::Slot<T>& slot = state->slot(seq);
      if (--slot.unread == 0) released.push_back(std::move(slot.value));
    }
    --state->receivers;
  }

  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t next_ = 0;  // sequence number of the next message to read
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  if (!state_) return Receiver<T>(nullptr, 0);
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return Receiver<T>(state_, state_->head);
}

// A channel holding the `capacity` most recent messages (at least one).
template <class T>
auto channel(std::size_t capacity) -> std::pair<Sender<T>, Receiver<T>> {
  auto state = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state, 0)};
}

}  // namespace pexolan::broadcast
