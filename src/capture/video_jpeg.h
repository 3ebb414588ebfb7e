// JPEG frame encoder: RGBA frames to baseline 4:2:0 JPEG images with TurboJPEG,
// into an output buffer sized once for the worst case and reused for every frame.
#pragma once

#include "capture/video_frame_pool.h"
#include "common/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pexolan::capture {

class JpegFrameEncoder {
 public:
  JpegFrameEncoder(JpegFrameEncoder&&) noexcept = default;
  JpegFrameEncoder& operator=(JpegFrameEncoder&&) noexcept = default;
  ~JpegFrameEncoder() = default;

  std::uint8_t quality() const { return quality_; }
  // The output buffer's size: the largest worst case seen so far.
  std::size_t buffer_size() const { return buffer_.size(); }
  // Where encoded images take their buffers (none: a new one per image).
  void use_buffers(std::shared_ptr<FramePool> pool) { buffers_ = std::move(pool); }

 private:
  struct HandleDeleter {
    void operator()(void* handle) const;
  };
  JpegFrameEncoder() = default;
  friend Result<JpegFrameEncoder> create_jpeg_encoder(std::uint8_t quality);
  friend Result<std::vector<std::uint8_t>> encode_jpeg_frame(JpegFrameEncoder& encoder, const std::uint8_t* pixels,
                                                            std::uint32_t width, std::uint32_t height,
                                                            std::size_t pitch);
  std::unique_ptr<void, HandleDeleter> handle_;
  int sizing_subsampling_ = 0;  // sizes the buffer only (4:4:4); frames are 4:2:0
  std::uint8_t quality_ = 95;
  std::vector<std::uint8_t> buffer_;
  std::shared_ptr<FramePool> buffers_;
};

// Quality 1 to 100 (the sessions pass 50 to 98).
Result<JpegFrameEncoder> create_jpeg_encoder(std::uint8_t quality);

// `pixels`: RGBA rows `pitch` bytes apart (alpha is ignored). Returns one JPEG image.
Result<std::vector<std::uint8_t>> encode_jpeg_frame(JpegFrameEncoder& encoder, const std::uint8_t* pixels,
                                                   std::uint32_t width, std::uint32_t height, std::size_t pitch);

}  // namespace pexolan::capture
