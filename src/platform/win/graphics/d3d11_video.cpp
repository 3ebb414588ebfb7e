#include "platform/win/graphics/d3d11_video.h"

#include <algorithm>
#include <cmath>

namespace pexolan::win {

namespace {

// Fixed-point (16 fractional bits) coefficients on raw 8-bit R, G, B.
struct Coefficients {
  std::int32_t yr, yg, yb, yc;
  std::int32_t ur, ug, ub;
  std::int32_t vr, vg, vb;
  std::int32_t cc;
};

Coefficients coefficients(const VideoColorSpace& input, const VideoColorSpace& output) {
  const double kr = output.ycbcr_bt709 ? 0.2126 : 0.299;
  const double kb = output.ycbcr_bt709 ? 0.0722 : 0.114;
  const double kg = 1.0 - kr - kb;
  const double rgb_offset = input.rgb_full_range ? 0.0 : 16.0;
  const double rgb_scale = input.rgb_full_range ? 255.0 : 219.0;
  const double y_offset = output.nominal_16_235 ? 16.0 : 0.0;
  const double y_scale = output.nominal_16_235 ? 219.0 : 255.0;
  const double c_scale = output.nominal_16_235 ? 224.0 : 255.0;
  const double one = 65536.0;
  const double ys = y_scale / rgb_scale, cs = c_scale / rgb_scale;
  auto fixed = [&](double v) { return static_cast<std::int32_t>(std::lround(v * one)); };
  Coefficients c{};
  c.yr = fixed(ys * kr);
  c.yg = fixed(ys * kg);
  c.yb = fixed(ys * kb);
  c.yc = fixed(y_offset - ys * rgb_offset + 0.5);
  c.ur = fixed(-cs * kr / (2 * (1 - kb)));
  c.ug = fixed(-cs * kg / (2 * (1 - kb)));
  c.ub = fixed(cs * 0.5);
  c.vr = fixed(cs * 0.5);
  c.vg = fixed(-cs * kg / (2 * (1 - kr)));
  c.vb = fixed(-cs * kb / (2 * (1 - kr)));
  c.cc = fixed(128.5);
  return c;
}

inline std::uint8_t clamp8(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v >> 16, 0, 255)); }

bool rgba_format(DxgiFormat f) { return f == DxgiFormat::R8G8B8A8Unorm || f == DxgiFormat::B8G8R8A8Unorm; }

}  // namespace

void convert_rgba_to_nv12(const std::uint8_t* rgba, std::size_t rgba_pitch, bool bgra, std::uint32_t width,
                          std::uint32_t height, std::uint8_t* y_plane, std::size_t y_pitch, std::uint8_t* uv_plane,
                          std::size_t uv_pitch, const VideoColorSpace& input, const VideoColorSpace& output) {
  const Coefficients c = coefficients(input, output);
  const int ri = bgra ? 2 : 0, bi = bgra ? 0 : 2;
  for (std::uint32_t y = 0; y < height; y += 2) {
    const std::uint8_t* row0 = rgba + y * rgba_pitch;
    const std::uint8_t* row1 = y + 1 < height ? row0 + rgba_pitch : row0;
    std::uint8_t* y0 = y_plane + y * y_pitch;
    std::uint8_t* y1 = y + 1 < height ? y0 + y_pitch : nullptr;
    std::uint8_t* uv = uv_plane + (y / 2) * uv_pitch;
    for (std::uint32_t x = 0; x < width; x += 2) {
      const std::uint8_t* p[4] = {row0 + x * 4, row0 + (x + 1) * 4, row1 + x * 4, row1 + (x + 1) * 4};
      y0[x] = clamp8(c.yr * p[0][ri] + c.yg * p[0][1] + c.yb * p[0][bi] + c.yc);
      y0[x + 1] = clamp8(c.yr * p[1][ri] + c.yg * p[1][1] + c.yb * p[1][bi] + c.yc);
      if (y1) {
        y1[x] = clamp8(c.yr * p[2][ri] + c.yg * p[2][1] + c.yb * p[2][bi] + c.yc);
        y1[x + 1] = clamp8(c.yr * p[3][ri] + c.yg * p[3][1] + c.yb * p[3][bi] + c.yc);
      }
      // Chroma of the block's mean colour (sums of four, hence the shift by 2).
      const std::int32_t r = p[0][ri] + p[1][ri] + p[2][ri] + p[3][ri];
      const std::int32_t g = p[0][1] + p[1][1] + p[2][1] + p[3][1];
      const std::int32_t b = p[0][bi] + p[1][bi] + p[2][bi] + p[3][bi];
      uv[x] = clamp8(((c.ur * r + c.ug * g + c.ub * b) >> 2) + c.cc);
      uv[x + 1] = clamp8(((c.vr * r + c.vg * g + c.vb * b) >> 2) + c.cc);
    }
  }
}

HrResult<std::uint32_t> VideoProcessorEnumerator::check_format(DxgiFormat format) const {
  if (auto hr = device_->take_fault(GpuCall::CheckVideoProcessorFormat)) return hr_error(*hr);
  const AdapterSettings& s = device_->adapter()->settings();
  std::uint32_t bits = 0;
  if (rgba_format(format) && s.video_rgba_input) bits |= kVideoFormatSupportInput;
  if (format == DxgiFormat::Nv12 && s.video_nv12_output) bits |= kVideoFormatSupportOutput;
  return bits;
}

HrResult<std::shared_ptr<VideoProcessorEnumerator>> VideoDevice::create_video_processor_enumerator(
    const VideoContentDesc& desc) {
  if (auto hr = device_->take_fault(GpuCall::CreateVideoProcessorEnumerator)) return hr_error(*hr);
  if (desc.input_width == 0 || desc.input_height == 0 || desc.output_width == 0 || desc.output_height == 0)
    return hr_error(kEInvalidArg);
  return std::make_shared<VideoProcessorEnumerator>(device_, desc);
}

HrResult<std::shared_ptr<VideoProcessor>> VideoDevice::create_video_processor(const VideoProcessorEnumerator& enumerator,
                                                                              std::uint32_t rate_conversion_index) {
  if (auto hr = device_->take_fault(GpuCall::CreateVideoProcessor)) return hr_error(*hr);
  if (rate_conversion_index != 0) return hr_error(kEInvalidArg);
  return std::make_shared<VideoProcessor>(enumerator.content());
}

HrResult<std::shared_ptr<VideoProcessorInputView>> VideoDevice::create_input_view(
    std::shared_ptr<Texture2D> texture, const VideoProcessorEnumerator&) {
  if (auto hr = device_->take_fault(GpuCall::CreateVideoProcessorInputView)) return hr_error(*hr);
  if (!texture || texture->device() != device_ || !rgba_format(texture->desc().format)) return hr_error(kEInvalidArg);
  return std::make_shared<VideoProcessorInputView>(std::move(texture));
}

HrResult<std::shared_ptr<VideoProcessorOutputView>> VideoDevice::create_output_view(
    std::shared_ptr<Texture2D> texture, const VideoProcessorEnumerator&, std::uint32_t mip_slice) {
  if (auto hr = device_->take_fault(GpuCall::CreateVideoProcessorOutputView)) return hr_error(*hr);
  if (!texture || texture->device() != device_ || texture->desc().format != DxgiFormat::Nv12 || mip_slice != 0 ||
      (texture->desc().bind_flags & kBindRenderTarget) == 0)
    return hr_error(kEInvalidArg);
  return std::make_shared<VideoProcessorOutputView>(std::move(texture));
}

HrResult<void> VideoContext::blit(VideoProcessor& processor, const VideoProcessorOutputView& output, std::uint32_t,
                                  std::span<const VideoStream> streams) {
  if (auto hr = device_->take_fault(GpuCall::VideoProcessorBlt)) return hr_error(*hr);
  if (streams.empty() || !streams[0].enable || !streams[0].input) return hr_error(kEInvalidArg);
  const Texture2D& in = *streams[0].input->texture();
  Texture2D& out = *output.texture();
  const std::uint32_t w = processor.content().output_width, h = processor.content().output_height;
  const VideoRect full{0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
  for (const auto& rect : {processor.source_rect, processor.dest_rect, processor.target_rect})
    if (rect && !(*rect == full)) return hr_error(kEInvalidArg);
  if (in.desc().width != w || in.desc().height != h || out.desc().width != w || out.desc().height != h)
    return hr_error(kEInvalidArg);
  std::lock_guard lock(device_->lock());
  std::uint8_t* y_plane = out.bytes().data();
  std::uint8_t* uv_plane = y_plane + static_cast<std::size_t>(out.row_pitch()) * h;
  convert_rgba_to_nv12(in.bytes().data(), in.row_pitch(), in.desc().format == DxgiFormat::B8G8R8A8Unorm, w, h, y_plane,
                       out.row_pitch(), uv_plane, out.row_pitch(), processor.stream_color_space,
                       processor.output_color_space);
  return {};
}

HrResult<std::shared_ptr<VideoDevice>> query_video_device(Device& device) {
  if (auto hr = device.take_fault(GpuCall::QueryVideoDevice)) return hr_error(*hr);
  return std::make_shared<VideoDevice>(device.shared_from_this());
}

HrResult<std::shared_ptr<VideoContext>> query_video_context(DeviceContext& context) {
  if (auto hr = context.device().take_fault(GpuCall::QueryVideoContext)) return hr_error(*hr);
  return std::make_shared<VideoContext>(context.device().shared_from_this());
}

}  // namespace pexolan::win
