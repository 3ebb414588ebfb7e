// A capture session's counters and load state: `CaptureStats` (what its threads
// count), `CaptureFeedback` (requested and effective profile, load level, the page's
// pressure report), the `LoadController` that moves the level, and the metrics record.
#pragma once

#include "common/json.h"
#include "common/mutex.h"
#include "common/result.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pexolan::win {
class MonotonicClock;
}

namespace pexolan::capture {

// Backend codes of `CaptureStats::capture_backend`.
inline constexpr std::uint8_t kBackendNone = 0;
inline constexpr std::uint8_t kBackendWgc = 1;
inline constexpr std::uint8_t kBackendDxgi = 2;
inline constexpr std::uint8_t kBackendGdi = 3;

// The encoder that made a session's frames: nothing yet, NVENC, the JPEG path or the
// Windows hardware (Media Foundation) encoder.
enum class EncoderKind : std::uint8_t { None = 0, Nvenc = 1, Jpeg = 2, MediaFoundation = 3 };
// The label the encoder-change log line shows; None reads as the JPEG path.
std::string_view encoder_label(EncoderKind kind);

// Per-session counters, shared by every thread of the session; written with atomic
// additions (or plain stores where one thread owns the value), read without a lock.
struct CaptureStats {
  explicit CaptureStats(bool capture_mouse) : pointer_requested(capture_mouse), pointer_in_video(capture_mouse) {}

  std::atomic<std::uint8_t> capture_backend{kBackendNone};
  std::atomic<std::uint64_t> nvenc_images{0};
  std::atomic<std::uint64_t> nvenc_us{0};
  std::atomic<std::uint64_t> nvenc_fallbacks{0};
  std::atomic<std::uint64_t> callbacks{0};
  std::atomic<std::uint64_t> gated{0};
  std::atomic<std::uint64_t> images{0};
  std::atomic<std::uint64_t> readback_us{0};
  std::atomic<std::uint64_t> jpeg_us{0};
  std::atomic<std::uint64_t> processing_us{0};
  std::atomic<std::uint64_t> staging_allocations{0};
  std::atomic<std::uint64_t> readback_errors{0};
  std::atomic<std::uint64_t> resize_us{0};
  std::atomic<std::uint64_t> gpu_scaled_images{0};
  std::atomic<std::uint64_t> paced_images{0};
  std::atomic<std::uint64_t> repeat_ticks{0};
  std::atomic<std::uint64_t> refresh_images{0};
  std::atomic<std::uint64_t> queue_drops{0};
  std::atomic<std::uint64_t> missed_deadlines{0};
  std::atomic<std::uint64_t> queue_age_us{0};
  std::atomic<std::uint64_t> max_queue_age_us{0};
  // Not reported by the metrics.
  std::atomic<std::uint64_t> jpeg_errors{0};
  std::atomic<EncoderKind> encoder{EncoderKind::None};
  std::atomic<bool> pointer_requested;
  std::atomic<bool> pointer_in_video;
};

// Raises `target` to `value` when larger (compare-and-swap).
void atomic_raise(std::atomic<std::uint64_t>& target, std::uint64_t value);

// Reasons of the last load level change.
inline constexpr std::uint8_t kReasonNone = 0;
inline constexpr std::uint8_t kReasonNativeProcessing = 1;
inline constexpr std::uint8_t kReasonVideoBridge = 2;
inline constexpr std::uint8_t kReasonRecovering = 3;
std::string_view load_reason_word(std::uint8_t reason);

inline constexpr std::uint8_t kMaxLoadLevel = 5;
// 100, 85, 70, 55, 55, 55 for levels 0..5 (55 above).
std::uint32_t resolution_percent_for_level(std::uint8_t level);
// The requested rate at `level` (×3/4 at 4, /2 at 5), raised to 15 when below 16.
std::uint32_t effective_fps_for_level(std::uint32_t requested_fps, std::uint8_t level);

// The page's last pressure report.
struct LoadReport {
  std::uint32_t pressure_percent = 0;
  std::uint64_t at_ms = 0;  // milliseconds since the session start
};

// The per-session load and profile block, shared by the session's threads.
struct CaptureFeedback {
  CaptureFeedback(std::optional<std::string> token, std::shared_ptr<const win::MonotonicClock> clock,
                  std::uint32_t fps, std::uint32_t width, std::uint32_t height);

  // Whole microseconds / milliseconds elapsed since `session_start` on `clock`.
  std::uint64_t elapsed_us() const;
  std::uint64_t elapsed_ms() const { return elapsed_us() / 1000; }

  const std::optional<std::string> feedback_token;
  const std::shared_ptr<const win::MonotonicClock> clock;
  const std::chrono::steady_clock::time_point session_start;
  Poisonable<std::optional<LoadReport>> load_report;
  std::atomic<std::uint32_t> requested_fps;
  std::atomic<std::uint32_t> requested_width;
  std::atomic<std::uint32_t> requested_height;
  std::atomic<std::uint32_t> effective_fps;
  std::atomic<std::uint32_t> output_width{0};
  std::atomic<std::uint32_t> output_height{0};
  std::atomic<std::uint8_t> load_level{0};
  std::atomic<std::uint8_t> reason{kReasonNone};
  std::atomic<std::uint64_t> adjustments{0};
};

// The feedback token check: passes only for a present, byte-equal token, else
// "Capture feedback belongs to a different session generation".
Result<void> check_feedback_token(const CaptureFeedback& feedback, std::string_view token);

// One per frame path (capture thread), owned by that thread; starts empty.
struct LoadController {
  std::uint64_t window_start_ms = 0;
  std::uint64_t window_processing_us = 0;
  std::uint32_t window_frames = 0;
  std::uint8_t overloaded_streak = 0;
  std::uint8_t relaxed_streak = 0;
  std::uint8_t level = 0;
  std::uint64_t last_change_ms = 0;
};

// The controller a frame path starts with: at the level the session already runs
// at. A capture thread that restarts (desktop switch, lost access, backend fallback)
// then goes on degrading or recovering from there; a controller at level 0 beside a
// degraded session would never recover it.
LoadController load_controller_for(const CaptureFeedback& feedback);

inline constexpr std::uint64_t kLoadWindowMs = 2000;
inline constexpr std::uint64_t kPressureValidMs = 5000;
inline constexpr std::uint64_t kDegradeSpacingMs = 4000;
inline constexpr std::uint64_t kRecoverSpacingMs = 10000;
inline constexpr std::uint32_t kMaxPressurePercent = 200;

// The highest level the controller may reach for a requested rate (3 at 15, 4 for
// 16..21, 5 from 22).
std::uint8_t highest_load_level(std::uint32_t requested_fps);

// Called by a frame path after each frame with the time it spent on it.
void observe_frame_load(LoadController& controller, CaptureFeedback& feedback, std::uint64_t now_ms,
                        std::uint64_t processing_us);

// A snapshot of a session's counters and load state.
struct CaptureLoad {
  std::uint32_t requested_fps = 0;
  std::uint32_t effective_fps = 0;
  std::uint32_t resolution_scale_percent = 100;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint64_t adjustments = 0;
  std::string reason = "none";
};

struct CaptureMetrics {
  std::uint8_t capture_backend = 0;
  std::uint64_t nvenc_images = 0, nvenc_us = 0, nvenc_fallbacks = 0, callbacks = 0, gated = 0, images = 0,
                readback_us = 0, jpeg_us = 0, processing_us = 0, staging_allocations = 0, readback_errors = 0,
                resize_us = 0, gpu_scaled_images = 0;
  CaptureLoad load;
  std::uint64_t paced_images = 0, repeat_ticks = 0, refresh_images = 0, queue_drops = 0, missed_deadlines = 0,
                queue_age_us = 0, max_queue_age_us = 0;
};

CaptureMetrics snapshot_capture_metrics(const CaptureStats& stats, const CaptureFeedback& feedback);
// The record with its snake_case keys in their fixed order.
OrderedJson capture_metrics_json(const CaptureMetrics& metrics);

}  // namespace pexolan::capture
