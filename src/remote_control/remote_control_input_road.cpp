#include "remote_control/remote_control_input_road.h"

#include "common/panic.h"

#include <exception>
#include <source_location>

namespace pexolan::remote_control {

bool HostInputRoad::offer(std::size_t bytes, Job job) {
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= kMaxQueuedInputMessages || bytes > kMaxQueuedInputBytes - queued_bytes_) {
      return false;
    }
    if (!thread_.joinable()) thread_ = spawn_thread("remote-input", [this] { run(); });
    was_empty = queue_.empty();
    queue_.emplace_back(bytes, std::move(job));
    queued_bytes_ += bytes;
    ++offered_;
  }
  // The thread waits only on an empty queue.
  if (was_empty) work_ready_.notify_one();
  return true;
}

void HostInputRoad::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = offered_;
  ++flush_waiters_;
  work_done_.wait(lock, [&] { return stopping_ || finished_ >= target; });
  --flush_waiters_;
}

void HostInputRoad::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stop_requested_.store(true, std::memory_order_relaxed);
    finished_ += queue_.size();
    queue_.clear();
    queued_bytes_ = 0;
    thread = std::move(thread_);
  }
  work_ready_.notify_all();
  work_done_.notify_all();
  // A running job ends within the link time-outs of the injection it is in.
  if (thread.joinable()) thread.join();
}

void HostInputRoad::run() {
  // What waits is taken as one batch, so that a busy channel costs the offering side
  // one short lock per message and this thread one per batch.
  std::deque<std::pair<std::size_t, Job>> batch;
  std::unique_lock lock(mutex_);
  while (true) {
    work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    batch.swap(queue_);
    queued_bytes_ = 0;
    lock.unlock();
    for (auto& [bytes, job] : batch) {
      if (stop_requested_.load(std::memory_order_relaxed)) break;  // the rest is dropped
      try {
        job();
      } catch (...) {
        // Ends this message only; the road goes on with the next.
        report_escaped_exception(std::current_exception(), std::source_location::current());
      }
    }
    const std::size_t taken = batch.size();
    batch.clear();
    lock.lock();
    finished_ += taken;
    if (flush_waiters_ > 0) work_done_.notify_all();
  }
}

}  // namespace pexolan::remote_control
