// The frame path's side of the NVENC encoder module: one encoder per hardware
// encoder record, reused while device, size and frame rate stay the same, its output
// wrapped into video frame packets.
#pragma once

#include "capture/encoder_slot.h"
#include "common/result.h"
#include "platform/win/graphics/d3d11.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct NvencEncoder;

namespace pexolan::capture {

struct NvencDestroy {
  void operator()(NvencEncoder* e) const;
};

// The NVENC slot of a hardware encoder record; unlike the Windows encoder, NVENC
// takes a new bitrate without being remade, and numbers its packets itself.
class NvencSlot : public EncoderSlot<NvencEncoder, NvencDestroy> {
 public:
  explicit NvencSlot(std::shared_ptr<std::atomic<std::uint32_t>> sequence) : sequence_(std::move(sequence)) {}

  std::uint32_t bitrate() const { return bitrate_; }
  void reset() {
    EncoderSlot::reset();
    bitrate_ = 0;
  }

 private:
  friend Result<std::vector<std::uint8_t>> encode_with_nvenc(NvencSlot&, win::Device&, win::Texture2D&, std::uint32_t,
                                                            std::uint32_t, std::uint32_t, std::uint32_t,
                                                            std::uint64_t, bool);
  std::uint32_t bitrate_ = 0;
  std::shared_ptr<std::atomic<std::uint32_t>> sequence_;
};

// One VideoFramePacket of the texture, or the module's error text.
Result<std::vector<std::uint8_t>> encode_with_nvenc(NvencSlot& slot, win::Device& device, win::Texture2D& texture,
                                                   std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate,
                                                   std::uint32_t bitrate, std::uint64_t timestamp_us,
                                                   bool force_keyframe);

// The text a native module wrote into its 256-byte buffer: up to the first NUL, as
// UTF-8 with invalid bytes replaced.
std::string native_error_text(const char* buffer, std::size_t size);

}  // namespace pexolan::capture
