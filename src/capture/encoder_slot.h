// What the frame path's two hardware encoder slots share: one native encoder, the
// device it was made on and the size and frame rate it was made for. The encoder is
// reused while all of them stay the same and remade otherwise.
#pragma once

#include "capture/video_frame_pool.h"
#include "platform/win/graphics/d3d11.h"

#include <cstdint>
#include <memory>

namespace pexolan::capture {

// `Destroy` is a deleter type whose call operator is defined beside the native
// module's header, so the module's declarations stay out of this header.
template <typename Encoder, typename Destroy>
class EncoderSlot {
 public:
  EncoderSlot() = default;
  EncoderSlot(EncoderSlot&&) noexcept = default;
  EncoderSlot& operator=(EncoderSlot&&) noexcept = default;
  ~EncoderSlot() = default;

  bool has_encoder() const { return encoder_ != nullptr; }
  // Where the slot's packets take their buffers (none: a new one per packet).
  void use_buffers(std::shared_ptr<FramePool> pool) { buffers_ = std::move(pool); }
  const std::shared_ptr<win::Device>& device() const { return device_; }

  // Destroys the encoder and releases its device.
  void reset() {
    encoder_.reset();
    device_.reset();
    width_ = height_ = frame_rate_ = 0;
  }

 protected:
  Encoder* encoder() const { return encoder_.get(); }
  FrameBytes take_buffer() const { return take_frame_buffer(buffers_); }

  // True while the encoder made last can encode frames of this device and geometry.
  bool fits(win::Device& device, std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate) const {
    return encoder_ && win::same_device(device_.get(), &device) && width_ == width && height_ == height &&
           frame_rate_ == frame_rate;
  }

  void adopt(Encoder* made, win::Device& device, std::uint32_t width, std::uint32_t height,
             std::uint32_t frame_rate) {
    encoder_.reset(made);
    device_ = device.shared_from_this();
    width_ = width;
    height_ = height;
    frame_rate_ = frame_rate;
  }

 private:
  std::unique_ptr<Encoder, Destroy> encoder_;
  std::shared_ptr<win::Device> device_;
  std::uint32_t width_ = 0, height_ = 0, frame_rate_ = 0;
  std::shared_ptr<FramePool> buffers_;
};

}  // namespace pexolan::capture
