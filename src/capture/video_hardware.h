// The frame path's side of the Windows hardware (Media Foundation) H.264 encoder:
// one encoder per hardware encoder record, reused while device, size and frame rate
// stay the same, its output wrapped into video frame packets.
#pragma once

#include "common/result.h"
#include "platform/win/graphics/d3d11.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

struct MfH264Encoder;

namespace pexolan::capture {

class WindowsEncoderSlot {
 public:
  WindowsEncoderSlot() = default;
  WindowsEncoderSlot(WindowsEncoderSlot&&) noexcept = default;
  WindowsEncoderSlot& operator=(WindowsEncoderSlot&&) noexcept = default;
  ~WindowsEncoderSlot() = default;

  bool has_encoder() const { return encoder_ != nullptr; }
  const std::shared_ptr<win::Device>& device() const { return device_; }
  // Destroys the encoder and releases its device.
  void reset();

 private:
  friend Result<std::vector<std::uint8_t>> encode_with_windows_hardware(WindowsEncoderSlot&, win::Device&,
                                                                       win::Texture2D&, std::uint32_t, std::uint32_t,
                                                                       std::uint32_t, std::uint32_t, std::uint64_t,
                                                                       bool, std::atomic<std::uint32_t>&);
  struct Destroy {
    void operator()(MfH264Encoder* e) const;
  };
  std::unique_ptr<MfH264Encoder, Destroy> encoder_;
  std::shared_ptr<win::Device> device_;
  std::uint32_t width_ = 0, height_ = 0, frame_rate_ = 0;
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
