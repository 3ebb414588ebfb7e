/*
 * Captures one monitor through DXGI desktop duplication and turns each acquired image into an
 * upright RGBA texture with the pointer drawn in. open_desktop_duplication fills a
 * DesktopDuplicator once; acquire_composed_frame then runs per frame, updates the pointer state
 * kept there and passes the image to compose, which copies it and issues one draw. The pixel work
 * exists three times, as HLSL, as per-pixel kernels and as a rectangle routine, all reading the
 * CompositionParams layout. A change to the mapping or the pointer arithmetic in one has to be
 * made in the others too.
 */
#include "capture/video_dxgi.h"

#include "platform/win/graphics/pixel_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pexolan::capture {

namespace {

// The mapping runs from output pixel to source texel, so the draw covers the upright image and the
// shader looks up where each pixel came from. The pointer is tested against p, before rotation is
// applied, so its position is in upright output coordinates.
constexpr std::string_view kCompositionHlsl = R"hlsl(
cbuffer Params : register(b0) {
  int4 geometry;  // desktop width, height, rotation code
  int4 cursor;    // pointer x, y, draw flag
  int4 shape;     // pointer width, rows, shape type
};
Texture2D<float4> desktop : register(t0);
Texture2D<uint4> pointer : register(t1);

float4 vs(uint id : SV_VertexID) : SV_Position {
  float2 positions[3] = { float2(-1, 1), float2(3, 1), float2(-1, -3) };
  return float4(positions[id], 0, 1);
}

float4 ps(float4 position : SV_Position) : SV_Target {
  int2 p = int2(position.xy);
  int w = geometry.x, h = geometry.y;
  int2 src = p;
  if (geometry.z == 2) src = int2(p.y, h - 1 - p.x);
  else if (geometry.z == 3) src = int2(w - 1 - p.x, h - 1 - p.y);
  else if (geometry.z == 4) src = int2(w - 1 - p.y, p.x);
  float4 color = desktop.Load(int3(src, 0));
  int2 c = p - cursor.xy;
  if (cursor.z != 0 && c.x >= 0 && c.y >= 0 && c.x < shape.x && c.y < shape.y) {
    uint4 texel = pointer.Load(int3(c, 0));
    uint3 base = uint3(round(saturate(color.rgb) * 255.0));
    if (shape.z == 1) color.rgb = float3((base & texel.aaa) ^ texel.rgb) / 255.0;
    else if (shape.z == 4) color.rgb = texel.a == 0 ? float3(texel.rgb) / 255.0 : float3(base ^ texel.rgb) / 255.0;
    else color.rgb = lerp(color.rgb, float3(texel.rgb) / 255.0, texel.a / 255.0);
  }
  return float4(color.rgb, 1);
}
)hlsl";

// The corners (-1, 1), (3, 1) and (-1, -3) make one triangle that contains the whole -1..1 clip
// square, so three vertices fill the viewport without a vertex buffer. The varying stays zero
// because the pixel kernel works from the position alone.
win::Float4 composition_vs(std::uint32_t vertex_id, win::Float4& varying) {
  static constexpr float kX[3] = {-1.0f, 3.0f, -1.0f};
  static constexpr float kY[3] = {1.0f, 1.0f, -3.0f};
  varying = {};
  const std::uint32_t i = vertex_id % 3;
  return {kX[i], kY[i], 0.0f, 1.0f};
}

// Copies rather than casts, since a byte span promises no alignment. A span shorter than the
// struct leaves every field zero: no rotation and no pointer.
CompositionParams read_params(std::span<const std::uint8_t> bytes) {
  CompositionParams params;
  if (bytes.size() >= sizeof(params)) std::memcpy(&params, bytes.data(), sizeof(params));
  return params;
}

// Must give the same result as "ps" in the HLSL. composition_rect also calls it for the pointer
// and for desktop formats it cannot copy directly.
win::Float4 composition_ps(const win::PixelInput& pixel, std::span<const win::TextureReader, win::kPixelShaderSlots> t) {
  const CompositionParams params = read_params(pixel.constants);
  // The position is a pixel centre, so 10.5 becomes pixel 10.
  const std::int32_t px = static_cast<std::int32_t>(std::floor(pixel.position.x));
  const std::int32_t py = static_cast<std::int32_t>(std::floor(pixel.position.y));
  const std::int32_t w = params.geometry[0], h = params.geometry[1];
  std::int32_t sx = px, sy = py;
  // With a 1920x1080 desktop, code 2 makes output (0, 0) read source (0, 1079), code 3 makes it
  // read (1919, 1079) and code 4 makes it read (1919, 0).
  switch (params.geometry[2]) {
    case 2: sx = py, sy = h - 1 - px; break;
    case 3: sx = w - 1 - px, sy = h - 1 - py; break;
    case 4: sx = w - 1 - py, sy = px; break;
    default: break;
  }
  win::Float4 color = t[0].load(sx, sy);
  const std::int32_t cx = px - params.cursor[0], cy = py - params.cursor[1];
  // The pointer may hang over the left or top edge: at x = -5, output column 0 shows pointer
  // column 5. A width or row count of zero draws nothing.
  if (params.cursor[2] != 0 && cx >= 0 && cy >= 0 && cx < params.shape[0] && cy < params.shape[1]) {
    const auto texel = t[1].load_uint(cx, cy);
    // The mask operations below work on bits, so the colour has to return to whole 0..255 values
    // first.
    auto to8 = [](float v) { return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    const std::uint32_t base[3] = {to8(color.x), to8(color.y), to8(color.z)};
    float out[3];
    for (int i = 0; i < 3; ++i) {
      const float channel = i == 0 ? color.x : i == 1 ? color.y : color.z;
      // Monochrome: alpha holds the AND mask and the colour the XOR mask. AND 255 with XOR 0 keeps
      // the desktop, AND 255 with XOR 255 inverts it (200 becomes 55), and AND 0 leaves plain
      // black or white.
      if (params.shape[2] == 1) {
        out[i] = static_cast<float>((base[i] & texel[3]) ^ texel[i]) / 255.0f;
      } else if (params.shape[2] == 4) {
        // Masked colour: alpha 0 replaces the desktop pixel, any other alpha XORs the pointer
        // colour into it.
        out[i] = static_cast<float>(texel[3] == 0 ? texel[i] : (base[i] ^ texel[i])) / 255.0f;
      } else {
        // Straight alpha blend: a white desktop channel under a black texel with alpha 128 becomes
        // 1 - 128/255, about 0.498.
        const float a = static_cast<float>(texel[3]) / 255.0f;
        out[i] = channel + (static_cast<float>(texel[i]) / 255.0f - channel) * a;
      }
    }
    color = {out[0], out[1], out[2], color.w};
  }
  // The desktop's own alpha is dropped, so the output is opaque whatever the source held.
  return {color.x, color.y, color.z, 1.0f};
}

// Direct form of "ps" over a whole-viewport draw: the desktop copied row by row
// (or, for the quarter turns, in bands of output rows that read source rows), then
// the pointer drawn by the pixel kernel itself over its rectangle alone.
constexpr std::int32_t kBandRows = 16;

// Formats whose texels are four bytes wide and can be moved as one 32-bit word; everything else
// goes through the kernel.
bool rgba_bytes(win::DxgiFormat f) {
  return f == win::DxgiFormat::R8G8B8A8Unorm || f == win::DxgiFormat::B8G8R8A8Unorm ||
         f == win::DxgiFormat::R8G8B8A8Uint;
}

// Fills columns x0 up to but not including x1, and rows y0 up to but not including y1. The result
// has to match composition_ps, because the choice between the direct path and the kernel depends
// only on the desktop's format.
void composition_rect(const win::PixelPlane&, std::span<const win::TextureReader, win::kPixelShaderSlots> t,
                      std::span<const std::uint8_t> constants, win::Texture2D& target, std::int32_t x0,
                      std::int32_t y0, std::int32_t x1, std::int32_t y1) {
  const CompositionParams params = read_params(constants);
  const win::DxgiFormat format = target.desc().format;
  // Every pixel of the rectangle is written: a copy of the target taken since the
  // last frame (the readback's) keeps the old pixels without this one copying them.
  std::uint8_t* out = target.bytes_for_rect(x0, y0, x1, y1).data();
  const std::size_t out_pitch = target.row_pitch();
  // Runs the kernel for one pixel and stores it. The added 0.5 supplies the pixel centre, which
  // the kernel's floor turns back into x and y.
  auto reference = [&](std::int32_t x, std::int32_t y) {
    win::PixelInput in;
    in.position = {static_cast<float>(x + 0.5), static_cast<float>(y + 0.5), 0.0f, 1.0f};
    in.constants = constants;
    win::store_unorm_pixel(out + out_pitch * static_cast<std::size_t>(y) + 4u * static_cast<std::size_t>(x), format,
                           composition_ps(in, t));
  };
  const win::Texture2D* desktop = t[0].texture();
  // Without a backing texture, or with another texel layout, raw bytes can't be copied, so the
  // kernel does the whole rectangle, pointer included.
  if (desktop == nullptr || !rgba_bytes(desktop->desc().format)) {
    for (std::int32_t y = y0; y < y1; ++y)
      for (std::int32_t x = x0; x < x1; ++x) reference(x, y);
    return;
  }
  // HLSL Load returns zero outside the texture and the shader sets alpha to 1, so this is the
  // colour of output pixels with no source. Its bytes are the same in RGBA and BGRA order.
  constexpr std::uint32_t kOpaqueBlack = 0xFF000000u;
  // The first flag is true when exactly one side is BGRA, which is when red and blue have to
  // change places.
  const win::PixelRowCopy how{(desktop->desc().format == win::DxgiFormat::B8G8R8A8Unorm) !=
                                  (format == win::DxgiFormat::B8G8R8A8Unorm),
                              true, false};
  // The texture's real size bounds the reads, while w and h from the constants steer the mapping.
  // compose sets both from the same description, but another caller might not. The 64-bit types
  // let the mapping go negative without wrapping.
  const std::int64_t tw = desktop->desc().width, th = desktop->desc().height;
  const std::uint8_t* in = desktop->bytes().data();
  const std::size_t in_pitch = desktop->row_pitch();
  const std::int64_t w = params.geometry[0], h = params.geometry[1];
  const std::int32_t rotation = params.geometry[2];
  auto pixel_at = [&](std::int64_t x, std::int64_t y) {
    return out + out_pitch * static_cast<std::size_t>(y) + 4u * static_cast<std::size_t>(x);
  };
  auto fill_black = [&](std::int64_t y, std::int64_t from, std::int64_t to) {
    for (std::int64_t x = from; x < to; ++x) std::memcpy(pixel_at(x, y), &kOpaqueBlack, 4);
  };

  if (rotation == 2 || rotation == 4) {
    // Output (x, y) reads source row H - 1 - x at column y (code 2), or source row x
    // at column W - 1 - y (code 4): a band of output rows reads along source rows.
    for (std::int64_t band = y0; band < y1; band += kBandRows) {
      // For a fixed x, the inner loop walks neighbouring texels of one source row: with code 2, x
      // = 0 and the band 0..15, it reads columns 0..15 of row h - 1. The last band is cut at y1.
      const std::int64_t band_end = std::min<std::int64_t>(band + kBandRows, y1);
      for (std::int64_t x = x0; x < x1; ++x) {
        const std::int64_t sy = rotation == 2 ? h - 1 - x : x;
        for (std::int64_t y = band; y < band_end; ++y) {
          const std::int64_t sx = rotation == 2 ? y : w - 1 - y;
          std::uint32_t v = kOpaqueBlack;
          // Tested while the coordinates are still signed; cast to size_t first, a negative one
          // would become a huge offset.
          if (sx >= 0 && sy >= 0 && sx < tw && sy < th) {
            std::memcpy(&v, in + in_pitch * static_cast<std::size_t>(sy) + 4u * static_cast<std::size_t>(sx), 4);
            v = win::convert_pixel(v, how);
          }
          std::memcpy(pixel_at(x, y), &v, 4);
        }
      }
    }
  } else {
    // Code 3 reads source row H - 1 - y backwards from column W - 1 - x; any other
    // code reads source row y from column x.
    const bool backward = rotation == 3;
    for (std::int64_t y = y0; y < y1; ++y) {
      const std::int64_t sy = backward ? h - 1 - y : y;
      // Output columns whose source column lies inside the texture.
      std::int64_t lo = backward ? w - tw : 0, hi = backward ? w : tw;
      // Under code 3 the source column w - 1 - x lies in 0..tw - 1 exactly when x runs from w - tw
      // to w - 1. The clamp then keeps that range inside the rectangle.
      lo = std::max<std::int64_t>(lo, x0);
      hi = std::min<std::int64_t>(hi, x1);
      // An empty range has to leave here, or hi - lo could go negative and turn into an enormous
      // copy length.
      if (sy < 0 || sy >= th || lo >= hi) {
        fill_black(y, x0, x1);
        continue;
      }
      fill_black(y, x0, lo);
      // A backward copy starts at the rightmost texel it needs: for w = 1920 and lo = 0 that is
      // column 1919, and the copy moves left from there.
      const std::int64_t sx = backward ? w - 1 - lo : lo;
      win::PixelRowCopy row = how;
      row.backward = backward;
      win::copy_pixel_row(in + in_pitch * static_cast<std::size_t>(sy) + 4u * static_cast<std::size_t>(sx),
                          pixel_at(lo, y), static_cast<std::size_t>(hi - lo), row);
      fill_black(y, hi, x1);
    }
  }

  // The pointer, where the pixel kernel would draw it.
  if (params.cursor[2] == 0 || params.shape[0] <= 0 || params.shape[1] <= 0) return;
  // The overlap of the pointer with the rectangle: x = -5 and width 32 give columns 0..26. The
  // sums are 64-bit so that a position near the int32 limit can't overflow. The kernel reads the
  // desktop again instead of the target, so the pixels already written don't enter the blend.
  const std::int64_t px0 = std::max<std::int64_t>(x0, params.cursor[0]);
  const std::int64_t py0 = std::max<std::int64_t>(y0, params.cursor[1]);
  const std::int64_t px1 = std::min<std::int64_t>(x1, std::int64_t{params.cursor[0]} + params.shape[0]);
  const std::int64_t py1 = std::min<std::int64_t>(y1, std::int64_t{params.cursor[1]} + params.shape[1]);
  for (std::int64_t y = py0; y < py1; ++y)
    for (std::int64_t x = px0; x < px1; ++x) reference(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
}

// The names have to match the entry points that create_composition_pipeline compiles. Only "ps"
// has a rectangle form, which stands in for its per-pixel kernel.
constexpr win::ShaderEntry kEntries[] = {
    {"vs", win::ShaderStage::Vertex, composition_vs, nullptr, nullptr},
    {"ps", win::ShaderStage::Pixel, nullptr, composition_ps, composition_rect},
};

// Codes 2 and 4 are the quarter turns, which exchange width and height; the other codes keep them.
bool swapped(std::uint8_t rotation) { return rotation == 2 || rotation == 4; }

}  // namespace

// Built on first use and kept for the life of the program, so callers may hold the reference.
const win::ShaderSource& composition_shader() {
  static const win::ShaderSource source{kCompositionHlsl, kEntries};
  return source;
}

// The Uint format hands the shader raw 0..255 values, which the AND and XOR of the mask shapes
// need. The texture is immutable, so a new pointer shape gets a new texture instead of an update.
win::HrResult<std::shared_ptr<win::ShaderResourceView>> create_pointer_texture(win::Device& device, std::uint32_t width,
                                                                              std::uint32_t rows,
                                                                              std::span<const std::uint8_t> rgba) {
  win::TextureDesc desc;
  desc.width = width;
  desc.height = rows;
  desc.format = win::DxgiFormat::R8G8B8A8Uint;
  desc.usage = win::Usage::Immutable;
  desc.bind_flags = win::kBindShaderResource;
  auto texture = device.create_texture_2d(desc, rgba);
  if (!texture) return texture.error();
  return device.create_shader_resource_view(*texture);
}

// Any failing step returns its error at once, and the pipeline is filled only after the last step,
// so a caller never receives one that is partly built.
win::HrResult<CompositionPipeline> create_composition_pipeline(win::Device& device) {
  auto vs_blob = win::d3d_compile(device.graphics(), composition_shader(), "vs", "vs_4_0", 0, 0);
  if (!vs_blob) return vs_blob.error();
  auto ps_blob = win::d3d_compile(device.graphics(), composition_shader(), "ps", "ps_4_0", 0, 0);
  if (!ps_blob) return ps_blob.error();
  CompositionPipeline pipeline;
  auto vs = device.create_vertex_shader(**vs_blob);
  if (!vs) return vs.error();
  auto ps = device.create_pixel_shader(**ps_blob);
  if (!ps) return ps.error();
  auto constants = device.create_buffer(sizeof(CompositionParams), win::kBindConstantBuffer);
  if (!constants) return constants.error();
  // One transparent texel gives the pointer slot a valid view until the first shape arrives.
  const std::uint8_t transparent[4] = {0, 0, 0, 0};
  auto pointer = create_pointer_texture(device, 1, 1, transparent);
  if (!pointer) return pointer.error();
  pipeline.vertex_shader = *vs;
  pipeline.pixel_shader = *ps;
  pipeline.constants = *constants;
  pipeline.initial_pointer = *pointer;
  return pipeline;
}

void draw_composition(win::DeviceContext& ctx, const CompositionPipeline& pipeline,
                      const std::shared_ptr<win::ShaderResourceView>& desktop,
                      const std::shared_ptr<win::ShaderResourceView>& pointer,
                      const std::shared_ptr<win::RenderTargetView>& target, const CompositionParams& params) {
  // The struct is passed on as its 48 raw bytes, so its field order has to stay that of the
  // cbuffer in the HLSL.
  std::uint8_t bytes[sizeof(params)];
  std::memcpy(bytes, &params, sizeof(params));
  ctx.update_subresource(*pipeline.constants, bytes);
  ctx.ia_set_primitive_topology(win::PrimitiveTopology::TriangleList);
  ctx.vs_set_shader(pipeline.vertex_shader);
  ctx.ps_set_shader(pipeline.pixel_shader);
  const std::shared_ptr<win::Buffer> buffers[] = {pipeline.constants};
  ctx.ps_set_constant_buffers(0, buffers);
  // The array order decides the registers: the desktop lands in t0 and the pointer in t1.
  const std::shared_ptr<win::ShaderResourceView> views[] = {desktop, pointer};
  ctx.ps_set_shader_resources(0, views);
  const std::shared_ptr<win::RenderTargetView> targets[] = {target};
  ctx.om_set_render_targets(targets);
  // The viewport takes the target's size, not the desktop's, since a quarter turn exchanges the
  // two dimensions.
  const win::Texture2D& output = *target->texture();
  const win::Viewport viewport{0, 0, static_cast<float>(output.desc().width), static_cast<float>(output.desc().height),
                               0, 1};
  ctx.rs_set_viewports(std::span<const win::Viewport>(&viewport, 1));
  ctx.draw(3, 0);
  // Leaves neither the output nor the desktop copy bound, so the caller can read the one and the
  // next frame can overwrite the other.
  ctx.clear_state();
}

// Searches the adapters for the attached output that shows the monitor, then creates the device on
// that adapter, because DXGI duplicates an output only for a device of the adapter that owns it.
win::HrResult<DesktopDuplicator> open_desktop_duplication(const std::shared_ptr<win::Machine>& machine,
                                                          win::Hmonitor monitor) {
  auto factory = win::create_dxgi_factory1(machine);
  if (!factory) return factory.error();
  std::shared_ptr<win::FactoryAdapter> chosen_adapter;
  std::shared_ptr<win::DxgiOutput> chosen_output;
  // The enumeration normally ends with a not-found error; the bound of 64 stops it even if that
  // never comes. Any other error ends the search and goes to the caller.
  for (std::uint32_t a = 0; a < 64 && !chosen_output; ++a) {
    auto adapter = (*factory)->enum_adapters(a);
    if (!adapter) {
      if (adapter.error().hr == win::kDxgiErrorNotFound) break;
      return adapter.error();
    }
    for (std::uint32_t o = 0; o < 64; ++o) {
      auto output = (*adapter)->enum_outputs(o);
      if (!output) {
        if (output.error().hr == win::kDxgiErrorNotFound) break;
        return output.error();
      }
      const win::OutputDesc& desc = (*output)->get_desc();
      if (desc.attached_to_desktop && desc.monitor == monitor) {
        chosen_adapter = *adapter;
        chosen_output = *output;
        break;
      }
    }
  }
  if (!chosen_output) return win::hr_error(win::kDxgiErrorNotFound);

  // D3D11 accepts an explicit adapter only together with the Unknown driver type.
  auto created = win::d3d11_create_device(machine->graphics(), chosen_adapter->adapter(), win::DriverType::Unknown,
                                          kCreateDeviceFlagsDuplication, {});
  if (!created) return created.error();
  if (!created->device || !created->context) return win::hr_error(win::kEPointer);
  auto duplication = chosen_output->duplicate_output(created->device);
  if (!duplication) return duplication.error();
  auto pipeline = create_composition_pipeline(*created->device);
  if (!pipeline) return pipeline.error();

  DesktopDuplicator d;
  d.device = created->device;
  d.context = created->context;
  d.duplication = *duplication;
  d.pipeline = *pipeline;
  // The pointer width is still zero at this point, so this view is bound but nothing is drawn from
  // it.
  d.pointer_view = d.pipeline.initial_pointer;
  const win::DuplicationDesc desc = d.duplication->get_desc();
  d.rotation = static_cast<std::uint8_t>(desc.rotation);
  // A first estimate of the upright size: 1920x1080 under code 2 gives 1080x1920. compose replaces
  // it with the real output size on each frame it draws.
  d.frame_width = swapped(d.rotation) ? desc.mode_height : desc.mode_width;
  d.frame_height = swapped(d.rotation) ? desc.mode_width : desc.mode_height;
  return d;
}

// Has to pass before convert_pointer_shape runs, which indexes the buffer by these fields without
// checks of its own.
win::HrResult<void> check_pointer_shape(const win::PointerShapeInfo& info, std::size_t buffer_size) {
  const bool mono = info.type == win::kPointerShapeMonochrome;
  if (info.type != win::kPointerShapeMonochrome && info.type != win::kPointerShapeColor &&
      info.type != win::kPointerShapeMaskedColor)
    return win::hr_error(win::kEInvalidArg);
  // A monochrome shape stacks its AND mask on top of its XOR mask, so a height of 64 means 32
  // visible rows.
  const std::uint32_t rows = mono ? info.height / 2 : info.height;
  // Monochrome rows hold one bit per pixel, rounded up to whole bytes: width 33 needs 5. The
  // colour shapes take four bytes per pixel.
  const std::uint64_t row_bytes = mono ? (static_cast<std::uint64_t>(info.width) + 7) / 8
                                       : static_cast<std::uint64_t>(info.width) * 4;
  // The rows test catches a height of 0 and also a monochrome height of 1, which halves to 0.
  // Pitch times height is computed in 64 bits so that a large pitch can't wrap and slip under the
  // buffer size.
  if (info.width == 0 || info.width > kMaxPointerWidth || info.height > kMaxPointerHeight || rows == 0 ||
      (mono && info.height % 2 != 0) ||
      static_cast<std::uint64_t>(buffer_size) < static_cast<std::uint64_t>(info.pitch) * info.height ||
      info.pitch < row_bytes)
    return win::hr_error(win::kEInvalidArg);
  return {};
}

std::vector<std::uint8_t> convert_pointer_shape(const win::PointerShapeInfo& info,
                                                std::span<const std::uint8_t> buffer) {
  const bool mono = info.type == win::kPointerShapeMonochrome;
  const std::uint32_t rows = mono ? info.height / 2 : info.height;
  // Output rows are packed without padding, unlike the input, whose rows are info.pitch bytes
  // apart.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(info.width) * rows * 4);
  for (std::uint32_t y = 0; y < rows; ++y)
    for (std::uint32_t x = 0; x < info.width; ++x) {
      std::uint8_t* out = rgba.data() + (static_cast<std::size_t>(y) * info.width + x) * 4;
      if (mono) {
        // The leftmost pixel is the highest bit: x = 10 falls in byte 1 under mask 0x20.
        const std::uint8_t bit = static_cast<std::uint8_t>(0x80u >> (x % 8));
        const bool and_bit = (buffer[static_cast<std::size_t>(y) * info.pitch + x / 8] & bit) != 0;
        // The XOR row for y lies a full mask height further down: with 32 rows, y = 0 reads its
        // AND bits from row 0 and its XOR bits from row 32.
        const bool xor_bit = (buffer[static_cast<std::size_t>(y + rows) * info.pitch + x / 8] & bit) != 0;
        out[0] = out[1] = out[2] = xor_bit ? 255 : 0;
        out[3] = and_bit ? 255 : 0;
      } else {
        const std::uint8_t* in = buffer.data() + static_cast<std::size_t>(y) * info.pitch + x * 4;
        // Turns BGRA into RGBA. Alpha passes through unchanged, as the shader uses it as blend
        // weight for colour shapes and as mask for masked ones.
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = in[3];
      }
    }
  return rgba;
}

namespace {

// The pointer fields change only after every step has succeeded, so a failed shape leaves the
// previous one in place.
win::HrResult<void> read_pointer_shape(DesktopDuplicator& d, std::uint32_t size) {
  // Caps what the reported size can make the resize below allocate.
  if (size > kMaxPointerShapeBytes) return win::hr_error(win::kEInvalidArg);
  d.shape_buffer.resize(size, 0);
  auto info = d.duplication->get_frame_pointer_shape(d.shape_buffer);
  if (!info) return info.error();
  if (auto checked = check_pointer_shape(*info, d.shape_buffer.size()); !checked) return checked;
  const std::vector<std::uint8_t> rgba = convert_pointer_shape(*info, d.shape_buffer);
  const std::uint32_t rows = info->type == win::kPointerShapeMonochrome ? info->height / 2 : info->height;
  auto view = create_pointer_texture(*d.device, info->width, rows, rgba);
  if (!view) return view.error();
  // View, size and type describe one shape and have to change together, since compose sends them
  // to the shader as a set.
  d.pointer_view = *view;
  d.pointer_width = info->width;
  d.pointer_rows = rows;
  d.pointer_type = info->type;
  return {};
}

win::HrResult<std::shared_ptr<win::Texture2D>> compose(DesktopDuplicator& d, const win::Texture2D& acquired,
                                                      bool remote_control_active) {
  const win::TextureDesc& src = acquired.desc();
  // The cached textures are rebuilt when the image changes size or format. New objects stay in
  // locals until all four exist, so a failure keeps the old set and its key, and the next frame
  // tries again.
  if (!d.output || d.cache_width != src.width || d.cache_height != src.height || d.cache_format != src.format) {
    // The copy keeps the source's size and format, which copy_resource requires, but swaps usage
    // and flags for those of a plain shader input.
    win::TextureDesc copy_desc = src;
    copy_desc.usage = win::Usage::Default;
    copy_desc.bind_flags = win::kBindShaderResource;
    copy_desc.cpu_access_flags = 0;
    copy_desc.misc_flags = 0;
    auto copy = d.device->create_texture_2d(copy_desc);
    if (!copy) return copy.error();
    auto copy_view = d.device->create_shader_resource_view(*copy);
    if (!copy_view) return copy_view.error();
    win::TextureDesc out_desc = copy_desc;
    out_desc.width = swapped(d.rotation) ? src.height : src.width;
    out_desc.height = swapped(d.rotation) ? src.width : src.height;
    out_desc.format = win::DxgiFormat::R8G8B8A8Unorm;
    out_desc.bind_flags = win::kBindRenderTarget;
    auto output = d.device->create_texture_2d(out_desc);
    if (!output) return output.error();
    auto output_view = d.device->create_render_target_view(*output);
    if (!output_view) return output_view.error();
    d.desktop_copy = *copy;
    d.desktop_view = *copy_view;
    d.output = *output;
    d.output_view = *output_view;
    d.cache_width = src.width;
    d.cache_height = src.height;
    d.cache_format = src.format;
  }
  CompositionParams params;
  // Width and height are those of the unrotated desktop image, which the shader's mapping formulas
  // expect.
  params.geometry = {static_cast<std::int32_t>(src.width), static_cast<std::int32_t>(src.height), d.rotation, 0};
  params.cursor = {d.pointer_x, d.pointer_y, (d.pointer_draw && !remote_control_active) ? 1 : 0, 0};
  params.shape = {static_cast<std::int32_t>(d.pointer_width), static_cast<std::int32_t>(d.pointer_rows),
                  static_cast<std::int32_t>(d.pointer_type), 0};
  win::DeviceContext& ctx = *d.context;
  // The copy below writes desktop_copy, which must not still be bound as a shader input.
  ctx.clear_state();
  ctx.copy_resource(*d.desktop_copy, acquired);
  draw_composition(ctx, d.pipeline, d.desktop_view, d.pointer_view, d.output_view, params);
  d.frame_width = d.output->desc().width;
  d.frame_height = d.output->desc().height;
  // This is the cached texture itself, and the next composition draws over it, so a caller that
  // needs the picture for longer has to copy it.
  return d.output;
}

}  // namespace

// Every successful acquire is followed by a release, also when reading the shape or composing
// failed.
win::HrResult<AcquireOutcome> acquire_composed_frame(DesktopDuplicator& d, bool remote_control_active) {
  auto acquired = d.duplication->acquire_next_frame(kAcquireTimeoutMs);
  if (!acquired) {
    // A timeout only means that the desktop did not change in time, so it is reported as a normal
    // outcome and not as an error.
    if (acquired.error().hr == win::kDxgiErrorWaitTimeout) return AcquireOutcome(NoNewFrame{});
    return acquired.error();
  }
  win::HrResult<std::shared_ptr<win::Texture2D>> composed = win::hr_error(win::kEFail);
  {
    const win::DuplicationFrameInfo& info = acquired->info;
    win::HrResult<void> step;
    // A zero time means there is no pointer news in this frame; the position fields are then
    // ignored and the last known state stays.
    if (info.last_mouse_update_time != 0) {
      d.pointer_x = info.pointer_position.position.x;
      d.pointer_y = info.pointer_position.position.y;
      d.pointer_draw = info.pointer_position.visible;
    }
    // The shape is read before composing, so a new pointer already shows in the frame that brought
    // it.
    if (info.pointer_shape_buffer_size != 0) step = read_pointer_shape(d, info.pointer_shape_buffer_size);
    if (!step) {
      composed = step.error();
    } else if (!acquired->resource) {
      composed = win::hr_error(win::kENoInterface);
    } else {
      composed = compose(d, *acquired->resource, remote_control_active);
    }
  }
  // DXGI gives out no further frame until this one is released. It comes after the composition,
  // which still copies from the acquired image; if both fail, the composition's error is the one
  // returned.
  auto released = d.duplication->release_frame();
  if (!composed) return composed.error();
  if (!released) return released.error();
  return AcquireOutcome(*composed);
}

}  // namespace pexolan::capture
