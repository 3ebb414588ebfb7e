#include "platform/win/graphics/d3d11.h"

#include "platform/win/graphics/graphics_system.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pexolan::win {

namespace {

std::uint32_t bytes_per_pixel(DxgiFormat format) {
  switch (format) {
    case DxgiFormat::R8G8B8A8Unorm:
    case DxgiFormat::R8G8B8A8Uint:
    case DxgiFormat::B8G8R8A8Unorm: return 4;
    case DxgiFormat::Nv12: return 1;
    default: return 0;
  }
}

std::uint32_t plane_rows(DxgiFormat format, std::uint32_t height) {
  return format == DxgiFormat::Nv12 ? height + (height + 1) / 2 : height;
}

bool stage_matches(std::string_view profile, ShaderStage stage) {
  return stage == ShaderStage::Vertex ? profile.starts_with("vs_") : profile.starts_with("ps_");
}

std::uint8_t to_unorm8(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 1.0f) return 255;
  return static_cast<std::uint8_t>(v * 255.0f + 0.5f);
}

}  // namespace

void store_unorm_pixel(std::uint8_t* p, DxgiFormat format, Float4 colour) {
  if (format == DxgiFormat::B8G8R8A8Unorm) std::swap(colour.x, colour.z);
  p[0] = to_unorm8(colour.x);
  p[1] = to_unorm8(colour.y);
  p[2] = to_unorm8(colour.z);
  p[3] = to_unorm8(colour.w);
}

std::uint32_t tight_row_bytes(DxgiFormat format, std::uint32_t width) { return bytes_per_pixel(format) * width; }

Texture2D::Texture2D(std::shared_ptr<Device> device, TextureDesc desc, std::uint32_t row_pitch)
    : device_(std::move(device)), desc_(desc), row_pitch_(row_pitch),
      data_(std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(row_pitch) *
                                                        plane_rows(desc.format, desc.height))) {}

void Texture2D::detach(bool keep) {
  if (data_.use_count() == 1) return;
  // The spare is free again once the texture that shared it has moved on: a texture
  // drawn into and copied from every frame moves between two storages.
  Storage fresh;
  if (spare_ && spare_.use_count() == 1 && spare_->size() == data_->size()) fresh = std::move(spare_);
  else fresh = std::make_shared<std::vector<std::uint8_t>>(data_->size());
  if (keep) std::memcpy(fresh->data(), data_->data(), data_->size());
  spare_ = std::move(data_);
  data_ = std::move(fresh);
}

std::span<std::uint8_t> Texture2D::bytes_for_rect(std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                                  std::int32_t y1) {
  const bool whole = x0 <= 0 && y0 <= 0 && x1 >= static_cast<std::int64_t>(desc_.width) &&
                     y1 >= static_cast<std::int64_t>(desc_.height) && desc_.format != DxgiFormat::Nv12 &&
                     row_pitch_ == tight_row_bytes(desc_.format, desc_.width);
  return whole ? bytes_for_overwrite() : bytes();
}

std::uint32_t TextureReader::width() const { return texture_ ? texture_->desc().width : 0; }
std::uint32_t TextureReader::height() const { return texture_ ? texture_->desc().height : 0; }

Float4 TextureReader::load(std::int32_t x, std::int32_t y) const {
  if (texture_ == nullptr || x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= width() ||
      static_cast<std::uint32_t>(y) >= height())
    return {};
  const std::uint8_t* p = texture_->bytes().data() + static_cast<std::size_t>(y) * texture_->row_pitch() + x * 4u;
  constexpr float k = 1.0f / 255.0f;
  if (texture_->desc().format == DxgiFormat::B8G8R8A8Unorm) return {p[2] * k, p[1] * k, p[0] * k, p[3] * k};
  return {p[0] * k, p[1] * k, p[2] * k, p[3] * k};
}

std::array<std::uint32_t, 4> TextureReader::load_uint(std::int32_t x, std::int32_t y) const {
  if (texture_ == nullptr || x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= width() ||
      static_cast<std::uint32_t>(y) >= height())
    return {};
  const std::uint8_t* p = texture_->bytes().data() + static_cast<std::size_t>(y) * texture_->row_pitch() + x * 4u;
  return {p[0], p[1], p[2], p[3]};
}

HrResult<std::shared_ptr<ShaderBlob>> d3d_compile(GraphicsMachine& machine, const ShaderSource& source,
                                                  std::string_view entry, std::string_view profile, std::uint32_t,
                                                  std::uint32_t) {
  if (auto hr = machine.faults->take(GpuCall::Compile)) return hr_error(*hr);
  for (const ShaderEntry& candidate : source.entries) {
    if (candidate.name != entry) continue;
    if (!stage_matches(profile, candidate.stage)) break;
    return std::make_shared<ShaderBlob>(candidate);
  }
  return hr_error(kEFail);
}

// --- DeviceContext -------------------------------------------------------------------

std::unique_lock<std::recursive_mutex> DeviceContext::guard() {
  if (!multithread_) return {};
  return std::unique_lock(device_.lock());
}

void DeviceContext::copy_resource(Texture2D& destination, const Texture2D& source) {
  auto lock = guard();
  const TextureDesc& d = destination.desc();
  const TextureDesc& s = source.desc();
  if (&destination == &source || d.width != s.width || d.height != s.height || d.format != s.format ||
      d.mip_levels != s.mip_levels || d.array_size != s.array_size || !(d.sample == s.sample) || destination.mapped_)
    return;
  std::uint32_t row = tight_row_bytes(s.format, s.width);
  std::uint32_t rows = plane_rows(s.format, s.height);
  if (destination.row_pitch_ == source.row_pitch_) {
    destination.data_ = source.data_;
    return;
  }
  destination.detach(true);  // the padding between rows keeps its bytes
  for (std::uint32_t r = 0; r < rows; ++r)
    std::memcpy(destination.data_->data() + static_cast<std::size_t>(r) * destination.row_pitch_,
                source.data_->data() + static_cast<std::size_t>(r) * source.row_pitch_, row);
}

HrResult<MappedSubresource> DeviceContext::map(Texture2D& texture, std::uint32_t subresource, MapType type,
                                               std::uint32_t) {
  auto lock = guard();
  if (auto hr = device_.take_fault(GpuCall::Map)) return hr_error(*hr);
  const TextureDesc& d = texture.desc();
  bool readable = (d.cpu_access_flags & kCpuAccessRead) != 0;
  if (d.usage != Usage::Staging || subresource != 0 || texture.mapped_ || (type != MapType::Write && !readable))
    return hr_error(kEInvalidArg);
  // A read-only mapping may look at shared pixels; one that writes gets its own.
  if (type != MapType::Read) texture.detach(true);
  texture.mapped_ = true;
  MappedSubresource m;
  m.data = texture.data_->data();
  m.row_pitch = texture.row_pitch_;
  m.depth_pitch = static_cast<std::uint32_t>(texture.data_->size());
  return m;
}

void DeviceContext::unmap(Texture2D& texture, std::uint32_t) {
  auto lock = guard();
  texture.mapped_ = false;
}

void DeviceContext::clear_state() {
  auto lock = guard();
  state_ = PipelineState{};
}

void DeviceContext::ps_set_constant_buffers(std::uint32_t start_slot,
                                            std::span<const std::shared_ptr<Buffer>> buffers) {
  auto lock = guard();
  for (std::size_t i = 0; i < buffers.size() && start_slot + i < kConstantBufferSlots; ++i)
    state_.constant_buffers[start_slot + i] = buffers[i];
}

void DeviceContext::update_subresource(Buffer& buffer, std::span<const std::uint8_t> data) {
  auto lock = guard();
  std::memcpy(buffer.bytes_.data(), data.data(), std::min(data.size(), buffer.bytes_.size()));
}

void DeviceContext::ps_set_shader_resources(std::uint32_t start_slot,
                                            std::span<const std::shared_ptr<ShaderResourceView>> views) {
  for (std::size_t i = 0; i < views.size() && start_slot + i < kPixelShaderSlots; ++i)
    state_.resources[start_slot + i] = views[i];
}

void DeviceContext::om_set_render_targets(std::span<const std::shared_ptr<RenderTargetView>> views) {
  state_.target = views.empty() ? nullptr : views[0];
}

void DeviceContext::rs_set_viewports(std::span<const Viewport> viewports) {
  if (viewports.empty()) state_.viewport.reset();
  else state_.viewport = viewports[0];
}

DeviceContext* query_multithread(DeviceContext& context) {
  return context.device().adapter()->settings().offers_multithread ? &context : nullptr;
}

bool DeviceContext::set_multithread_protected(bool on) {
  bool previous = multithread_;
  multithread_ = on;
  return previous;
}

void DeviceContext::draw(std::uint32_t vertex_count, std::uint32_t start_vertex) {
  auto lock = guard();
  ++draws_;
  const PipelineState& s = state_;
  if (s.topology != PrimitiveTopology::TriangleList || !s.vertex || !s.pixel || !s.target || !s.viewport) return;
  Texture2D& target = *s.target->texture();
  const DxgiFormat format = target.desc().format;
  if (format != DxgiFormat::R8G8B8A8Unorm && format != DxgiFormat::B8G8R8A8Unorm) return;

  std::array<TextureReader, kPixelShaderSlots> readers;
  for (std::size_t i = 0; i < kPixelShaderSlots; ++i)
    if (s.resources[i]) readers[i] = TextureReader(s.resources[i]->texture().get());

  const Viewport vp = *s.viewport;
  const std::int32_t x0 = std::max(0, static_cast<std::int32_t>(std::floor(vp.x)));
  const std::int32_t y0 = std::max(0, static_cast<std::int32_t>(std::floor(vp.y)));
  const std::int32_t x1 = std::min<std::int32_t>(static_cast<std::int32_t>(target.desc().width),
                                                  static_cast<std::int32_t>(std::ceil(vp.x + vp.width)));
  const std::int32_t y1 = std::min<std::int32_t>(static_cast<std::int32_t>(target.desc().height),
                                                  static_cast<std::int32_t>(std::ceil(vp.y + vp.height)));

  for (std::uint32_t first = start_vertex; first + 3 <= start_vertex + vertex_count; first += 3) {
    // Vertex stage, then the viewport transform (no perspective: w is taken as is).
    double sx[3], sy[3];
    Float4 out[3];
    for (int v = 0; v < 3; ++v) {
      Float4 position = s.vertex->kernel()(first + v, out[v]);
      double w = position.w == 0.0f ? 1.0 : position.w;
      sx[v] = (position.x / w * 0.5 + 0.5) * vp.width + vp.x;
      sy[v] = (0.5 - position.y / w * 0.5) * vp.height + vp.y;
    }
    double area = (sx[1] - sx[0]) * (sy[2] - sy[0]) - (sx[2] - sx[0]) * (sy[1] - sy[0]);
    if (area == 0.0) continue;
    // Barycentric weights are affine in screen space: w_i(x, y) = a_i x + b_i y + c_i.
    double a[3], b[3], c[3];
    for (int i = 0; i < 3; ++i) {
      int j = (i + 1) % 3, k = (i + 2) % 3;
      a[i] = (sy[j] - sy[k]) / area;
      b[i] = (sx[k] - sx[j]) / area;
      c[i] = (sx[j] * sy[k] - sx[k] * sy[j]) / area;
    }
    auto attribute = [&](auto member, double wx, double wy, double wc) {
      return static_cast<float>(wx * (out[0].*member) + wy * (out[1].*member) + wc * (out[2].*member));
    };
    auto combine = [&](const double (&coef)[3]) {
      return Float4{attribute(&Float4::x, coef[0], coef[1], coef[2]), attribute(&Float4::y, coef[0], coef[1], coef[2]),
                    attribute(&Float4::z, coef[0], coef[1], coef[2]), attribute(&Float4::w, coef[0], coef[1], coef[2])};
    };
    PixelInput pixel;
    if (s.constant_buffers[0]) pixel.constants = s.constant_buffers[0]->bytes();
    pixel.ddx = combine(a);
    pixel.ddy = combine(b);
    const Float4 base = combine(c);
    // One triangle over every pixel centre of the viewport: the shader's direct form.
    auto covers = [&](double px, double py) {
      for (int i = 0; i < 3; ++i)
        if (a[i] * px + b[i] * py + c[i] < -1e-9) return false;
      return true;
    };
    if (direct_kernels_ && s.pixel->rect_kernel() != nullptr && vertex_count == 3 && x0 < x1 && y0 < y1 &&
        covers(x0 + 0.5, y0 + 0.5) && covers(x1 - 0.5, y0 + 0.5) && covers(x0 + 0.5, y1 - 0.5) &&
        covers(x1 - 0.5, y1 - 0.5)) {
      // Every pixel is written: what another texture shares needs no copying first.
      if (x0 == 0 && y0 == 0 && static_cast<std::uint32_t>(x1) == target.desc().width &&
          static_cast<std::uint32_t>(y1) == target.desc().height)
        target.detach(false);
      s.pixel->rect_kernel()(PixelPlane{base, pixel.ddx, pixel.ddy}, readers, pixel.constants, target, x0, y0, x1, y1);
      return;
    }
    for (std::int32_t y = y0; y < y1; ++y) {
      std::uint8_t* row = target.bytes().data() + static_cast<std::size_t>(y) * target.row_pitch_;
      const double py = y + 0.5;
      for (std::int32_t x = x0; x < x1; ++x) {
        const double px = x + 0.5;
        bool inside = true;
        for (int i = 0; i < 3 && inside; ++i) inside = a[i] * px + b[i] * py + c[i] >= -1e-9;
        if (!inside) continue;
        pixel.position = Float4{static_cast<float>(px), static_cast<float>(py), 0.0f, 1.0f};
        const float fx = static_cast<float>(px), fy = static_cast<float>(py);
        pixel.varying = Float4{base.x + pixel.ddx.x * fx + pixel.ddy.x * fy, base.y + pixel.ddx.y * fx + pixel.ddy.y * fy,
                               base.z + pixel.ddx.z * fx + pixel.ddy.z * fy, base.w + pixel.ddx.w * fx + pixel.ddy.w * fy};
        store_unorm_pixel(row + x * 4, format, s.pixel->kernel()(pixel, readers));
      }
    }
  }
}

// --- Device --------------------------------------------------------------------------

Device::Device(std::shared_ptr<GraphicsMachine> machine, std::shared_ptr<Adapter> adapter, FeatureLevel level)
    : machine_(std::move(machine)),
      adapter_(std::move(adapter)), level_(level), context_(std::make_shared<DeviceContext>(*this)) {}

std::optional<HResult> Device::take_fault(GpuCall call) {
  if (auto hr = faults_.take(call)) return hr;
  return adapter_->faults().take(call);
}

HrResult<std::shared_ptr<Texture2D>> Device::create_texture_2d(const TextureDesc& desc,
                                                              std::span<const std::uint8_t> initial) {
  if (auto hr = take_fault(GpuCall::CreateTexture2D)) return hr_error(*hr);
  std::uint32_t bpp = bytes_per_pixel(desc.format);
  if (bpp == 0 || desc.width == 0 || desc.height == 0 || desc.width > 16384 || desc.height > 16384 ||
      desc.mip_levels == 0 || desc.array_size == 0 || desc.sample.count == 0)
    return hr_error(kEInvalidArg);
  if (desc.format == DxgiFormat::Nv12 && (desc.width % 2 != 0 || desc.height % 2 != 0)) return hr_error(kEInvalidArg);
  bool staging = desc.usage == Usage::Staging;
  if (staging && desc.bind_flags != 0) return hr_error(kEInvalidArg);
  if (!staging && (desc.cpu_access_flags & kCpuAccessRead) != 0) return hr_error(kEInvalidArg);
  std::uint32_t tight = tight_row_bytes(desc.format, desc.width);
  std::uint32_t pitch = tight;
  if (staging) {
    std::uint32_t align = std::max<std::uint32_t>(1, adapter_->settings().staging_row_alignment);
    pitch = (tight + align - 1) / align * align;
  }
  auto texture = std::make_shared<Texture2D>(shared_from_this(), desc, pitch);
  if (!initial.empty()) {
    std::uint32_t rows = plane_rows(desc.format, desc.height);
    if (initial.size() < static_cast<std::size_t>(tight) * rows) return hr_error(kEInvalidArg);
    for (std::uint32_t r = 0; r < rows; ++r)
      std::memcpy(texture->bytes().data() + static_cast<std::size_t>(r) * pitch,
                  initial.data() + static_cast<std::size_t>(r) * tight, tight);
  }
  return texture;
}

HrResult<std::shared_ptr<ShaderResourceView>> Device::create_shader_resource_view(std::shared_ptr<Texture2D> texture) {
  if (auto hr = take_fault(GpuCall::CreateShaderResourceView)) return hr_error(*hr);
  if (!texture || texture->device().get() != this || (texture->desc().bind_flags & kBindShaderResource) == 0)
    return hr_error(kEInvalidArg);
  return std::make_shared<ShaderResourceView>(std::move(texture));
}

HrResult<std::shared_ptr<RenderTargetView>> Device::create_render_target_view(std::shared_ptr<Texture2D> texture) {
  if (auto hr = take_fault(GpuCall::CreateRenderTargetView)) return hr_error(*hr);
  if (!texture || texture->device().get() != this || (texture->desc().bind_flags & kBindRenderTarget) == 0)
    return hr_error(kEInvalidArg);
  return std::make_shared<RenderTargetView>(std::move(texture));
}

HrResult<std::shared_ptr<Buffer>> Device::create_buffer(std::uint32_t byte_width, std::uint32_t bind_flags) {
  if (auto hr = take_fault(GpuCall::CreateBuffer)) return hr_error(*hr);
  if (byte_width == 0 || (bind_flags & kBindConstantBuffer) == 0 || byte_width % 16 != 0) return hr_error(kEInvalidArg);
  return std::make_shared<Buffer>(byte_width, bind_flags);
}

HrResult<std::shared_ptr<VertexShader>> Device::create_vertex_shader(const ShaderBlob& code) {
  if (auto hr = take_fault(GpuCall::CreateVertexShader)) return hr_error(*hr);
  if (code.entry().stage != ShaderStage::Vertex || code.entry().vertex == nullptr) return hr_error(kEInvalidArg);
  return std::make_shared<VertexShader>(code.entry().vertex);
}

HrResult<std::shared_ptr<PixelShader>> Device::create_pixel_shader(const ShaderBlob& code) {
  if (auto hr = take_fault(GpuCall::CreatePixelShader)) return hr_error(*hr);
  if (code.entry().stage != ShaderStage::Pixel || code.entry().pixel == nullptr) return hr_error(kEInvalidArg);
  return std::make_shared<PixelShader>(code.entry().pixel, code.entry().pixel_rect);
}

HrResult<CreatedDevice> d3d11_create_device(GraphicsMachine& machine, const std::shared_ptr<Adapter>& adapter,
                                            DriverType driver, std::uint32_t, std::span<const FeatureLevel> levels) {
  if (auto hr = machine.faults->take(GpuCall::CreateDevice)) return hr_error(*hr);
  std::shared_ptr<Adapter> chosen = adapter;
  if (!chosen) {
    bool want_hardware = driver == DriverType::Hardware;
    for (const auto& candidate : machine.adapters)
      if (candidate->settings().hardware == want_hardware) {
        chosen = candidate;
        break;
      }
  }
  if (!chosen) return hr_error(kDxgiErrorUnsupported);
  if (auto hr = chosen->faults().take(GpuCall::CreateDevice)) return hr_error(*hr);
  static constexpr FeatureLevel kDefaultLevels[] = {FeatureLevel::Level11_0, FeatureLevel::Level10_1,
                                                    FeatureLevel::Level10_0, FeatureLevel::Level9_3,
                                                    FeatureLevel::Level9_2, FeatureLevel::Level9_1};
  if (levels.empty()) levels = kDefaultLevels;
  for (FeatureLevel level : levels) {
    if (level > chosen->settings().max_feature_level) continue;
    CreatedDevice created;
    created.device = std::make_shared<Device>(machine.shared_from_this(), chosen, level);
    created.level = level;
    created.context = created.device->immediate_context();
    return created;
  }
  return hr_error(kDxgiErrorUnsupported);
}

}  // namespace pexolan::win
