// GPU downscaler: shrinks a captured texture with an area-weighted box filter run as
// a pixel shader over one full-screen triangle. Shaders, textures and views are kept
// across frames and rebuilt only when the device, the source size or format, or the
// output size changes.
#pragma once

#include "platform/win/graphics/d3d11.h"

#include <cstdint>
#include <memory>

namespace pexolan::capture {

struct GpuScaler {
  std::shared_ptr<win::Device> device;  // the device the shaders were made on
  std::shared_ptr<win::VertexShader> vertex_shader;
  std::shared_ptr<win::PixelShader> pixel_shader;
  std::shared_ptr<win::Texture2D> source_copy;
  std::shared_ptr<win::ShaderResourceView> source_view;
  std::shared_ptr<win::Texture2D> output;
  std::shared_ptr<win::RenderTargetView> output_view;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  win::DxgiFormat source_format = win::DxgiFormat::Unknown;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
};

// The scaled picture: the scaler's own output texture, valid until the next call.
// Only shrinking (or 1:1) of single-mip, single-slice, single-sample sources.
win::HrResult<std::shared_ptr<win::Texture2D>> downscale_on_gpu(GpuScaler& scaler, win::Device& device,
                                                               win::DeviceContext& context,
                                                               const win::Texture2D& source,
                                                               std::uint32_t output_width,
                                                               std::uint32_t output_height);

// The shader program: its HLSL and the reference kernels of "vs" and "ps".
const win::ShaderSource& box_filter_shader();

}  // namespace pexolan::capture
