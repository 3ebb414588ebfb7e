// Direct3D 11 video stand-in: the video device and context of a device, processor
// enumerators with their format support, video processors with the stream and output
// colour spaces, input and output views, and the blit that converts RGBA to NV12 on
// the CPU with the colour space and range the processor was given.
#pragma once

#include "platform/win/graphics/d3d11.h"

#include <cstdint>
#include <memory>
#include <span>

namespace pexolan::win {

inline constexpr std::uint32_t kVideoFormatSupportInput = 0x1;
inline constexpr std::uint32_t kVideoFormatSupportOutput = 0x2;

struct VideoContentDesc {
  bool progressive = true;
  std::uint32_t input_rate_num = 60, input_rate_den = 1;
  std::uint32_t input_width = 0, input_height = 0;
  std::uint32_t output_rate_num = 60, output_rate_den = 1;
  std::uint32_t output_width = 0, output_height = 0;
  bool normal_usage = true;
};

// The colour space of a processor stream or output (the fields the conversion uses).
struct VideoColorSpace {
  bool rgb_full_range = true;  // RGB: 0-255 (true) or 16-235
  bool ycbcr_bt709 = false;    // YCbCr matrix: BT.709 (true) or BT.601
  bool nominal_16_235 = true;  // YCbCr range: 16-235 (true) or 0-255
};

struct VideoRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const VideoRect&) const = default;
};

class VideoProcessorEnumerator {
 public:
  VideoProcessorEnumerator(std::shared_ptr<Device> device, VideoContentDesc desc)
      : device_(std::move(device)), desc_(desc) {}
  const VideoContentDesc& content() const { return desc_; }
  // Input and output support bits of `format`.
  HrResult<std::uint32_t> check_format(DxgiFormat format) const;
  const std::shared_ptr<Device>& device() const { return device_; }

 private:
  std::shared_ptr<Device> device_;
  VideoContentDesc desc_;
};

// Stream 0 and output settings of a processor.
class VideoProcessor {
 public:
  explicit VideoProcessor(VideoContentDesc content) : content_(content) {}
  const VideoContentDesc& content() const { return content_; }

  VideoColorSpace stream_color_space;
  VideoColorSpace output_color_space;
  bool auto_processing = true;
  bool progressive_frames = false;
  std::optional<VideoRect> source_rect;
  std::optional<VideoRect> dest_rect;
  std::optional<VideoRect> target_rect;

 private:
  VideoContentDesc content_;
};

class VideoProcessorInputView {
 public:
  explicit VideoProcessorInputView(std::shared_ptr<Texture2D> texture) : texture_(std::move(texture)) {}
  const std::shared_ptr<Texture2D>& texture() const { return texture_; }

 private:
  std::shared_ptr<Texture2D> texture_;
};

class VideoProcessorOutputView {
 public:
  explicit VideoProcessorOutputView(std::shared_ptr<Texture2D> texture) : texture_(std::move(texture)) {}
  const std::shared_ptr<Texture2D>& texture() const { return texture_; }

 private:
  std::shared_ptr<Texture2D> texture_;
};

class VideoDevice {
 public:
  explicit VideoDevice(std::shared_ptr<Device> device) : device_(std::move(device)) {}
  HrResult<std::shared_ptr<VideoProcessorEnumerator>> create_video_processor_enumerator(const VideoContentDesc& desc);
  HrResult<std::shared_ptr<VideoProcessor>> create_video_processor(const VideoProcessorEnumerator& enumerator,
                                                                   std::uint32_t rate_conversion_index);
  // A 2D view of mip 0, slice 0 of an RGBA texture.
  HrResult<std::shared_ptr<VideoProcessorInputView>> create_input_view(std::shared_ptr<Texture2D> texture,
                                                                       const VideoProcessorEnumerator& enumerator);
  // A 2D view of `mip_slice` of an NV12 render-target texture.
  HrResult<std::shared_ptr<VideoProcessorOutputView>> create_output_view(std::shared_ptr<Texture2D> texture,
                                                                         const VideoProcessorEnumerator& enumerator,
                                                                         std::uint32_t mip_slice);

 private:
  std::shared_ptr<Device> device_;
};

struct VideoStream {
  bool enable = false;
  std::shared_ptr<VideoProcessorInputView> input;
};

class VideoContext {
 public:
  explicit VideoContext(std::shared_ptr<Device> device) : device_(std::move(device)) {}
  // Converts stream 0's input into the output view with the processor's colour
  // spaces. The stand-in converts whole frames: input, output and every rectangle set
  // must have the processor's size.
  HrResult<void> blit(VideoProcessor& processor, const VideoProcessorOutputView& output, std::uint32_t output_frame,
                      std::span<const VideoStream> streams);

 private:
  std::shared_ptr<Device> device_;
};

HrResult<std::shared_ptr<VideoDevice>> query_video_device(Device& device);
HrResult<std::shared_ptr<VideoContext>> query_video_context(DeviceContext& context);

// Which form of the conversion runs: the fastest this CPU has, or the scalar one
// (for tests; both write the same bytes).
enum class Nv12Path { Best, Scalar };

// RGBA (or BGRA with `bgra`) to NV12: luma per pixel, chroma from the mean of each 2x2
// block, with the given matrix and ranges. Width and height must be even.
void convert_rgba_to_nv12(const std::uint8_t* rgba, std::size_t rgba_pitch, bool bgra, std::uint32_t width,
                          std::uint32_t height, std::uint8_t* y_plane, std::size_t y_pitch, std::uint8_t* uv_plane,
                          std::size_t uv_pitch, const VideoColorSpace& input, const VideoColorSpace& output,
                          Nv12Path path = Nv12Path::Best);
// Whether Nv12Path::Best runs a vector form on this CPU.
bool nv12_conversion_vectorised();

}  // namespace pexolan::win
