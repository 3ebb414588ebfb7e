// A capture backend for native route tests: its "capture thread" codes real H.264
// with x264 and submits it through the session's pacer, as a GPU capture thread
// does. Live, it codes one frame per period and a keyframe whenever the session's
// refresh flag is set or a refresh-now message arrives; scripted, it submits exactly
// the frames a test orders (flags, sequence, size and timestamp as ordered).
#pragma once

#include "capture/screen_sources.h"
#include "h264_source.h"
#include "platform/win/machine/machine.h"
#include "platform/win/desktop/thread_messages.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace pexolan::testing {

class H264CaptureBackend {
 public:
  struct Order {
    bool keyframe = false;
    std::uint32_t sequence = 0;
    std::uint32_t width = 640;
    std::uint32_t height = 360;
    std::optional<std::uint64_t> timestamp_us;  // default: the capture clock's present
    std::size_t filler = 0;  // > 0: a synthetic access unit of one NAL unit this long instead of x264's
  };
  struct Live {
    int width = 640;
    int height = 360;
    int fps = 30;
  };

  // Scripted: frames only when ordered.
  H264CaptureBackend() = default;
  explicit H264CaptureBackend(Live live) : live_(live) {}

  // Stops the capture threads still running (a test that ended early) and waits for them.
  ~H264CaptureBackend() {
    std::vector<capture::SharedFlag> flags;
    {
      std::lock_guard lock(mutex_);
      for (const auto& stop : stops_) stop->store(true);
      flags = finished_;
    }
    for (const auto& flag : flags) {
      for (int i = 0; i < 1000 && !flag->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void order(Order frame) {
    std::lock_guard lock(mutex_);
    orders_.push_back(frame);
    wake_.notify_all();
  }

  // Refresh-now thread messages the capture thread received.
  int refresh_messages() const { return refresh_messages_.load(); }
  // Keyframes coded because the refresh flag was set (live only).
  int refreshed_keyframes() const { return refreshed_keyframes_.load(); }

  capture::CaptureBackends backends() {
    capture::CaptureBackends b;
    b.start_capture_backend = [this](const std::string&, bool, capture::CaptureThreadContext& context)
        -> Result<capture::CaptureBackendHandle> {
      capture::CaptureBackendHandle handle;
      handle.kind = capture::CaptureBackendHandle::Kind::Wgc;
      handle.stop = std::make_shared<std::atomic<bool>>(false);
      handle.desired_pointer = std::make_shared<std::atomic<bool>>(true);
      handle.finished = std::make_shared<std::atomic<bool>>(false);
      handle.generation = context.generation;
      {
        std::lock_guard lock(mutex_);
        finished_.push_back(handle.finished);
        stops_.push_back(handle.stop);
      }
      std::promise<std::uint32_t> id;
      auto id_future = id.get_future();
      handle.join_handle.emplace([this, context, stop = handle.stop, finished = handle.finished,
                                  id = std::move(id)]() mutable {
        (void)win::peek_message(*context.session->machine, win::kPmNoRemove);  // creates the queue
        id.set_value(win::get_current_thread_id());
        run(context, *stop);
        finished->store(true);
      });
      handle.thread_id = id_future.get();
      return handle;
    };
    b.spawn_capture_supervisor = [](capture::CaptureSessionTable&,
                                    capture::CaptureThreadContext) -> std::optional<capture::SessionThread> {
      return std::nullopt;
    };
    b.start_gdi_fallback = [](capture::CaptureSessionTable&, capture::SharedSession,
                              capture::FrameSender) -> std::optional<capture::SessionThread> { return std::nullopt; };
    b.is_border_setting_supported = [](win::Machine&) { return Result<bool>(true); };
    b.is_cursor_setting_supported = [](win::Machine&) { return Result<bool>(true); };
    return b;
  }

 private:
  void run(capture::CaptureThreadContext& context, const std::atomic<bool>& stop) {
    std::map<std::pair<int, int>, std::unique_ptr<H264Source>> encoders;
    auto encoder = [&](int w, int h) -> H264Source& {
      auto& slot = encoders[{w, h}];
      if (!slot) slot = std::make_unique<H264Source>(w, h, live_ ? live_->fps : 30);
      return *slot;
    };
    bool refresh_now = false;
    std::uint32_t live_sequence = 0;
    auto next_live = std::chrono::steady_clock::now();
    while (!stop.load() && context.session->is_running()) {
      while (auto msg = win::peek_message(*context.session->machine, win::kPmRemove)) {
        if (msg->message == capture::kWmCaptureRefreshNow) {
          refresh_messages_.fetch_add(1);
          refresh_now = true;
        }
      }
      std::optional<Order> next;
      {
        std::unique_lock lock(mutex_);
        if (!live_) {
          wake_.wait_for(lock, std::chrono::milliseconds(2), [&] { return !orders_.empty(); });
          if (orders_.empty()) continue;
          next = orders_.front();
          orders_.pop_front();
        }
      }
      if (live_) {
        if (std::chrono::steady_clock::now() < next_live && !refresh_now) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        next_live = std::chrono::steady_clock::now() + std::chrono::microseconds(1'000'000 / live_->fps);
        const bool flagged = context.session->refresh_requested.exchange(false);
        if (flagged) refreshed_keyframes_.fetch_add(1);
        next = Order{flagged || refresh_now || live_sequence == 0, ++live_sequence,
                     static_cast<std::uint32_t>(live_->width), static_cast<std::uint32_t>(live_->height), std::nullopt, 0};
        refresh_now = false;
      }
      std::vector<std::uint8_t> access_unit;
      if (next->filler > 0) {
        access_unit = {0, 0, 0, 1, static_cast<std::uint8_t>(next->keyframe ? 0x65 : 0x41)};
        access_unit.resize(access_unit.size() + next->filler, 0x11);
      } else {
        auto coded = encoder(static_cast<int>(next->width), static_cast<int>(next->height)).next(next->keyframe);
        access_unit = std::move(coded.annex_b);
        if (live_) next->keyframe = coded.keyframe;
      }
      const std::uint64_t stamp = next->timestamp_us.value_or(context.session->feedback->elapsed_us());
      auto frame = std::make_shared<const capture::FrameBytes>(capture::build_video_frame_packet(
          access_unit, next->width, next->height, next->sequence, stamp, next->keyframe));
      context.session->feedback->output_width.store(next->width);
      context.session->feedback->output_height.store(next->height);
      // One frame at a time in the pacer, so that scripted frames all reach the channel.
      for (int i = 0; i < 500 && context.session->pacer->queued_frames().value_or(0) > 0 && context.session->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      (void)capture::submit_session_frame(*context.session, frame, context.session->feedback->elapsed_us(),
                                          context.frame_sender);
    }
  }

  std::optional<Live> live_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Order> orders_;
  std::vector<capture::SharedFlag> finished_;
  std::vector<capture::SharedFlag> stops_;
  std::atomic<int> refresh_messages_{0};
  std::atomic<int> refreshed_keyframes_{0};
};

}  // namespace pexolan::testing
