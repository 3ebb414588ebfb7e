// Host input's own thread. The messages of the native data channels are applied on
// it, one after another in the order they were offered, so that a slow injection (an
// elevated helper answering a batch, up to its time-outs) holds neither a shared
// runtime worker nor the strand of the route the message came from. Order within
// one channel is kept because a channel offers its messages in order and one thread
// takes them first in, first out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace pexolan::remote_control {

// What may wait for the thread at once (besides the batch it is working through); a
// message offered beyond either is dropped (as a malformed one is), so that a peer
// cannot grow the queue without bound.
inline constexpr std::size_t kMaxQueuedInputMessages = 4096;
inline constexpr std::size_t kMaxQueuedInputBytes = 4 * 1024 * 1024;

class HostInputRoad {
 public:
  using Job = std::function<void()>;

  HostInputRoad() = default;
  ~HostInputRoad() { stop(); }
  HostInputRoad(const HostInputRoad&) = delete;
  HostInputRoad& operator=(const HostInputRoad&) = delete;

  // Queues the work of one message of `bytes` bytes, starting the thread on first
  // use. False, and the job is dropped, when the queue is full or the road stopped.
  bool offer(std::size_t bytes, Job job);
  // Returns once every job offered before the call has run (or the road stopped).
  void flush();
  // Runs nothing more: drops what waits, lets a running job finish, joins the
  // thread. Idempotent.
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable work_ready_;  // the thread waits on it
  std::condition_variable work_done_;   // flush waits on it
  std::size_t flush_waiters_ = 0;
  std::deque<std::pair<std::size_t, Job>> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t offered_ = 0;
  std::uint64_t finished_ = 0;
  bool stopping_ = false;
  std::atomic<bool> stop_requested_{false};  // stopping_, read by the thread between jobs
  std::thread thread_;
};

}  // namespace pexolan::remote_control
