#include "capture/video_jpeg.h"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <limits>

// TurboJPEG 2.x interface: the instance has no stored parameters, so quality and
// subsampling travel with each compress call; Huffman optimisation is off unless
// asked for; with TJFLAG_NOREALLOC the library writes into the caller's buffer,
// bounded by its own worst case for the frame's subsampling (smaller than the 4:4:4
// buffer made here), and never reallocates it.

namespace pexolan::capture {

namespace {

constexpr std::uint32_t kMaxInt = static_cast<std::uint32_t>(std::numeric_limits<int>::max());

Error turbojpeg_error(void* handle) { return fail(std::string("TurboJPEG error: ") + tjGetErrorStr2(handle)); }

Error overflow(const char* what) { return fail(fmt::format("integer value {} overflowed", what)); }

}  // namespace

void JpegFrameEncoder::HandleDeleter::operator()(void* handle) const { tjDestroy(handle); }

Result<JpegFrameEncoder> create_jpeg_encoder(std::uint8_t quality) {
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) return turbojpeg_error(nullptr);
  JpegFrameEncoder encoder;
  encoder.handle_.reset(handle);
  encoder.sizing_subsampling_ = TJSAMP_444;
  // The 2.x library checks the quality only when compressing; refuse it here, where
  // the 3.x library refuses it.
  if (quality < 1 || quality > 100)
    return fail(fmt::format("TurboJPEG error: JPEG quality {} is outside 1 to 100", quality));
  encoder.quality_ = quality;
  return encoder;
}

Result<std::vector<std::uint8_t>> encode_jpeg_frame(JpegFrameEncoder& encoder, const std::uint8_t* pixels,
                                                   std::uint32_t width, std::uint32_t height, std::size_t pitch) {
  if (width > kMaxInt) return overflow("width");
  if (height > kMaxInt) return overflow("height");
  void* handle = encoder.handle_.get();
  const unsigned long size = tjBufSize(static_cast<int>(width), static_cast<int>(height), encoder.sizing_subsampling_);
  if (size == static_cast<unsigned long>(-1)) return turbojpeg_error(handle);
  if (encoder.buffer_.size() < size) encoder.buffer_.resize(size, 0);
  if (pitch > kMaxInt) return overflow("pitch");
  unsigned char* out = encoder.buffer_.data();
  unsigned long length = encoder.buffer_.size();
  if (tjCompress2(handle, pixels, static_cast<int>(width), static_cast<int>(pitch), static_cast<int>(height), TJPF_RGBA,
                  &out, &length, TJSAMP_420, encoder.quality_, TJFLAG_NOREALLOC) != 0)
    return turbojpeg_error(handle);
  if (out != encoder.buffer_.data() || length > encoder.buffer_.size())
    return fail("TurboJPEG error: the library left the output buffer");
  FrameBytes image = take_frame_buffer(encoder.buffers_);
  image.assign(encoder.buffer_.begin(), encoder.buffer_.begin() + static_cast<std::ptrdiff_t>(length));
  return image;
}

}  // namespace pexolan::capture
