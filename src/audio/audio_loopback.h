// The control of the loopback capture: the process-wide slot holding the running
// flag of the one capture that should run, and the threads captures run on.
//
// A start clears the previous capture's flag and starts a new thread; a stop only
// clears the flag and returns at once. The threads end by themselves within about
// one round; they are joined later (by the next start once they have ended, and by
// close_loopback_capture at exit, which also closes the way to the page first).
#pragma once

#include "audio/audio_engine.h"
#include "audio/audio_records.h"
#include "common/mutex.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pexolan::audio {

class LoopbackCaptureControl {
 public:
  // The capture thread's body (the engine, or a test's).
  using Body = std::function<void(AudioConfig config, RunningFlag running)>;

  LoopbackCaptureControl() = default;
  ~LoopbackCaptureControl();  // clears the flag and joins every thread
  LoopbackCaptureControl(const LoopbackCaptureControl&) = delete;
  LoopbackCaptureControl& operator=(const LoopbackCaptureControl&) = delete;

  // Always true.
  bool start(Body body, std::optional<AudioConfig> config);
  bool stop();
  // Stops, then joins the threads that end within `deadline`; false when some
  // thread was still running then (it is joined when the control goes).
  bool join(std::chrono::milliseconds deadline);
  // Threads started and not yet joined.
  std::size_t threads() const;

 private:
  struct CaptureThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void clear_slot();
  void join_finished();

  mutable Mutex slot_mutex_;
  RunningFlag slot_ GUARDED_BY(slot_mutex_);
  mutable Mutex threads_mutex_;
  std::condition_variable thread_ended_;
  std::vector<CaptureThread> threads_ GUARDED_BY(threads_mutex_);
};

// ACTIVE_LOOPBACK_CAPTURE: the application's one capture control.
LoopbackCaptureControl& active_loopback_capture();

// The body of start_audio_capture: the engine on the given services.
bool start_loopback_capture(const AudioCaptureServices& services, std::optional<AudioConfig> config);
// The body of stop_audio_capture, also used by the window close path, the tray's
// quit entry and the updater: returns at once, always true.
bool stop_loopback_capture();
// At exit, before the shell goes: stops the capture, closes the gate (waiting for an
// emit under way) and joins the capture threads, each within `deadline`.
void close_loopback_capture(AudioEventGate& gate, std::chrono::milliseconds deadline);

}  // namespace pexolan::audio
