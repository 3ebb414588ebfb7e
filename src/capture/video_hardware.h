// The frame path's side of the Windows hardware (Media Foundation) H.264 encoder:
// one encoder per hardware encoder record, reused while device, size and frame rate
// stay the same, its output wrapped into video frame packets.
#pragma once

#include "capture/encoder_slot.h"
#include "common/result.h"
#include "platform/win/graphics/d3d11.h"

#include <atomic>
#include <cstdint>
#include <vector>

struct MfH264Encoder;

namespace pexolan::capture {

struct WindowsEncoderDestroy {
  void operator()(MfH264Encoder* e) const;
};

class WindowsEncoderSlot : public EncoderSlot<MfH264Encoder, WindowsEncoderDestroy> {
 private:
  friend Result<std::vector<std::uint8_t>> encode_with_windows_hardware(WindowsEncoderSlot&, win::Device&,
                                                                       win::Texture2D&, std::uint32_t, std::uint32_t,
                                                                       std::uint32_t, std::uint32_t, std::uint64_t,
                                                                       bool, std::atomic<std::uint32_t>&);
};

// One VideoFramePacket of the texture (sequence from `sequence` + 1, the encoder's
// timestamp and keyframe flag), or an error text.
Result<std::vector<std::uint8_t>> encode_with_windows_hardware(WindowsEncoderSlot& slot, win::Device& device,
                                                              win::Texture2D& texture, std::uint32_t width,
                                                              std::uint32_t height, std::uint32_t frame_rate,
                                                              std::uint32_t bitrate, std::uint64_t timestamp_us,
                                                              bool force_keyframe,
                                                              std::atomic<std::uint32_t>& sequence);

}  // namespace pexolan::capture
