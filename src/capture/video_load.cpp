// The load controller: 2-second windows of processing time against the frame period,
// together with the page's pressure report, move a session's load level; and the
// metrics record of a session's counters.
#include "capture/video_load.h"

#include "platform/win/machine/clock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace pexolan::capture {

namespace {

// Tests against the remaining room before adding, so an unsigned sum stops at the maximum instead
// of wrapping: an 8-bit 255 plus 1 stays 255.
template <class T>
T saturating_add(T a, T b) {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}

// The controller moves the level and stores what follows from it in the feedback.
void change_level(LoadController& controller, CaptureFeedback& feedback, std::uint8_t level, std::uint8_t reason,
                  std::uint64_t now_ms) {
  controller.level = level;
  feedback.load_level.store(level);
  // This rate also sets the frame period that later windows are judged by: 60 requested at level 5
  // gives 30, so the period grows from 16666 to 33333 microseconds.
  feedback.effective_fps.store(effective_fps_for_level(feedback.requested_fps.load(), level));
  feedback.reason.store(reason);
  feedback.adjustments.fetch_add(1);
  controller.last_change_ms = now_ms;
}

}  // namespace

std::string_view encoder_label(EncoderKind kind) {
  switch (kind) {
    case EncoderKind::Nvenc: return "NVENC/H264";
    case EncoderKind::MediaFoundation: return "MediaFoundation/H264";
    case EncoderKind::None:
    case EncoderKind::Jpeg: break;
  }
  return "libjpeg-turbo/JPEG";
}

void atomic_raise(std::atomic<std::uint64_t>& target, std::uint64_t value) {
  std::uint64_t current = target.load();
  // A failed exchange reloads `current`, so the test runs again on the newest value and the loop
  // ends once another thread has stored something as large.
  while (current < value && !target.compare_exchange_weak(current, value)) {
  }
}

std::string_view load_reason_word(std::uint8_t reason) {
  switch (reason) {
    case kReasonNativeProcessing: return "native_processing";
    case kReasonVideoBridge: return "video_bridge";
    case kReasonRecovering: return "recovering";
    default: return "none";
  }
}

// Levels 1 to 3 shrink the picture; 4 and 5 keep the 55 percent of level 3 and lower the frame
// rate instead.
std::uint32_t resolution_percent_for_level(std::uint8_t level) {
  switch (level) {
    case 0: return 100;
    case 1: return 85;
    case 2: return 70;
    default: return 55;
  }
}

std::uint32_t effective_fps_for_level(std::uint32_t requested_fps, std::uint8_t level) {
  std::uint32_t rate = requested_fps;
  // Widened to 64 bits so that the multiplication by 3 cannot overflow; 60 gives 45.
  if (level == 4) rate = static_cast<std::uint32_t>(static_cast<std::uint64_t>(requested_fps) * 3 / 4);
  if (level >= 5) rate = requested_fps / 2;
  return rate < 16 ? 15 : rate;
}

// `session_start` reads the member `clock`, which works because `clock` is declared before it;
// `clock_in` has been moved from by then.
CaptureFeedback::CaptureFeedback(std::optional<std::string> token, std::shared_ptr<const win::MonotonicClock> clock_in,
                                 std::uint32_t fps, std::uint32_t width, std::uint32_t height)
    : feedback_token(std::move(token)),
      clock(std::move(clock_in)),
      session_start(clock->now()),
      requested_fps(fps),
      requested_width(width),
      requested_height(height),
      effective_fps(fps) {}

std::uint64_t CaptureFeedback::elapsed_us() const {
  const auto now = clock->now();
  // A clock at or before the start yields 0, so the unsigned cast below never sees a negative
  // duration.
  if (now <= session_start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - session_start).count());
}

Result<void> check_feedback_token(const CaptureFeedback& feedback, std::string_view token) {
  // A session without a stored token refuses every report, even one with an empty token.
  if (!feedback.feedback_token || *feedback.feedback_token != token) {
    return fail("Capture feedback belongs to a different session generation");
  }
  return ok();
}

// Allows level 4 or 5 only where it still lowers the rate. At 22, three quarters is 16 and half is
// floored to 15, so 5 is useful; at 21 both come to 15, so it stops at 4; at 15 neither lowers
// anything, so it stops at 3.
std::uint8_t highest_load_level(std::uint32_t requested_fps) {
  const std::uint32_t half = requested_fps / 2 < 16 ? 15 : requested_fps / 2;
  const std::uint32_t three_quarters = static_cast<std::uint32_t>(static_cast<std::uint64_t>(requested_fps) * 3 / 4);
  if (three_quarters > half) return 5;
  const std::uint32_t floored = three_quarters < 16 ? 15 : three_quarters;
  return floored < requested_fps ? 4 : 3;
}

// Only the level is carried over. The window start stays 0, so for a thread that starts late in
// the session the first frame closes a one-frame window, which is thrown away and starts a proper
// one.
LoadController load_controller_for(const CaptureFeedback& feedback) {
  LoadController controller;
  controller.level = std::min(feedback.load_level.load(), kMaxLoadLevel);
  return controller;
}

// Adds the frame to the open window and, once that is old enough, judges it as overloaded, relaxed
// or neither. Runs of like windows then move the level one step. Going down takes two windows and
// 4 seconds since the last change, recovery five windows and 10 seconds, so the level drops
// quickly and returns with care.
void observe_frame_load(LoadController& controller, CaptureFeedback& feedback, std::uint64_t now_ms,
                        std::uint64_t processing_us) {
  controller.window_processing_us = saturating_add(controller.window_processing_us, processing_us);
  controller.window_frames = saturating_add<std::uint32_t>(controller.window_frames, 1);
  const std::uint64_t open_for = now_ms > controller.window_start_ms ? now_ms - controller.window_start_ms : 0;
  // Only an arriving frame can close a window, so with sparse frames it lasts longer than 2
  // seconds.
  if (open_for < kLoadWindowMs) return;

  // The frame was counted above, so the divisor is at least 1.
  const std::uint64_t average = controller.window_processing_us / controller.window_frames;
  const std::uint32_t frames = controller.window_frames;
  controller.window_processing_us = 0;
  controller.window_frames = 0;
  controller.window_start_ms = now_ms;
  // One or two frames are too few to judge by, and such a window breaks both runs.
  if (frames < 3) {
    controller.overloaded_streak = 0;
    controller.relaxed_streak = 0;
    return;
  }

  // At 60 fps the period is 16666 microseconds: an average from 13333 up is overloaded, one up to
  // 7499 can be relaxed. The lower bound of 1 keeps a zero rate from dividing by zero.
  const std::uint64_t period_us = 1'000'000 / std::max<std::uint32_t>(feedback.effective_fps.load(), 1);
  const bool processing_overloaded = average * 100 >= period_us * 80;
  const bool processing_relaxed = frames >= 15 && average * 100 <= period_us * 45;

  // Stays empty when the lock gives no guard, when no report has come, or when the last one is
  // over 5 seconds old; processing time then decides alone.
  std::optional<std::uint32_t> pressure;
  if (auto guard = feedback.load_report.lock()) {
    if (const std::optional<LoadReport>& last = **guard) {
      const std::uint64_t age = now_ms > last->at_ms ? now_ms - last->at_ms : 0;
      if (age <= kPressureValidMs) pressure = last->pressure_percent;
    }
  }

  bool overloaded = false;
  bool relaxed = false;
  std::uint8_t reason = kReasonNativeProcessing;
  if (pressure) {
    // With a fresh report either signal is enough to overload, but relaxing needs both. A pressure
    // of 46 to 79 therefore blocks recovery even when processing is light, and from 80 the bridge
    // is named as the reason even if processing is overloaded too.
    if (processing_overloaded || *pressure >= 80) {
      overloaded = true;
      reason = *pressure >= 80 ? kReasonVideoBridge : kReasonNativeProcessing;
    } else {
      relaxed = processing_relaxed && *pressure < 46;
    }
  } else {
    overloaded = processing_overloaded;
    relaxed = !overloaded && processing_relaxed;
  }

  // A window between the limits clears both runs, so the windows counted below must follow one
  // another.
  if (!overloaded && !relaxed) {
    controller.overloaded_streak = 0;
    controller.relaxed_streak = 0;
    return;
  }
  const std::uint64_t since_change = now_ms > controller.last_change_ms ? now_ms - controller.last_change_ms : 0;
  if (overloaded) {
    controller.relaxed_streak = 0;
    controller.overloaded_streak = saturating_add<std::uint8_t>(controller.overloaded_streak, 1);
    // The returns from here on keep the streak, so once the spacing has passed, the next
    // overloaded window acts at once.
    if (controller.overloaded_streak < 2) return;
    if (controller.level >= highest_load_level(feedback.requested_fps.load())) return;
    if (since_change < kDegradeSpacingMs) return;
    change_level(controller, feedback, controller.level + 1, reason, now_ms);
    controller.overloaded_streak = 0;
    return;
  }
  controller.overloaded_streak = 0;
  controller.relaxed_streak = saturating_add<std::uint8_t>(controller.relaxed_streak, 1);
  // The level 0 test also keeps the unsigned subtraction below from wrapping.
  if (controller.relaxed_streak < 5 || controller.level == 0) return;
  if (since_change < kRecoverSpacingMs) return;
  const std::uint8_t level = controller.level - 1;
  change_level(controller, feedback, level, level == 0 ? kReasonNone : kReasonRecovering, now_ms);
  controller.relaxed_streak = 0;
}

// Each value is loaded on its own while the session's threads may go on writing, so the record is
// not one exact instant: a level change in between can pair the old rate with the new scale.
CaptureMetrics snapshot_capture_metrics(const CaptureStats& stats, const CaptureFeedback& feedback) {
  CaptureMetrics m;
  m.capture_backend = stats.capture_backend.load();
  m.nvenc_images = stats.nvenc_images.load();
  m.nvenc_us = stats.nvenc_us.load();
  m.nvenc_fallbacks = stats.nvenc_fallbacks.load();
  m.callbacks = stats.callbacks.load();
  m.gated = stats.gated.load();
  m.images = stats.images.load();
  m.readback_us = stats.readback_us.load();
  m.jpeg_us = stats.jpeg_us.load();
  m.processing_us = stats.processing_us.load();
  m.staging_allocations = stats.staging_allocations.load();
  m.readback_errors = stats.readback_errors.load();
  m.resize_us = stats.resize_us.load();
  m.gpu_scaled_images = stats.gpu_scaled_images.load();
  m.paced_images = stats.paced_images.load();
  m.repeat_ticks = stats.repeat_ticks.load();
  m.refresh_images = stats.refresh_images.load();
  m.queue_drops = stats.queue_drops.load();
  m.missed_deadlines = stats.missed_deadlines.load();
  m.queue_age_us = stats.queue_age_us.load();
  m.max_queue_age_us = stats.max_queue_age_us.load();
  m.load.requested_fps = feedback.requested_fps.load();
  m.load.effective_fps = feedback.effective_fps.load();
  m.load.resolution_scale_percent = resolution_percent_for_level(feedback.load_level.load());
  m.load.output_width = feedback.output_width.load();
  m.load.output_height = feedback.output_height.load();
  m.load.adjustments = feedback.adjustments.load();
  m.load.reason = std::string(load_reason_word(feedback.reason.load()));
  return m;
}

// Keys come out in the order they are assigned, so moving a line here changes the record's layout.
OrderedJson capture_metrics_json(const CaptureMetrics& m) {
  OrderedJson load = OrderedJson::object();
  load["requested_fps"] = m.load.requested_fps;
  load["effective_fps"] = m.load.effective_fps;
  load["resolution_scale_percent"] = m.load.resolution_scale_percent;
  load["output_width"] = m.load.output_width;
  load["output_height"] = m.load.output_height;
  load["adjustments"] = m.load.adjustments;
  load["reason"] = m.load.reason;
  OrderedJson out = OrderedJson::object();
  out["capture_backend"] = m.capture_backend;
  out["nvenc_images"] = m.nvenc_images;
  out["nvenc_us"] = m.nvenc_us;
  out["nvenc_fallbacks"] = m.nvenc_fallbacks;
  out["callbacks"] = m.callbacks;
  out["gated"] = m.gated;
  out["images"] = m.images;
  out["readback_us"] = m.readback_us;
  out["jpeg_us"] = m.jpeg_us;
  out["processing_us"] = m.processing_us;
  out["staging_allocations"] = m.staging_allocations;
  out["readback_errors"] = m.readback_errors;
  out["resize_us"] = m.resize_us;
  out["gpu_scaled_images"] = m.gpu_scaled_images;
  // `load` is complete by now and is moved in; its place between the counters is part of the key
  // order.
  out["load"] = std::move(load);
  out["paced_images"] = m.paced_images;
  out["repeat_ticks"] = m.repeat_ticks;
  out["refresh_images"] = m.refresh_images;
  out["queue_drops"] = m.queue_drops;
  out["missed_deadlines"] = m.missed_deadlines;
  out["queue_age_us"] = m.queue_age_us;
  out["max_queue_age_us"] = m.max_queue_age_us;
  return out;
}

}  // namespace pexolan::capture
