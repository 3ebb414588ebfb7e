// The frame path's side of the NVENC encoder module: one encoder per hardware
// encoder record, reused while device, size and frame rate stay the same, its output
// wrapped into video frame packets.
#pragma once

#include "common/result.h"
#include "platform/win/graphics/d3d11.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct NvencEncoder;

namespace pexolan::capture {

// The NVENC slot of a hardware encoder record.
class NvencSlot {
 public:
  explicit NvencSlot(std::shared_ptr<std::atomic<std::uint32_t>> sequence) : sequence_(std::move(sequence)) {}
  NvencSlot(NvencSlot&&) noexcept = default;
  NvencSlot& operator=(NvencSlot&&) noexcept = default;
  ~NvencSlot() = default;

  bool has_encoder() const { return encoder_ != nullptr; }
  const std::shared_ptr<win::Device>& device() const { return device_; }
  std::uint32_t bitrate() const { return bitrate_; }
  // Destroys the encoder and releases its device.
  void reset();

 private:
  friend Result<std::vector<std::uint8_t>> encode_with_nvenc(NvencSlot&, win::Device&, win::Texture2D&, std::uint32_t,
                                                            std::uint32_t, std::uint32_t, std::uint32_t,
                                                            std::uint64_t, bool);
  struct Destroy {
    void operator()(NvencEncoder* e) const;
  };
  std::unique_ptr<NvencEncoder, Destroy> encoder_;
  std::shared_ptr<win::Device> device_;
  std::uint32_t width_ = 0, height_ = 0, frame_rate_ = 0, bitrate_ = 0;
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
