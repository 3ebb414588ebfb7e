/*
 * Shrinks a texture on the GPU with a box filter, where each output pixel is the area-weighted
 * mean of the source texels under it. downscale_on_gpu keeps shaders and textures in the caller's
 * GpuScaler, rebuilds them when the device, sizes or format change, copies the source and draws
 * one triangle. The filter exists as HLSL, as the per-pixel kernel box_pixel, and as box_rect,
 * which works out weights per column and row for a fixed-point filter. All of them have to keep
 * the same footprint arithmetic.
 */
#include "capture/video_gpu_scale.h"

#include "capture/video_box_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>


namespace pexolan::capture {

namespace {

// The screen derivative of uv times the source size is the width of one output pixel in texels:
// 1920 to 960 gives 2. The footprint is cut at the source edges and the sum is divided by the area
// that remains, so border pixels don't darken.
constexpr std::string_view kShaderHlsl = R"hlsl(
Texture2D<float4> source : register(t0);

struct VsOut {
  float4 position : SV_Position;
  float2 uv : TEXCOORD0;
};

VsOut vs(uint id : SV_VertexID) {
  VsOut o;
  o.uv = float2((id << 1) & 2, id & 2);
  o.position = float4(o.uv.x * 2.0 - 1.0, 1.0 - o.uv.y * 2.0, 0.0, 1.0);
  return o;
}

float4 ps(VsOut i) : SV_Target {
  uint w, h;
  source.GetDimensions(w, h);
  float2 size = float2(w, h);
  float2 footprint = float2(abs(ddx(i.uv.x)), abs(ddy(i.uv.y))) * size;
  float2 lo = max(i.uv * size - footprint * 0.5, 0.0);
  float2 hi = min(i.uv * size + footprint * 0.5, size);
  float4 sum = 0.0;
  [loop] for (float y = floor(lo.y); y < ceil(hi.y); y += 1.0) {
    float wy = max(0.0, min(hi.y, y + 1.0) - max(lo.y, y));
    [loop] for (float x = floor(lo.x); x < ceil(hi.x); x += 1.0) {
      float wx = max(0.0, min(hi.x, x + 1.0) - max(lo.x, x));
      sum += source.Load(int3(x, y, 0)) * wx * wy;
    }
  }
  return sum / max((hi.x - lo.x) * (hi.y - lo.y), 0.00001);
}
)hlsl";

// C++ reference of "vs": one triangle covering the target, uv 0..1 across it.
win::Float4 box_vertex(std::uint32_t id, win::Float4& varying) {
  // Ids 0, 1 and 2 give uv (0, 0), (2, 0) and (0, 2) at positions (-1, 1), (3, 1) and (-1, -3).
  // The visible square is the part where uv runs from 0 to 1.
  const float u = static_cast<float>((id << 1) & 2), v = static_cast<float>(id & 2);
  varying = {u, v, 0.0f, 0.0f};
  return {u * 2.0f - 1.0f, 1.0f - v * 2.0f, 0.0f, 1.0f};
}

// C++ reference of "ps": the exact area-weighted mean of the texels under the pixel.
win::Float4 box_pixel(const win::PixelInput& in, std::span<const win::TextureReader, win::kPixelShaderSlots> res) {
  const win::TextureReader& source = res[0];
  const float sw = static_cast<float>(source.width()), sh = static_cast<float>(source.height());
  // For 1920 to 1280 the footprint is 1.5 texels wide: pixel 0 spans 0 to 1.5 with weights 1 and
  // 0.5, pixel 1 spans 1.5 to 3 with weights 0.5 and 1.
  const float fx = std::fabs(in.ddx.x) * sw, fy = std::fabs(in.ddy.y) * sh;
  const float lox = std::max(in.varying.x * sw - fx * 0.5f, 0.0f), loy = std::max(in.varying.y * sh - fy * 0.5f, 0.0f);
  const float hix = std::min(in.varying.x * sw + fx * 0.5f, sw), hiy = std::min(in.varying.y * sh + fy * 0.5f, sh);
  win::Float4 sum;
  for (float y = std::floor(loy); y < std::ceil(hiy); y += 1.0f) {
    // The length of the footprint that falls inside this texel row; it is below 1 for rows that
    // are only partly covered.
    const float wy = std::max(0.0f, std::min(hiy, y + 1.0f) - std::max(loy, y));
    for (float x = std::floor(lox); x < std::ceil(hix); x += 1.0f) {
      const float wx = std::max(0.0f, std::min(hix, x + 1.0f) - std::max(lox, x));
      const win::Float4 t = source.load(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
      const float k = wx * wy;
      sum.x += t.x * k;
      sum.y += t.y * k;
      sum.z += t.z * k;
      sum.w += t.w * k;
    }
  }
  // The lower bound prevents a division by zero when the footprint is empty.
  const float area = std::max((hix - lox) * (hiy - loy), 0.00001f);
  return {sum.x / area, sum.y / area, sum.z / area, sum.w / area};
}

// The texels each output pixel of one axis reads: per pixel the first texel and each
// weight, worked out exactly as box_pixel works them out. The weights of all pixels
// share one buffer, so that a frame's axes cost no allocation per pixel.
class AxisFootprints {
 public:
  // Three weights per pixel is only a starting capacity, and wider footprints make the buffer
  // grow. The extra start is the end mark that runs() adds for a moment.
  explicit AxisFootprints(std::size_t pixels) {
    runs_.reserve(pixels);
    starts_.reserve(pixels + 1);
    weights_.reserve(pixels * 3);
  }

  // The footprint of the pixel whose varying coordinate is `v`.
  void add(float v, float derivative, float size) {
    // Same operations in the same order as in box_pixel, so that float rounding picks the same
    // texels and weights.
    const float extent = std::fabs(derivative) * size;
    const float lo = std::max(v * size - extent * 0.5f, 0.0f);
    const float hi = std::min(v * size + extent * 0.5f, size);
    starts_.push_back(weights_.size());
    for (float t = std::floor(lo); t < std::ceil(hi); t += 1.0f)
      weights_.push_back(std::max(0.0f, std::min(hi, t + 1.0f) - std::max(lo, t)));
    // The weights span stays empty for now, because a later add may move the buffer it would point
    // into.
    runs_.push_back({static_cast<std::int32_t>(std::floor(lo)), {}, hi - lo});
  }

  // The runs, their weights in place; valid while this lives and nothing is added.
  std::span<const BoxRun> runs() {
    // A temporary end mark lets the last pixel find its end like the others: pixel i owns the
    // weights from starts_[i] up to starts_[i + 1]. It is removed again so that the starts match
    // the runs.
    starts_.push_back(weights_.size());
    for (std::size_t i = 0; i < runs_.size(); ++i)
      runs_[i].weights = std::span<const float>(weights_.data() + starts_[i], starts_[i + 1] - starts_[i]);
    starts_.pop_back();
    return runs_;
  }

 private:
  std::vector<BoxRun> runs_;
  std::vector<std::size_t> starts_;
  std::vector<float> weights_;
};

// The reference kernel run pixel by pixel over the rectangle.
void box_rect_per_pixel(const win::PixelPlane& plane, std::span<const win::TextureReader, win::kPixelShaderSlots> res,
                        win::Texture2D& target, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
  const win::DxgiFormat format = target.desc().format;
  const std::uint32_t pitch = target.row_pitch();
  win::PixelInput in;
  in.ddx = plane.ddx;
  in.ddy = plane.ddy;
  for (std::int32_t y = y0; y < y1; ++y)
    for (std::int32_t x = x0; x < x1; ++x) {
      const float fx = static_cast<float>(x + 0.5), fy = static_cast<float>(y + 0.5);
      // Rebuilds the varying at the pixel centre from the plane's base and its two derivatives, as
      // the rasterizer's interpolation would.
      in.varying = {plane.base.x + plane.ddx.x * fx + plane.ddy.x * fy,
                    plane.base.y + plane.ddx.y * fx + plane.ddy.y * fy, 0.0f, 0.0f};
      win::store_unorm_pixel(target.bytes().data() + std::size_t{pitch} * y + x * 4u, format, box_pixel(in, res));
    }
}

bool bgra(const win::Texture2D& t) { return t.desc().format == win::DxgiFormat::B8G8R8A8Unorm; }
// The colour layouts that the fixed-point filter is given; box_rect sends others to the kernel.
bool unorm_colour(const win::Texture2D& t) { return bgra(t) || t.desc().format == win::DxgiFormat::R8G8B8A8Unorm; }

// Direct form of "ps" over a whole-viewport draw. When u follows x alone and v
// follows y alone (the full-screen triangle), each column's and each row's texels
// and weights are worked out once, as box_pixel works them out, and the filter runs
// in fixed point (within one step of the exact mean, as the shader is on hardware).
// Footprints too wide for fixed point take the reference kernel.
void box_rect(const win::PixelPlane& plane, std::span<const win::TextureReader, win::kPixelShaderSlots> res,
              std::span<const std::uint8_t>, win::Texture2D& target, std::int32_t x0, std::int32_t y0, std::int32_t x1,
              std::int32_t y1) {
  const win::Texture2D* source = res[0].texture();
  // Weights per column and per row can only be multiplied together if u is constant down a column
  // and v along a row.
  const bool separable = plane.ddy.x == 0.0f && plane.ddx.y == 0.0f;
  if (source == nullptr || !separable || !unorm_colour(*source) || !unorm_colour(target))
    return box_rect_per_pixel(plane, res, target, x0, y0, x1, y1);
  const float sw = static_cast<float>(source->desc().width), sh = static_cast<float>(source->desc().height);
  AxisFootprints columns(static_cast<std::size_t>(x1 - x0)), rows(static_cast<std::size_t>(y1 - y0));
  for (std::int32_t x = x0; x < x1; ++x) {
    // Any row would do here, as ddy.x is zero by now; y0 stands for all of them.
    const float fx = static_cast<float>(x + 0.5), fy = static_cast<float>(y0 + 0.5);
    columns.add(plane.base.x + plane.ddx.x * fx + plane.ddy.x * fy, plane.ddx.x, sw);
  }
  for (std::int32_t y = y0; y < y1; ++y) {
    const float fx = static_cast<float>(x0 + 0.5), fy = static_cast<float>(y + 0.5);
    rows.add(plane.base.y + plane.ddx.y * fx + plane.ddy.y * fy, plane.ddy.y, sh);
  }
  BoxAxis cx, ry;
  // Nothing has been written to the target yet, so the kernel can still take over the whole
  // rectangle.
  if (!make_box_axis(columns.runs(), static_cast<std::int32_t>(source->desc().width), cx) ||
      !make_box_axis(rows.runs(), static_cast<std::int32_t>(source->desc().height), ry))
    return box_rect_per_pixel(plane, res, target, x0, y0, x1, y1);
  const std::uint32_t pitch = target.row_pitch();
  // The offsets of y0 and x0 are added by hand, as the returned bytes start at the image's first
  // row and not at the rectangle. The last field asks for a red and blue swap when the two channel
  // orders differ.
  const BoxTarget out{target.bytes_for_rect(x0, y0, x1, y1).data() + std::size_t{pitch} * static_cast<std::size_t>(y0) +
                          4 * static_cast<std::size_t>(x0),
                      pitch, bgra(*source) != bgra(target)};
  box_filter_fixed(source->bytes().data(), source->row_pitch(), cx, ry, out);
}

constexpr win::ShaderEntry kEntries[] = {
    {"vs", win::ShaderStage::Vertex, box_vertex, nullptr, nullptr},
    {"ps", win::ShaderStage::Pixel, nullptr, box_pixel, box_rect},
};

// Zero sizes and the Unknown format keep the cache key from matching, so the next call builds new
// textures. Shaders and device stay.
void drop_textures(GpuScaler& s) {
  s.source_copy.reset();
  s.source_view.reset();
  s.output.reset();
  s.output_view.reset();
  s.source_width = s.source_height = s.output_width = s.output_height = 0;
  s.source_format = win::DxgiFormat::Unknown;
}

// Replaces shaders and device together, and only once both shaders exist. The textures go as well,
// since they belong to the device used before.
win::HrResult<void> make_shaders(GpuScaler& s, win::Device& device) {
  auto vs_code = win::d3d_compile(device.graphics(), box_filter_shader(), "vs", "vs_4_0", 0, 0);
  if (!vs_code) return vs_code.error();
  auto ps_code = win::d3d_compile(device.graphics(), box_filter_shader(), "ps", "ps_4_0", 0, 0);
  if (!ps_code) return ps_code.error();
  auto vs = device.create_vertex_shader(**vs_code);
  if (!vs) return vs.error();
  auto ps = device.create_pixel_shader(**ps_code);
  if (!ps) return ps.error();
  s.vertex_shader = *vs;
  s.pixel_shader = *ps;
  s.device = device.shared_from_this();
  drop_textures(s);
  return {};
}

// Releases the old textures before creating new ones, so both sets are not held at once. The
// members are set only after all four objects exist, which means a failure leaves an empty cache.
win::HrResult<void> make_textures(GpuScaler& s, win::Device& device, const win::TextureDesc& src, std::uint32_t ow,
                                  std::uint32_t oh) {
  drop_textures(s);
  win::TextureDesc copy;
  copy.width = src.width;
  copy.height = src.height;
  copy.format = src.format;
  copy.sample = src.sample;
  copy.bind_flags = win::kBindShaderResource;
  auto source_copy = device.create_texture_2d(copy);
  if (!source_copy) return source_copy.error();
  // The output inherits the source's format and differs only in size and binding.
  win::TextureDesc out = copy;
  out.width = ow;
  out.height = oh;
  out.bind_flags = win::kBindRenderTarget;
  auto output = device.create_texture_2d(out);
  if (!output) return output.error();
  auto srv = device.create_shader_resource_view(*source_copy);
  if (!srv) return srv.error();
  auto rtv = device.create_render_target_view(*output);
  if (!rtv) return rtv.error();
  s.source_copy = *source_copy;
  s.output = *output;
  s.source_view = *srv;
  s.output_view = *rtv;
  s.source_width = src.width;
  s.source_height = src.height;
  s.source_format = src.format;
  s.output_width = ow;
  s.output_height = oh;
  return {};
}

}  // namespace

const win::ShaderSource& box_filter_shader() {
  static constexpr win::ShaderSource source{kShaderHlsl, kEntries};
  return source;
}

win::HrResult<std::shared_ptr<win::Texture2D>> downscale_on_gpu(GpuScaler& scaler, win::Device& device,
                                                               win::DeviceContext& context,
                                                               const win::Texture2D& source,
                                                               std::uint32_t output_width,
                                                               std::uint32_t output_height) {
  const win::TextureDesc& src = source.desc();
  // Only shrinking is accepted, though equal sizes pass, with a footprint of one texel. Mip
  // chains, arrays and multisampled sources are refused because the copy made for the shader is a
  // single plain image.
  if (output_width == 0 || output_height == 0 || output_width > src.width || output_height > src.height ||
      src.mip_levels > 1 || src.array_size > 1 || src.sample.count > 1)
    return win::hr_error(win::kEInvalidArg);

  // Shaders work only on the device that created them, so another device forces a rebuild.
  if (!scaler.vertex_shader || !scaler.pixel_shader || !win::same_device(scaler.device.get(), &device)) {
    if (auto made = make_shaders(scaler, device); !made) return made.error();
  }
  const bool reusable = scaler.output && scaler.output_width == output_width && scaler.output_height == output_height &&
                        scaler.source_width == src.width && scaler.source_height == src.height &&
                        scaler.source_format == src.format;
  if (!reusable) {
    if (auto made = make_textures(scaler, device, src, output_width, output_height); !made) {
      drop_textures(scaler);
      return made.error();
    }
  }

  // Wipes whatever the caller had bound, and the state is cleared again after the draw, so the
  // caller has to set its own bindings anew.
  context.clear_state();
  // The shader reads this copy, so the source itself needs no shader-resource binding.
  context.copy_resource(*scaler.source_copy, source);
  context.ia_set_primitive_topology(win::PrimitiveTopology::TriangleList);
  context.vs_set_shader(scaler.vertex_shader);
  context.ps_set_shader(scaler.pixel_shader);
  const std::shared_ptr<win::ShaderResourceView> views[] = {scaler.source_view};
  context.ps_set_shader_resources(0, views);
  const std::shared_ptr<win::RenderTargetView> targets[] = {scaler.output_view};
  context.om_set_render_targets(targets);
  const win::Viewport viewport{0.0f, 0.0f, static_cast<float>(output_width), static_cast<float>(output_height), 0.0f,
                               1.0f};
  context.rs_set_viewports({&viewport, 1});
  context.draw(3, 0);
  context.clear_state();
  // The cached output is returned, and the next call with the same sizes and format draws over it.
  return scaler.output;
}

}  // namespace pexolan::capture
