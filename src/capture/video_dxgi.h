// DXGI desktop duplication of one monitor: the duplicator on the monitor's adapter,
// the pointer it tracks, and the composition that copies each desktop image on the
// GPU and draws it upright, with the pointer, into a cached RGBA texture.
#pragma once

#include "platform/win/graphics/d3d11.h"
#include "platform/win/graphics/dxgi_duplication.h"
#include "platform/win/machine/machine.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace pexolan::capture {

inline constexpr std::uint32_t kAcquireTimeoutMs = 50;
inline constexpr std::size_t kMaxPointerShapeBytes = 64u * 1024u * 1024u;
inline constexpr std::uint32_t kMaxPointerWidth = 4096;
inline constexpr std::uint32_t kMaxPointerHeight = 8192;
inline constexpr std::uint32_t kCreateDeviceFlagsDuplication = 0x820;  // BGRA support | video support

// The constant buffer of the composition shader (register b0): three int4.
struct CompositionParams {
  std::array<std::int32_t, 4> geometry{};  // desktop width, height, rotation code, 0
  std::array<std::int32_t, 4> cursor{};    // pointer x, y, draw flag, 0
  std::array<std::int32_t, 4> shape{};     // pointer width, rows, shape type, 0
};
static_assert(sizeof(CompositionParams) == 48);

struct CompositionPipeline {
  std::shared_ptr<win::VertexShader> vertex_shader;
  std::shared_ptr<win::PixelShader> pixel_shader;
  std::shared_ptr<win::Buffer> constants;
  std::shared_ptr<win::ShaderResourceView> initial_pointer;
};

struct DesktopDuplicator {
  std::shared_ptr<win::Device> device;
  std::shared_ptr<win::DeviceContext> context;
  std::shared_ptr<win::OutputDuplication> duplication;
  std::uint8_t rotation = 1;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  CompositionPipeline pipeline;
  // Pointer state.
  std::int32_t pointer_x = 0;
  std::int32_t pointer_y = 0;
  bool pointer_draw = false;
  std::shared_ptr<win::ShaderResourceView> pointer_view;
  std::uint32_t pointer_width = 0;
  std::uint32_t pointer_rows = 0;
  std::uint32_t pointer_type = 0;
  std::vector<std::uint8_t> shape_buffer;
  // Composition cache, keyed by the desktop image's width, height and format.
  std::shared_ptr<win::Texture2D> desktop_copy;
  std::shared_ptr<win::ShaderResourceView> desktop_view;
  std::shared_ptr<win::Texture2D> output;
  std::shared_ptr<win::RenderTargetView> output_view;
  std::uint32_t cache_width = 0;
  std::uint32_t cache_height = 0;
  win::DxgiFormat cache_format = win::DxgiFormat::Unknown;
};

win::HrResult<DesktopDuplicator> open_desktop_duplication(const std::shared_ptr<win::Machine>& machine,
                                                          win::Hmonitor monitor);

struct NoNewFrame {};
using AcquireOutcome = std::variant<NoNewFrame, std::shared_ptr<win::Texture2D>>;
// `remote_control_active`: the pointer is tracked but not drawn.
win::HrResult<AcquireOutcome> acquire_composed_frame(DesktopDuplicator& duplicator, bool remote_control_active);

win::HrResult<CompositionPipeline> create_composition_pipeline(win::Device& device);
// The composition draw on a cleared context: constants, both shaders, the desktop and
// pointer views, the target with a viewport of its size, three vertices; the state is
// cleared again after it.
void draw_composition(win::DeviceContext& context, const CompositionPipeline& pipeline,
                      const std::shared_ptr<win::ShaderResourceView>& desktop,
                      const std::shared_ptr<win::ShaderResourceView>& pointer,
                      const std::shared_ptr<win::RenderTargetView>& target, const CompositionParams& params);
win::HrResult<std::shared_ptr<win::ShaderResourceView>> create_pointer_texture(win::Device& device, std::uint32_t width,
                                                                              std::uint32_t rows,
                                                                              std::span<const std::uint8_t> rgba);

// The shape check: E_INVALIDARG for a shape the composition must not take.
win::HrResult<void> check_pointer_shape(const win::PointerShapeInfo& info, std::size_t buffer_size);
// The pointer texture's pixels (R, G, B, A bytes) from a checked shape; `rows` is
// the height, halved for a monochrome shape.
std::vector<std::uint8_t> convert_pointer_shape(const win::PointerShapeInfo& info, std::span<const std::uint8_t> buffer);

// The shader program: its HLSL and the reference kernels of "vs" and "ps".
const win::ShaderSource& composition_shader();

}  // namespace pexolan::capture
