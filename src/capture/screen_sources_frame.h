// The GPU frame path of a capture thread: pacing gate, output size, GPU scaling,
// the hardware encoders (NVENC, then the Windows hardware encoder) with their
// give-up to JPEG after a GPU readback, still-screen refreshes of the last
// hardware-encoded picture, the newest paced-out frame held until it is due,
// counters and load feedback.
#pragma once

#include "capture/screen_sources.h"
#include "capture/video_gpu_scale.h"
#include "capture/video_hardware.h"
#include "capture/video_jpeg.h"
#include "capture/video_nvenc.h"
#include "capture/video_readback.h"
#include "platform/win/graphics/d3d11.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pexolan::capture {

inline constexpr std::uint8_t kStillRefreshBudget = 8;

struct HardwareEncoders {
  std::optional<NvencSlot> nvenc;  // present while NVENC may be used
  WindowsEncoderSlot windows;
  std::shared_ptr<std::atomic<std::uint32_t>> sequence;
  EncoderKind last_kind = EncoderKind::None;  // None yet, Nvenc or MediaFoundation
  bool windows_allowed = false;
};

struct FrameHandler {
  using TimePoint = std::chrono::steady_clock::time_point;

  SharedSession session;
  FrameSender sender = unconnected_frame_sender();
  TimePoint next_deadline;
  std::chrono::nanoseconds interval{0};
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::optional<HardwareEncoders> encoders;
  GpuScaler scaler;
  bool gpu_scaling_failed = false;
  ReadbackStaging staging;
  std::vector<std::uint8_t> row_buffer;
  std::vector<std::uint8_t> resize_destination;
  std::uint32_t resize_width = 0;
  std::uint32_t resize_height = 0;
  std::optional<JpegFrameEncoder> jpeg;
  // Encoded frames' buffers, shared by the encoders above.
  std::shared_ptr<FramePool> frames = FramePool::make();
  LoadController load;
  std::shared_ptr<win::Texture2D> retained;
  std::uint32_t retained_width = 0;
  std::uint32_t retained_height = 0;
  std::optional<TimePoint> last_hardware_encode;
  // The newest frame the pacing turned away (a GPU copy, reused from frame to frame)
  // with its size, while `holding`: sent once it is due unless a newer frame is taken
  // first, so that the last change before the screen stands still is not lost.
  std::shared_ptr<win::Texture2D> held;
  std::uint32_t held_width = 0;
  std::uint32_t held_height = 0;
  bool holding = false;
  std::uint8_t budget = 0;
  std::uint8_t consecutive_timeouts = 0;
  std::uint8_t consecutive_readback_failures = 0;

  TimePoint now() const;
  std::uint64_t elapsed_us() const;
};

// The encoders the session wishes for, numbering packets from its packet sequence.
HardwareEncoders make_hardware_encoders(const SharedSession& session, const std::shared_ptr<FramePool>& frames);
void drop_hardware_encoders(std::optional<HardwareEncoders>& encoders);
void drop_windows_encoder(HardwareEncoders& encoders);

Result<FrameHandler> create_frame_handler(const CaptureThreadContext& context, std::uint32_t frame_rate,
                                          std::uint8_t jpeg_quality);
Result<void> handle_captured_frame(FrameHandler& handler, win::Device& device, win::DeviceContext& context,
                                   win::Texture2D& texture, std::uint32_t width, std::uint32_t height);
// Takes the held frame as a new frame once the pacing lets it through; true while a
// frame is still held (the backend calls again later), an error as a frame's.
Result<bool> send_held_frame(FrameHandler& handler, win::Device& device, win::DeviceContext& context);
// True while the still-refresh timer should stay armed.
bool refresh_still_frame(FrameHandler& handler, win::Device& device);
Result<FrameBytes> encode_with_hardware(HardwareEncoders& encoders, win::Device& device, win::Texture2D& texture,
                                        std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate,
                                        std::uint32_t bitrate, std::uint64_t timestamp_us, bool force_keyframe);

// The size a frame of (w, h) is aimed at: the requested size fit, then the load level.
void frame_output_size(std::uint32_t w, std::uint32_t h, std::uint32_t requested_w, std::uint32_t requested_h,
                       std::uint8_t level, std::uint32_t& out_w, std::uint32_t& out_h);
// The GPU scaler's target for a frame larger than its output size.
void gpu_scale_target(std::uint32_t w, std::uint32_t h, std::uint32_t out_w, std::uint32_t out_h, bool even,
                      std::uint32_t& target_w, std::uint32_t& target_h);

bool is_power_of_two(std::uint64_t n);

}  // namespace pexolan::capture
