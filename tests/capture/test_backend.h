// A capture backend for tests: its "capture thread" submits H.264 packets through
// the session's pacer until stopped and records the thread messages it receives.
#pragma once

#include "capture/screen_sources.h"
#include "platform/win/machine/machine.h"
#include "platform/win/desktop/thread_messages.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pexolan::capture {

// A capture thread stand-in: submits a packet every few milliseconds until stopped,
// owns a thread-message queue and records the messages it gets.
struct TestBackend {
  // Incremented before the failure check, so a start refused through `fail` is counted too.
  std::atomic<int> starts{0};
  std::atomic<int> supervisors{0};
  std::atomic<int> gdi_starts{0};
  std::atomic<bool> fail{false};
  std::string fail_text = "WGC start failed for the test";
  std::mutex mutex;
  std::vector<std::uint32_t> messages;
  // The same shared flags the returned handles hold: storing true in one ends that thread's loop.
  std::vector<SharedFlag> stop_flags;
  std::vector<SharedFlag> finished_flags;
  // Called before the failure check and before the thread exists, so it also runs for a start that
  // then fails.
  std::function<void()> before_return;  // runs inside start_capture_backend

  // The capture threads use this object: wait (bounded) until every one has ended.
  ~TestBackend() {
    // The flags are copied so that the wait runs without the mutex. A capture thread takes the
    // same mutex to record a message and could not reach its end while the destructor held it.
    std::vector<SharedFlag> flags;
    {
      std::lock_guard lock(mutex);
      flags = finished_flags;
    }
    for (const auto& flag : flags) {
      // At least two seconds per flag (1000 sleeps of 2 ms), then it gives up. Nothing here asks a
      // thread to stop, so the sessions must be stopped first.
      for (int i = 0; i < 1000 && !flag->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // The callbacks keep `this`, so the object must outlive every table that was given them.
  CaptureBackends backends() {
    CaptureBackends b;
    b.start_capture_backend = [this](const std::string&, bool, CaptureThreadContext& context)
        -> Result<CaptureBackendHandle> {
      ++starts;
      if (before_return) before_return();
      // The namespace is spelled out because the member `fail` hides the function. Returning here
      // leaves no flags behind for the destructor to wait on.
      if (fail) return pexolan::fail(fail_text);
      CaptureBackendHandle handle;
      handle.kind = CaptureBackendHandle::Kind::Wgc;
      handle.stop = std::make_shared<std::atomic<bool>>(false);
      handle.desired_pointer = std::make_shared<std::atomic<bool>>(true);
      handle.finished = std::make_shared<std::atomic<bool>>(false);
      handle.generation = context.generation;
      {
        // Registered before the thread starts, so the destructor knows of every thread that can
        // run.
        std::lock_guard lock(mutex);
        stop_flags.push_back(handle.stop);
        finished_flags.push_back(handle.finished);
      }
      std::promise<std::uint32_t> id;
      auto id_future = id.get_future();
      // The context is copied because the parameter is only a reference and the thread outlives
      // this call.
      handle.join_handle.emplace([this, context, stop = handle.stop, finished = handle.finished,
                                  id = std::move(id)]() mutable {
        win::Machine& machine = *context.session->machine;
        (void)win::peek_message(machine, win::kPmNoRemove);  // creates the queue
        // Set only after the peek, so whoever gets the id can already post to the queue.
        id.set_value(win::get_current_thread_id());
        std::uint32_t sequence = 0;
        while (!stop->load() && context.session->is_running()) {
          while (auto msg = win::peek_message(machine, win::kPmRemove)) {
            std::lock_guard lock(mutex);
            messages.push_back(msg->message);
          }
          const FrameBytes payload = {0, 0, 0, 1, 0x65};
          // A refused submission is ignored; the next round builds a new packet with the next
          // number, starting from 1.
          auto frame = std::make_shared<const FrameBytes>(
              build_video_frame_packet(payload, 64, 64, ++sequence, context.session->feedback->elapsed_us(), true));
          (void)submit_encoded_frame(*context.session->pacer, frame, context.session->feedback->elapsed_us(), false,
                                     *context.session->running_flag(), context.frame_sender,
                                     *context.session->stats);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Must stay the last step: once it is set, the destructor may let this object go.
        finished->store(true);
      });
      // Blocks until the new thread has its queue and has reported its id.
      handle.thread_id = id_future.get();
      return handle;
    };
    b.spawn_capture_supervisor = [this](CaptureSessionTable&, CaptureThreadContext) -> std::optional<SessionThread> {
      ++supervisors;
      return std::nullopt;
    };
    b.start_gdi_fallback = [this](CaptureSessionTable&, SharedSession, FrameSender) -> std::optional<SessionThread> {
      ++gdi_starts;
      return std::nullopt;
    };
    b.is_border_setting_supported = [](win::Machine&) { return Result<bool>(true); };
    b.is_cursor_setting_supported = [](win::Machine&) { return Result<bool>(true); };
    return b;
  }

  // Returns a copy, so a test can inspect it while the thread goes on appending.
  std::vector<std::uint32_t> received() {
    std::lock_guard lock(mutex);
    return messages;
  }
};

}  // namespace pexolan::capture
