// Direct3D 11 stand-in computing on the CPU: devices with an identity (two handles
// are the same device when they are the same object), their immediate context,
// 2D textures with their full description, copies, shader-resource and render-target
// views, map/unmap of staging textures (rows padded to the adapter's alignment), and
// draws that run the bound shaders' C++ reference kernels over the render target.
//
// There is no HLSL compiler here. A shader source carries, beside its HLSL text, the
// reference kernel of each entry point; d3d_compile checks entry point and profile
// and returns byte code naming the kernel, which the device turns into a shader.
//
// The device-less calls (device creation, shader compiling) take the graphics
// machine they run on; a device keeps a reference to its machine, so code handed
// only a device reaches the machine's driver libraries and media runtime.
#pragma once

#include "platform/win/graphics/dxgi.h"
#include "platform/win/graphics/hresult.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::win {

struct GraphicsMachine;

enum class Usage : std::uint32_t { Default = 0, Immutable = 1, Dynamic = 2, Staging = 3 };

inline constexpr std::uint32_t kBindConstantBuffer = 0x4;
inline constexpr std::uint32_t kBindShaderResource = 0x8;
inline constexpr std::uint32_t kBindRenderTarget = 0x20;
inline constexpr std::uint32_t kCpuAccessWrite = 0x10000;
inline constexpr std::uint32_t kCpuAccessRead = 0x20000;
inline constexpr std::uint32_t kCreateDeviceBgraSupport = 0x20;

enum class DriverType : std::uint32_t { Unknown = 0, Hardware = 1, Reference = 2, Null = 3, Software = 4, Warp = 5 };
enum class MapType : std::uint32_t { Read = 1, Write = 2, ReadWrite = 3 };
enum class PrimitiveTopology : std::uint32_t { Undefined = 0, TriangleList = 4 };

struct SampleDesc {
  std::uint32_t count = 1;
  std::uint32_t quality = 0;
  bool operator==(const SampleDesc&) const = default;
};

struct TextureDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mip_levels = 1;
  std::uint32_t array_size = 1;
  DxgiFormat format = DxgiFormat::R8G8B8A8Unorm;
  SampleDesc sample;
  Usage usage = Usage::Default;
  std::uint32_t bind_flags = 0;
  std::uint32_t cpu_access_flags = 0;
  std::uint32_t misc_flags = 0;
  bool operator==(const TextureDesc&) const = default;
};

// Bytes a row of `width` pixels of `format` takes, tightly packed (NV12: the luma row).
std::uint32_t tight_row_bytes(DxgiFormat format, std::uint32_t width);

class Device;

// A 2D texture. Only the first subresource (mip 0, slice 0) holds pixels; the
// description keeps every value it was made with.
class Texture2D {
 public:
  Texture2D(std::shared_ptr<Device> device, TextureDesc desc, std::uint32_t row_pitch);
  const TextureDesc& desc() const { return desc_; }
  // The device the texture was made on; null once that device is gone.
  std::shared_ptr<Device> device() const { return device_.lock(); }
  std::uint32_t row_pitch() const { return row_pitch_; }
  // The pixels of subresource 0, rows row_pitch() apart (NV12: the luma rows, then
  // the interleaved chroma rows). A copy between textures of the same layout shares
  // the pixel storage until either side is written, as a GPU copy costs the CPU
  // nothing: the writable view first takes a storage of this texture's own. Read
  // through a const texture to avoid that.
  std::span<std::uint8_t> bytes() {
    detach(true);
    return *data_;
  }
  std::span<const std::uint8_t> bytes() const { return *data_; }
  // The writable view for a caller that writes every byte: shared pixels are not
  // copied first.
  std::span<std::uint8_t> bytes_for_overwrite() {
    detach(false);
    return *data_;
  }
  // The writable view for a draw that writes every pixel of [x0, x1) x [y0, y1):
  // shared pixels are copied first only when some byte outside that rectangle (rows'
  // padding included) must keep them.
  std::span<std::uint8_t> bytes_for_rect(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1);
  bool mapped() const { return mapped_; }
  // Whether this texture's pixels are still shared with another texture, for tests.
  bool shares_storage_with(const Texture2D& other) const { return data_ == other.data_; }

 private:
  friend class DeviceContext;
  using Storage = std::shared_ptr<std::vector<std::uint8_t>>;
  // Gives the texture a storage of its own; `keep` copies the shared pixels into it
  // (not needed when every byte is about to be overwritten).
  void detach(bool keep);
  std::weak_ptr<Device> device_;
  TextureDesc desc_;
  std::uint32_t row_pitch_;
  Storage data_;
  // The storage this texture last gave up when it detached: still shared with the
  // texture that took a copy of it, or free for the next detach.
  Storage spare_;
  bool mapped_ = false;
};

class ShaderResourceView {
 public:
  explicit ShaderResourceView(std::shared_ptr<Texture2D> texture) : texture_(std::move(texture)) {}
  const std::shared_ptr<Texture2D>& texture() const { return texture_; }

 private:
  std::shared_ptr<Texture2D> texture_;
};

class RenderTargetView {
 public:
  explicit RenderTargetView(std::shared_ptr<Texture2D> texture) : texture_(std::move(texture)) {}
  const std::shared_ptr<Texture2D>& texture() const { return texture_; }

 private:
  std::shared_ptr<Texture2D> texture_;
};

// Shader stage values the reference kernels compute with.
struct Float4 {
  float x = 0, y = 0, z = 0, w = 0;
};

// Read access to a bound shader resource, as Texture2D<float4>.Load does.
class TextureReader {
 public:
  explicit TextureReader(const Texture2D* texture = nullptr) : texture_(texture) {}
  std::uint32_t width() const;
  std::uint32_t height() const;
  // Texel (x, y) of mip 0 as normalised floats; outside the texture: zero.
  Float4 load(std::int32_t x, std::int32_t y) const;
  // Texel (x, y) as the four 8-bit integers of an R8G8B8A8_UINT texture
  // (Texture2D<uint4>.Load); outside the texture: zero.
  std::array<std::uint32_t, 4> load_uint(std::int32_t x, std::int32_t y) const;
  // The bound texture (null when the slot is empty), for direct kernels.
  const Texture2D* texture() const { return texture_; }

 private:
  const Texture2D* texture_;
};

inline constexpr std::size_t kPixelShaderSlots = 8;

// One pixel as the pixel stage sees it: its position (centre, in render-target
// pixels), the interpolated vertex output and that output's screen-space
// derivatives (ddx, ddy).
struct PixelInput {
  Float4 position;
  Float4 varying;
  Float4 ddx;
  Float4 ddy;
  // The bytes of the constant buffer bound to pixel-shader slot 0 (register b0).
  std::span<const std::uint8_t> constants;
};

// Vertex stage: from the vertex id, the clip-space position; writes its one output.
using VertexKernel = Float4 (*)(std::uint32_t vertex_id, Float4& varying);
// Pixel stage: the colour of one pixel.
using PixelKernel = Float4 (*)(const PixelInput& pixel, std::span<const TextureReader, kPixelShaderSlots> resources);

// The interpolation plane of the varying over a draw: at pixel centre (px, py) the
// pixel stage sees base + ddx * px + ddy * py.
struct PixelPlane {
  Float4 base, ddx, ddy;
};
// Optional direct form of a pixel kernel, for a draw whose one triangle covers the
// whole viewport: writes every pixel of the rectangle [x0, x1) x [y0, y1) of the
// target as the pixel kernel would (with the same constant buffer bytes), without
// rasterising pixel by pixel.
using PixelRectKernel = void (*)(const PixelPlane& plane, std::span<const TextureReader, kPixelShaderSlots> resources,
                                 std::span<const std::uint8_t> constants, Texture2D& target, std::int32_t x0,
                                 std::int32_t y0, std::int32_t x1, std::int32_t y1);

// Writes one pixel of an RGBA or BGRA target from normalised floats, as the output
// merger does.
void store_unorm_pixel(std::uint8_t* p, DxgiFormat format, Float4 colour);

enum class ShaderStage { Vertex, Pixel };

struct ShaderEntry {
  std::string_view name;
  ShaderStage stage;
  VertexKernel vertex = nullptr;
  PixelKernel pixel = nullptr;
  PixelRectKernel pixel_rect = nullptr;
};

// One shader source: its HLSL text and the reference kernels of its entry points.
struct ShaderSource {
  std::string_view hlsl;
  std::span<const ShaderEntry> entries;
};

// Compiled byte code.
class ShaderBlob {
 public:
  explicit ShaderBlob(ShaderEntry entry) : entry_(entry) {}
  const ShaderEntry& entry() const { return entry_; }

 private:
  ShaderEntry entry_;
};

// D3DCompile: the entry point must exist and the profile ("vs_4_0", "ps_4_0", ...)
// must name its stage; else E_FAIL (the compiler's error).
HrResult<std::shared_ptr<ShaderBlob>> d3d_compile(GraphicsMachine& machine, const ShaderSource& source,
                                                  std::string_view entry,
                                                  std::string_view profile, std::uint32_t flags1, std::uint32_t flags2);

class VertexShader {
 public:
  explicit VertexShader(VertexKernel kernel) : kernel_(kernel) {}
  VertexKernel kernel() const { return kernel_; }

 private:
  VertexKernel kernel_;
};

class PixelShader {
 public:
  explicit PixelShader(PixelKernel kernel, PixelRectKernel rect = nullptr) : kernel_(kernel), rect_(rect) {}
  PixelKernel kernel() const { return kernel_; }
  PixelRectKernel rect_kernel() const { return rect_; }

 private:
  PixelKernel kernel_;
  PixelRectKernel rect_;
};

struct Viewport {
  float x = 0, y = 0, width = 0, height = 0, min_depth = 0, max_depth = 1;
};

// A buffer; only constant buffers (kBindConstantBuffer) are modelled.
class Buffer {
 public:
  Buffer(std::uint32_t byte_width, std::uint32_t bind_flags) : bind_flags_(bind_flags), bytes_(byte_width) {}
  std::uint32_t byte_width() const { return static_cast<std::uint32_t>(bytes_.size()); }
  std::uint32_t bind_flags() const { return bind_flags_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  friend class DeviceContext;
  std::uint32_t bind_flags_;
  std::vector<std::uint8_t> bytes_;
};

inline constexpr std::size_t kConstantBufferSlots = 4;

struct MappedSubresource {
  std::uint8_t* data = nullptr;
  std::uint32_t row_pitch = 0;
  std::uint32_t depth_pitch = 0;
};

// The immediate context. Calls on it are serialised by the device's lock while
// multithread protection is on (the hardware encoder uses the device from its own
// threads).
class DeviceContext {
 public:
  explicit DeviceContext(Device& device) : device_(device) {}
  Device& device() const { return device_; }

  // Copies every pixel (sharing the storage when both have the same row pitch); a
  // copy between textures of different size or format does nothing, as the runtime
  // does.
  void copy_resource(Texture2D& destination, const Texture2D& source);
  // Only STAGING textures with CPU read access map; subresource 0 only.
  HrResult<MappedSubresource> map(Texture2D& texture, std::uint32_t subresource, MapType type, std::uint32_t flags);
  void unmap(Texture2D& texture, std::uint32_t subresource);

  void clear_state();
  void ia_set_primitive_topology(PrimitiveTopology topology) { state_.topology = topology; }
  void vs_set_shader(std::shared_ptr<VertexShader> shader) { state_.vertex = std::move(shader); }
  void ps_set_shader(std::shared_ptr<PixelShader> shader) { state_.pixel = std::move(shader); }
  void ps_set_shader_resources(std::uint32_t start_slot, std::span<const std::shared_ptr<ShaderResourceView>> views);
  void ps_set_constant_buffers(std::uint32_t start_slot, std::span<const std::shared_ptr<Buffer>> buffers);
  // UpdateSubresource of a whole buffer: copies min(size, byte width) bytes.
  void update_subresource(Buffer& buffer, std::span<const std::uint8_t> data);
  void om_set_render_targets(std::span<const std::shared_ptr<RenderTargetView>> views);
  void rs_set_viewports(std::span<const Viewport> viewports);
  // Runs the bound vertex kernel for each vertex and rasterises the triangles over
  // the bound render target inside the viewport, running the pixel kernel at each
  // covered pixel centre. Without a complete pipeline nothing is drawn.
  void draw(std::uint32_t vertex_count, std::uint32_t start_vertex);

  // Whether draws may use a pixel shader's direct form (on by default); tests turn it
  // off to compare it with the rasteriser.
  void set_direct_kernels(bool on) { direct_kernels_ = on; }

  // ID3D10Multithread: returns the previous setting.
  bool set_multithread_protected(bool on);
  bool multithread_protected() const { return multithread_; }

  // What the draws of this context left bound, for tests.
  struct PipelineState {
    PrimitiveTopology topology = PrimitiveTopology::Undefined;
    std::shared_ptr<VertexShader> vertex;
    std::shared_ptr<PixelShader> pixel;
    std::array<std::shared_ptr<ShaderResourceView>, kPixelShaderSlots> resources;
    std::array<std::shared_ptr<Buffer>, kConstantBufferSlots> constant_buffers;
    std::shared_ptr<RenderTargetView> target;
    std::optional<Viewport> viewport;
  };
  const PipelineState& pipeline() const { return state_; }
  std::uint32_t draws() const { return draws_; }

 private:
  std::unique_lock<std::recursive_mutex> guard();
  Device& device_;
  PipelineState state_;
  bool multithread_ = false;
  bool direct_kernels_ = true;
  std::uint32_t draws_ = 0;
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  Device(std::shared_ptr<GraphicsMachine> machine, std::shared_ptr<Adapter> adapter, FeatureLevel level);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The machine the device was made on.
  GraphicsMachine& graphics() const { return *machine_; }
  const std::shared_ptr<Adapter>& adapter() const { return adapter_; }
  FeatureLevel feature_level() const { return level_; }
  std::shared_ptr<DeviceContext> immediate_context() const { return context_; }
  FaultPlan<GpuCall>& faults() { return faults_; }

  // `initial` (tightly packed rows of subresource 0) fills the texture; else zeros.
  HrResult<std::shared_ptr<Texture2D>> create_texture_2d(const TextureDesc& desc,
                                                         std::span<const std::uint8_t> initial = {});
  // The texture must be bound as a shader resource, respectively a render target.
  HrResult<std::shared_ptr<ShaderResourceView>> create_shader_resource_view(std::shared_ptr<Texture2D> texture);
  HrResult<std::shared_ptr<RenderTargetView>> create_render_target_view(std::shared_ptr<Texture2D> texture);
  HrResult<std::shared_ptr<Buffer>> create_buffer(std::uint32_t byte_width, std::uint32_t bind_flags);
  HrResult<std::shared_ptr<VertexShader>> create_vertex_shader(const ShaderBlob& code);
  HrResult<std::shared_ptr<PixelShader>> create_pixel_shader(const ShaderBlob& code);

  // The lock behind multithread protection; also taken by stand-ins that read the
  // device's textures from other threads.
  std::recursive_mutex& lock() { return lock_; }
  // Call counter of this device or its adapter's injected fault.
  std::optional<HResult> take_fault(GpuCall call);

 private:
  std::shared_ptr<GraphicsMachine> machine_;
  std::shared_ptr<Adapter> adapter_;
  FeatureLevel level_;
  std::shared_ptr<DeviceContext> context_;
  FaultPlan<GpuCall> faults_;
  std::recursive_mutex lock_;
};

struct CreatedDevice {
  std::shared_ptr<Device> device;
  FeatureLevel level = FeatureLevel::Level9_1;
  std::shared_ptr<DeviceContext> context;
};

// D3D11CreateDevice. A null adapter means the default adapter with `driver` hardware
// (the first hardware adapter) or software/WARP (the first software adapter); the
// level is the first of `levels` the adapter supports. No such adapter or level:
// DXGI_ERROR_UNSUPPORTED.
HrResult<CreatedDevice> d3d11_create_device(GraphicsMachine& machine, const std::shared_ptr<Adapter>& adapter,
                                            DriverType driver, std::uint32_t flags,
                                            std::span<const FeatureLevel> levels);

// ID3D10Multithread of an immediate context: the context itself, or null when the
// driver does not offer the interface.
DeviceContext* query_multithread(DeviceContext& context);

// Two device references name the same device (the COM identity check).
inline bool same_device(const Device* a, const Device* b) { return a != nullptr && a == b; }

}  // namespace pexolan::win
