// The Media Foundation encoder module is not part of this build yet: after the
// geometry check every attempt fails with the module's absence, and the frame path
// gives hardware encoding up for JPEG.
#include "capture/video_hardware.h"

namespace pexolan::capture {

void WindowsEncoderSlot::reset() {
  made_ = false;
  device_.reset();
  width_ = height_ = frame_rate_ = 0;
}

Result<std::vector<std::uint8_t>> encode_with_windows_hardware(WindowsEncoderSlot& slot, win::Device&,
                                                              win::Texture2D&, std::uint32_t width,
                                                              std::uint32_t height, std::uint32_t frame_rate,
                                                              std::uint32_t bitrate, std::uint64_t, bool,
                                                              std::atomic<std::uint32_t>&) {
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 || width > 8192 || height > 8192 ||
      frame_rate < 15 || frame_rate > 120 || bitrate < 100'000 || bitrate > 50'000'000)
    return fail("Windows hardware encoder geometry, FPS or bitrate is invalid");
  slot.reset();
  return fail("mf_h264_create is not available in this build");
}

}  // namespace pexolan::capture
