// Small coroutine building blocks of the LAN room tasks: a wake-up signal confined
// to one strand, the bounded outgoing queue shared between a room and one
// connection, and a deadline that cancels a socket's pending operations.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace pexolan::lan {

namespace asio = boost::asio;

// Completion token of every socket operation in the LAN tasks: errors are values.
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// One waiter, one notifier, both on the same strand. A notify with nobody waiting is
// remembered, so a wait that starts after it returns at once. The wait is a timer
// operation, so a waiter still parked when the executor's context shuts down is
// destroyed with it like any other pending operation.
class StrandSignal {
 public:
  explicit StrandSignal(const asio::any_io_executor& executor) : timer_(executor) {}

  asio::awaitable<void> wait() {
    if (pending_) {
      pending_ = false;
      co_return;
    }
    waiting_ = true;
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(kNoThrow);
    waiting_ = false;
    pending_ = false;
  }

  void notify() {
    if (waiting_) {
      timer_.cancel();
    } else {
      pending_ = true;
    }
  }

 private:
  asio::steady_timer timer_;
  bool waiting_ = false;
  bool pending_ = false;
};

// A bounded first-in first-out queue between any number of pushing threads and one
// receiver. The sender side is closed once (its single owner is gone): the receiver
// then drains what is queued and learns that nothing more comes. `wake` is called,
// outside the lock, when an item or the close arrives while the receiver waits.
template <class T>
class BoundedQueue {
 public:
  enum class Push { Queued, Full, Closed };

  BoundedQueue(std::size_t capacity, std::function<void()> wake)
      : capacity_(capacity), wake_(std::move(wake)) {}

  Push try_push(T item) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_ || sender_closed_) return Push::Closed;
      if (items_.size() >= capacity_) return Push::Full;
      items_.push_back(std::move(item));
      wake = std::exchange(receiver_waiting_, false);
    }
    if (wake) wake_();
    return Push::Queued;
  }

  void close_sender() {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (sender_closed_) return;
      sender_closed_ = true;
      wake = std::exchange(receiver_waiting_, false);
    }
    if (wake) wake_();
  }

  // The receiver has ended: later pushes answer Closed, queued items are dropped,
  // and wake is not called any more.
  void close_receiver() {
    std::deque<T> dropped;
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    receiver_waiting_ = false;
    dropped.swap(items_);
  }

  // Moves every queued item to `out`. When nothing is queued and the sender is still
  // open, marks the receiver as waiting (the next push or close calls wake).
  enum class Take { Items, Empty, Finished };
  Take take_all(std::vector<T>& out) {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) {
      for (auto& item : items_) out.push_back(std::move(item));
      items_.clear();
      return Take::Items;
    }
    if (sender_closed_) return Take::Finished;
    receiver_waiting_ = true;
    return Take::Empty;
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool sender_closed_ = false;
  bool receiver_gone_ = false;
  bool receiver_waiting_ = false;
  std::function<void()> wake_;
};

// Cancels `socket`'s pending operations when `after` has passed, unless destroyed
// first. Lives on the socket's strand.
template <class Socket>
class Deadline {
 public:
  template <class Executor, class Duration>
  Deadline(const Executor& executor, Socket& socket, Duration after)
      : state_(std::make_shared<State>(State{&socket, false})), timer_(executor) {
    timer_.expires_after(after);
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec || state->socket == nullptr) return;
      state->expired = true;
      boost::system::error_code ignored;
      state->socket->cancel(ignored);
    });
  }
  ~Deadline() {
    state_->socket = nullptr;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() const { return state_->expired; }

 private:
  struct State {
    Socket* socket;
    bool expired;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

}  // namespace pexolan::lan
