/*
 * Converts RGBA or BGRA textures to NV12 on the CPU behind a video-processor style interface. A
 * caller queries the video device and video context from a D3D11 device and its context, makes an
 * enumerator, then a processor and views from it, and passes those to the blit. Each of these
 * calls first asks the device for an injected fault, so a planned failure comes back before the
 * arguments are looked at. Bad arguments give kEInvalidArg.
 */
#include "platform/win/graphics/d3d11_video.h"

#include <algorithm>
#include <cmath>

namespace pexolan::win {

namespace {

bool rgba_format(DxgiFormat f) { return f == DxgiFormat::R8G8B8A8Unorm || f == DxgiFormat::B8G8R8A8Unorm; }

}  // namespace

// An unsupported format is a success with 0 bits, so callers must test the bits as well as the
// result. RGBA and BGRA can only report input and NV12 only output, each if the adapter's settings
// allow it.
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
  // The texture holds its device weakly, so one whose device is gone yields null here and is
  // refused like one from another device.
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
  // Only the first stream is read; further ones are ignored.
  if (streams.empty() || !streams[0].enable || !streams[0].input) return hr_error(kEInvalidArg);
  const Texture2D& in = *streams[0].input->texture();
  Texture2D& out = *output.texture();
  const std::uint32_t w = processor.content().output_width, h = processor.content().output_height;
  const VideoRect full{0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
  // An unset rectangle passes; a set one must cover the whole output, such as {0, 0, 1920, 1080}
  // for 1920x1080. With the size check below, this rules out cropping and scaling.
  for (const auto& rect : {processor.source_rect, processor.dest_rect, processor.target_rect})
    if (rect && !(*rect == full)) return hr_error(kEInvalidArg);
  if (in.desc().width != w || in.desc().height != h || out.desc().width != w || out.desc().height != h)
    return hr_error(kEInvalidArg);
  // Taken whether or not multithread protection is on, so that other threads using this lock
  // cannot touch the pixels during the conversion.
  std::lock_guard lock(device_->lock());
  std::uint8_t* y_plane = out.bytes().data();
  // Chroma follows the luma rows, padding included: a pitch of 2048 and 1080 rows put it at byte
  // 2211840.
  std::uint8_t* uv_plane = y_plane + static_cast<std::size_t>(out.row_pitch()) * h;
  convert_rgba_to_nv12(in.bytes().data(), in.row_pitch(), in.desc().format == DxgiFormat::B8G8R8A8Unorm, w, h, y_plane,
                       out.row_pitch(), uv_plane, out.row_pitch(), processor.stream_color_space,
                       processor.output_color_space);
  return {};
}

HrResult<std::shared_ptr<VideoDevice>> query_video_device(Device& device) {
  if (auto hr = device.take_fault(GpuCall::QueryVideoDevice)) return hr_error(*hr);
  // shared_from_this needs a device already owned by a shared_ptr; otherwise it throws.
  return std::make_shared<VideoDevice>(device.shared_from_this());
}

HrResult<std::shared_ptr<VideoContext>> query_video_context(DeviceContext& context) {
  if (auto hr = context.device().take_fault(GpuCall::QueryVideoContext)) return hr_error(*hr);
  return std::make_shared<VideoContext>(context.device().shared_from_this());
}

}  // namespace pexolan::win
