/*
 * Runs captures on their own threads and ends them through shared flags. A start clears the flag
 * in the slot, joins threads that have finished, and stores a fresh flag before spawning the
 * thread that reads it. Each thread keeps its own reference to its flag, so clearing an older one
 * does not touch a newer capture. Joins happen outside the thread list's mutex, because an ending
 * thread takes that mutex to announce itself.
 */
#include "audio/audio_loopback.h"

#include "audio/audio_event_gate.h"
#include "common/log.h"
#include "common/panic.h"

#include <algorithm>
#include <system_error>

namespace pexolan::audio {

LoopbackCaptureControl::~LoopbackCaptureControl() {
  stop();
  std::vector<CaptureThread> left;
  {
    MutexLock lock(threads_mutex_);
    // Moved out first: a join made under the mutex would deadlock with a thread waiting for it to
    // notify.
    left.swap(threads_);
  }
  for (auto& t : left) t.thread.join();
}

void LoopbackCaptureControl::clear_slot() {
  RunningFlag old;
  {
    MutexLock lock(slot_mutex_);
    old.swap(slot_);
  }
  if (old) old->store(false, std::memory_order_seq_cst);
}

void LoopbackCaptureControl::join_finished() {
  std::vector<CaptureThread> done;
  {
    MutexLock lock(threads_mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      // This is set before the thread's last lock of threads_mutex_, so the join below may still
      // wait briefly for that thread to get through.
      if (it->finished->load()) {
        done.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done) t.thread.join();
}

bool LoopbackCaptureControl::start(Body body, std::optional<AudioConfig> config) {
  clear_slot();
  join_finished();
  AudioConfig chosen = config ? std::move(*config) : AudioConfig{};
  RunningFlag flag = make_running_flag();
  {
    MutexLock lock(slot_mutex_);
    // A concurrent start stored its flag in between: that capture is replaced too.
    if (slot_) slot_->store(false, std::memory_order_seq_cst);
    slot_ = flag;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    MutexLock lock(threads_mutex_);
    std::thread thread = spawn_thread("loopback-capture", [this, body = std::move(body), chosen = std::move(chosen), flag, finished]() mutable {
      body(std::move(chosen), std::move(flag));
      finished->store(true);
      // Taking the mutex between setting finished and notifying prevents a lost wake-up: join
      // either sees the flag in its check or is already waiting.
      MutexLock ended(threads_mutex_);
      thread_ended_.notify_all();
    });
    threads_.push_back(CaptureThread{std::move(thread), finished});
  } catch (const std::system_error& e) {
    // No thread: the slot must not keep a flag nobody reads.
    MutexLock lock(slot_mutex_);
    // Another start may have stored its own flag meanwhile, and that one must stay.
    if (slot_ == flag) slot_.reset();
    log_line(LogLevel::Error, "audio.loopback", std::string("Could not start the capture thread: ") + e.what());
  }
  return true;
}

bool LoopbackCaptureControl::stop() {
  clear_slot();
  return true;
}

bool LoopbackCaptureControl::join(std::chrono::milliseconds deadline) {
  stop();
  bool all = true;
  {
    MutexLock lock(threads_mutex_);
    all = lock.wait_for(thread_ended_, deadline, [this]() REQUIRES(threads_mutex_) {
      return std::all_of(threads_.begin(), threads_.end(), [](const CaptureThread& t) { return t.finished->load(); });
    });
  }
  join_finished();
  return all;
}

std::size_t LoopbackCaptureControl::threads() const {
  MutexLock lock(threads_mutex_);
  return threads_.size();
}

LoopbackCaptureControl& active_loopback_capture() {
  static LoopbackCaptureControl control;
  return control;
}

bool start_loopback_capture(const AudioCaptureServices& services, std::optional<AudioConfig> config) {
  return active_loopback_capture().start(
      [services](AudioConfig chosen, RunningFlag running) {
        run_audio_loopback(services, std::move(chosen), std::move(running), std::string(kAudioStreamEvent));
      },
      std::move(config));
}

bool stop_loopback_capture() { return active_loopback_capture().stop(); }

void close_loopback_capture(AudioEventGate& gate, std::chrono::milliseconds deadline) {
  // Clearing the flag first lets the thread wind down while the gate is waited for. The two waits
  // run one after the other, so together they can take about twice the deadline.
  active_loopback_capture().stop();
  if (!gate.close(deadline)) {
    log_line(LogLevel::Warn, "audio.loopback", "An audio event was still being delivered at exit");
  }
  if (!active_loopback_capture().join(deadline)) {
    log_line(LogLevel::Warn, "audio.loopback", "A capture thread was still running at exit");
  }
}

}  // namespace pexolan::audio
