// The bounded queues of a native peer: frames on their way to a channel's writer and
// packets on their way from the reliable channel to the intake task. Puts never wait,
// except put_wait, which the reliable channel's handler uses on the stack's thread so
// that a full intake holds the far side back. close() ends both kinds of waiting.
#pragma once

#include "tunnels/native_tunnel.h"
#include "tunnels/tunnel_wake.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace pexolan::tunnels::native_detail {

template <class T>
struct BoundedQueue {
  explicit BoundedQueue(std::size_t room) : capacity(room) {}

  bool try_put(T item) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex);
      if (closed || items.size() >= capacity) return false;
      items.push_back(std::move(item));
      wake = waker;
    }
    if (wake) wake();
    return true;
  }

  // Waits for room; false once the queue is closed.
  bool put_wait(T item) {
    std::function<void()> wake;
    {
      std::unique_lock lock(mutex);
      room.wait(lock, [&] { return closed || items.size() < capacity; });
      if (closed) return false;
      items.push_back(std::move(item));
      wake = waker;
    }
    if (wake) wake();
    return true;
  }

  // No more puts; what is queued can still be taken.
  void close() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      wake = waker;
    }
    room.notify_all();
    if (wake) wake();
  }

  // The receiver is gone: what is queued is released, puts fail.
  void abandon() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex);
      closed = true;
      dropped.swap(items);
      waker = nullptr;
    }
    room.notify_all();
  }

  void set_waker(std::function<void()> wake) {
    std::lock_guard lock(mutex);
    waker = std::move(wake);
  }

  // The next item; nullopt with `ended` set once closed and empty.
  std::optional<T> try_take(bool& ended) {
    std::optional<T> out;
    {
      std::lock_guard lock(mutex);
      ended = items.empty() && closed;
      if (items.empty()) return std::nullopt;
      out.emplace(std::move(items.front()));
      items.pop_front();
    }
    room.notify_one();
    return out;
  }

  std::size_t size() {
    std::lock_guard lock(mutex);
    return items.size();
  }

  std::mutex mutex;
  std::condition_variable room;
  std::deque<T> items;
  std::size_t capacity;
  bool closed = false;
  std::function<void()> waker;
};

// A task's receiving end: waits on its strand until an item or the end comes; the
// queue is abandoned when the receiver goes.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver(std::shared_ptr<BoundedQueue<T>> queue, std::shared_ptr<StrandWake> wake)
      : queue_(std::move(queue)), wake_(std::move(wake)) {
    queue_->set_waker(wake_->notifier());
  }
  QueueReceiver(QueueReceiver&&) noexcept = default;
  ~QueueReceiver() {
    if (queue_) queue_->abandon();
  }

  // On the wake's strand.
  boost::asio::awaitable<std::optional<T>> next() {
    for (;;) {
      bool ended = false;
      if (auto item = queue_->try_take(ended)) co_return item;
      if (ended) co_return std::nullopt;
      co_await wake_->wait();
    }
  }

 private:
  std::shared_ptr<BoundedQueue<T>> queue_;
  std::shared_ptr<StrandWake> wake_;
};

}  // namespace pexolan::tunnels::native_detail
