/*
 * Drives the simulated Direct3D 11 device end to end and compares the results byte by byte: device
 * creation, textures and mapping, copies, shader draws and the video processor's conversion to
 * NV12. The fixture gives a test its own GraphicsMachine, device and context, and a small table of
 * C++ functions supplies the shaders for the compile, create, bind and draw sequence. Work issued
 * on the context is read back straight from a texture's bytes, with no flush in between. Expected
 * pixels come from separate arithmetic in the tests.
 */
#include "platform/win/graphics/d3d11.h"
#include "platform/win/graphics/d3d11_video.h"
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/machine/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <cstring>

namespace pexolan::win {
namespace {

// The member initialiser of graphics_ runs before the constructor body, so the machine exists when
// the device is created from it. The null adapter and the empty level list leave both choices to
// the machine.
class GpuStandIn : public ::testing::Test {
 protected:
  GpuStandIn() {
    auto created = d3d11_create_device(*graphics_, nullptr, DriverType::Hardware, 0, {});
    EXPECT_TRUE(created);
    device_ = created->device;
    context_ = created->context;
  }
  std::shared_ptr<Texture2D> texture(TextureDesc desc, std::span<const std::uint8_t> pixels = {}) {
    // gtest's ASSERT macros need a void function, so a failure is recorded with its HRESULT text
    // and a null pointer goes back to the caller.
    auto made = device_->create_texture_2d(desc, pixels);
    EXPECT_TRUE(made) << hresult_text(made ? 0 : made.error().hr);
    return made ? *made : nullptr;
  }
  std::shared_ptr<GraphicsMachine> graphics_ = GraphicsMachine::standard();
  std::shared_ptr<Device> device_;
  std::shared_ptr<DeviceContext> context_;
};

TextureDesc rgba(std::uint32_t w, std::uint32_t h, Usage usage = Usage::Default, std::uint32_t bind = 0,
                 std::uint32_t cpu = 0) {
  // The format stays at the default, four bytes a pixel in R, G, B, A order; tests that want BGRA
  // or NV12 overwrite it on the returned description.
  TextureDesc d;
  d.width = w;
  d.height = h;
  d.usage = usage;
  d.bind_flags = bind;
  d.cpu_access_flags = cpu;
  return d;
}

TEST_F(GpuStandIn, DeviceCreationFollowsTheAdapterAndTheRequestedLevels) {
  EXPECT_EQ(device_->adapter()->settings().desc.vendor_id, 0x7050u);
  // An empty level list stops at 11_0, although the same machine grants 11_1 when the caller lists
  // it first.
  EXPECT_EQ(device_->feature_level(), FeatureLevel::Level11_0);
  const FeatureLevel high_first[] = {FeatureLevel::Level11_1, FeatureLevel::Level11_0};
  EXPECT_EQ(d3d11_create_device(*graphics_, nullptr, DriverType::Hardware, 0, high_first)->level,
            FeatureLevel::Level11_1);
  auto warp = d3d11_create_device(*graphics_, nullptr, DriverType::Warp, 0, {});
  ASSERT_TRUE(warp);
  EXPECT_EQ(warp->device->adapter()->settings().desc.vendor_id, kVendorMicrosoft);

  auto old = GraphicsMachine::standard();
  AdapterSettings low;
  low.max_feature_level = FeatureLevel::Level10_0;
  // Replacing the whole list leaves the 10_0 adapter as the only candidate, so a request for 11_0
  // alone must fail while the empty list can fall back to 10_0.
  old->adapters = {std::make_shared<Adapter>(low)};
  const FeatureLevel only_11[] = {FeatureLevel::Level11_0};
  EXPECT_EQ(d3d11_create_device(*old, nullptr, DriverType::Hardware, 0, only_11).error().hr, kDxgiErrorUnsupported);
  EXPECT_EQ(d3d11_create_device(*old, nullptr, DriverType::Hardware, 0, {})->level, FeatureLevel::Level10_0);
  old->adapters.clear();
  EXPECT_EQ(d3d11_create_device(*old, nullptr, DriverType::Hardware, 0, {}).error().hr, kDxgiErrorUnsupported);
}

TEST_F(GpuStandIn, TexturesKeepTheirDescriptionAndRefuseImpossibleOnes) {
  TextureDesc d = rgba(33, 7, Usage::Default, kBindShaderResource | kBindRenderTarget);
  d.misc_flags = 0x2;
  d.sample = {1, 0};
  auto t = texture(d);
  EXPECT_EQ(t->desc(), d);
  // A default-usage texture is packed tightly: 33 * 4 = 132 bytes a row, without the padding that
  // staging rows get.
  EXPECT_EQ(t->row_pitch(), 33u * 4);
  EXPECT_EQ(t->device(), device_);

  struct Bad {
    const char* what;
    TextureDesc desc;
  };
  // NV12 stores one chroma pair for each 2x2 block of pixels, so a width of 7 would leave half a
  // block.
  TextureDesc nv12_odd = rgba(7, 4);
  nv12_odd.format = DxgiFormat::Nv12;
  const Bad bad[] = {
      {"zero width", rgba(0, 4)},
      {"staging with bind flags", rgba(4, 4, Usage::Staging, kBindShaderResource, kCpuAccessRead)},
      {"cpu read without staging", rgba(4, 4, Usage::Default, 0, kCpuAccessRead)},
      {"odd NV12", nv12_odd},
  };
  for (const Bad& b : bad) EXPECT_EQ(device_->create_texture_2d(b.desc).error().hr, kEInvalidArg) << b.what;
}

TEST_F(GpuStandIn, StagingRowsArePaddedToTheAdapterAlignmentAndMapOnlyForReading) {
  // A row holds 1916 * 4 = 7664 bytes and is stored in 7680, which leaves 16 bytes of padding. A
  // reader that ignored the row pitch would be 16 bytes off in the second row and 32 in the third.
  const std::uint32_t w = 1916, h = 3;
  std::vector<std::uint8_t> pixels(w * 4 * h);
  // The pattern repeats after 256 bytes, but the rows start at different points in it: with 0, 144
  // and 32. A row copied to the wrong place therefore fails the comparison.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  auto source = texture(rgba(w, h), pixels);
  auto staging = texture(rgba(w, h, Usage::Staging, 0, kCpuAccessRead));
  EXPECT_EQ(staging->row_pitch(), 7680u);
  context_->copy_resource(*staging, *source);
  auto mapped = context_->map(*staging, 0, MapType::Read, 0);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->row_pitch, 7680u);
  for (std::uint32_t r = 0; r < h; ++r)
    EXPECT_EQ(std::memcmp(mapped->data + r * 7680, pixels.data() + r * w * 4, w * 4), 0) << "row " << r;
  EXPECT_EQ(context_->map(*staging, 0, MapType::Read, 0).error().hr, kEInvalidArg) << "already mapped";
  // A texture can be mapped once at a time, so without this unmap the later calls would fail for
  // that reason and not for the one under test.
  context_->unmap(*staging, 0);
  EXPECT_EQ(context_->map(*source, 0, MapType::Read, 0).error().hr, kEInvalidArg) << "not staging";

  device_->faults().fail(GpuCall::Map, 0x887A0005);
  EXPECT_EQ(context_->map(*staging, 0, MapType::Read, 0).error().hr, 0x887A0005u);
  EXPECT_TRUE(context_->map(*staging, 0, MapType::Read, 0)) << "the fault was for one call";
}

TEST_F(GpuStandIn, CopyBetweenDifferentTexturesDoesNothing) {
  // copy_resource returns nothing, so a refusal shows only in the destination: a texture made
  // without pixels reads 0, and a copy that went through would leave 1 there.
  std::vector<std::uint8_t> ones(8 * 8 * 4, 1);
  auto source = texture(rgba(8, 8), ones);
  TextureDesc other = rgba(8, 8);
  other.format = DxgiFormat::B8G8R8A8Unorm;
  auto bgra = texture(other);
  auto smaller = texture(rgba(8, 4));
  context_->copy_resource(*bgra, *source);
  context_->copy_resource(*smaller, *source);
  EXPECT_EQ(bgra->bytes()[0], 0);
  EXPECT_EQ(smaller->bytes()[0], 0);
}

// A copy shares the pixels until one side is written. A draw's writable view keeps
// the old pixels wherever the draw may not write (outside its rectangle, in row
// padding), and never changes what the copy holds.
TEST_F(GpuStandIn, WritableViewOfADrawLeavesTheCopyAndTheUndrawnBytesAlone) {
  // The last byte of the view tells whether the old pixels were carried over. With the left column
  // excluded that byte lies inside the rectangle and still has to read 7, because one excluded
  // column is enough to bring the old content along. When the rectangle covers the whole texture
  // nothing old has to survive, so the copying is skipped.
  struct Case {
    const char* what;
    std::uint32_t w, h;
    std::int32_t x0, y0, x1, y1;
    bool copies_old_pixels;
  } const cases[] = {
      {"the whole texture", 8, 4, 0, 0, 8, 4, false},
      {"one row left out", 8, 4, 0, 0, 8, 3, true},
      {"one column left out", 8, 4, 1, 0, 8, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> sevens(std::size_t{c.w} * c.h * 4, 7);
    auto target = texture(rgba(c.w, c.h), sevens);
    auto copy = texture(rgba(c.w, c.h));
    context_->copy_resource(*copy, *target);
    // Without shared storage at this point the checks below would pass without showing anything.
    ASSERT_TRUE(copy->shares_storage_with(*target));
    auto view = target->bytes_for_rect(c.x0, c.y0, c.x1, c.y1);
    // Asking for the writable view already separates the two textures, before a byte is written.
    EXPECT_FALSE(copy->shares_storage_with(*target));
    EXPECT_EQ(view[view.size() - 1] == 7, c.copies_old_pixels);
    std::fill(view.begin(), view.end(), 9);
    // as_const selects the read-only form of bytes(), so looking at the copy does not count as a
    // request to write to it.
    EXPECT_EQ(std::as_const(*copy).bytes()[0], 7) << "the copy keeps its pixels";
  }
  // Padded rows keep their padding: a staging texture's rows are aligned wider.
  auto staging = texture(rgba(3, 2, Usage::Staging, 0, kCpuAccessRead));
  // Three pixels take 12 bytes, so index 12 is padding only if the row is wider than that.
  ASSERT_GT(staging->row_pitch(), 12u);
  auto copy = texture(rgba(3, 2, Usage::Staging, 0, kCpuAccessRead));
  context_->copy_resource(*copy, *staging);
  staging->bytes()[12] = 5;  // padding after the first row
  // The second copy makes the textures share storage again, now with the 5 in the padding. The
  // rectangle then covers all the pixels but not the padding, so the new storage still has to
  // receive the old bytes.
  context_->copy_resource(*copy, *staging);
  EXPECT_EQ(staging->bytes_for_rect(0, 0, 3, 2)[12], 5);
}

// A pixel stage that writes its interpolated uv and the derivatives' sizes.
Float4 uv_vertex(std::uint32_t id, Float4& varying) {
  // Ids 0, 1 and 2 give uv (0,0), (2,0) and (0,2), which become the positions (-1,1), (3,1) and
  // (-1,-3). This one oversized triangle contains the whole viewport, and uv runs from 0 to 1
  // across the visible part, so no vertex buffer is needed.
  float u = static_cast<float>((id << 1) & 2), v = static_cast<float>(id & 2);
  varying = {u, v, 0, 0};
  return {u * 2 - 1, 1 - v * 2, 0, 1};
}
Float4 uv_pixel(const PixelInput& p, std::span<const TextureReader, kPixelShaderSlots>) {
  // The derivatives are doubled to use more of the 8-bit range: a width of 10 gives 0.1 * 2 * 255
  // = 51. The absolute value keeps a negative slope from being clamped to zero.
  return {p.varying.x, p.varying.y, std::fabs(p.ddx.x) * 2.0f, std::fabs(p.ddy.y) * 2.0f};
}
Float4 copy_pixel(const PixelInput& p, std::span<const TextureReader, kPixelShaderSlots> r) {
  // The position is that of a pixel centre, so truncating 1.5 selects texel 1.
  return r[0].load(static_cast<std::int32_t>(p.position.x), static_cast<std::int32_t>(p.position.y));
}
// An entry fills only the function pointer of its own stage and leaves the other null. The tests
// pick an entry by its name together with a matching profile.
constexpr ShaderEntry kEntries[] = {
    {"vs", ShaderStage::Vertex, uv_vertex, nullptr},
    {"uv", ShaderStage::Pixel, nullptr, uv_pixel},
    {"copy", ShaderStage::Pixel, nullptr, copy_pixel},
};
constexpr ShaderSource kSource{"// test shaders", kEntries};

TEST_F(GpuStandIn, CompilerChecksEntryPointAndProfile) {
  EXPECT_TRUE(d3d_compile(*graphics_, kSource, "vs", "vs_4_0", 0, 0));
  // Two different mistakes give the same error: here the entry exists but belongs to the vertex
  // stage, and in the next line the name is not in kEntries.
  EXPECT_EQ(d3d_compile(*graphics_, kSource, "vs", "ps_4_0", 0, 0).error().hr, kEFail);
  EXPECT_EQ(d3d_compile(*graphics_, kSource, "main", "ps_4_0", 0, 0).error().hr, kEFail);
  auto vs_code = d3d_compile(*graphics_, kSource, "vs", "vs_4_0", 0, 0);
  // The compiled code remembers its stage, so vertex code is refused again when a pixel shader is
  // made from it.
  EXPECT_EQ(device_->create_pixel_shader(**vs_code).error().hr, kEInvalidArg);
}

TEST_F(GpuStandIn, FullScreenTriangleCoversEveryPixelWithInterpolatedVaryingsAndDerivatives) {
  // Width and height differ so that mixed-up axes show: the horizontal derivative becomes 51 and
  // the vertical one 102.
  const std::uint32_t w = 10, h = 5;
  auto target = texture(rgba(w, h, Usage::Default, kBindRenderTarget));
  auto rtv = device_->create_render_target_view(target);
  auto vs = device_->create_vertex_shader(**d3d_compile(*graphics_, kSource, "vs", "vs_4_0", 0, 0));
  auto ps = device_->create_pixel_shader(**d3d_compile(*graphics_, kSource, "uv", "ps_4_0", 0, 0));
  ASSERT_TRUE(rtv && vs && ps);
  context_->ia_set_primitive_topology(PrimitiveTopology::TriangleList);
  context_->vs_set_shader(*vs);
  context_->ps_set_shader(*ps);
  std::shared_ptr<RenderTargetView> targets[] = {*rtv};
  context_->om_set_render_targets(targets);
  Viewport vp{0, 0, static_cast<float>(w), static_cast<float>(h), 0, 1};
  context_->rs_set_viewports({&vp, 1});
  context_->draw(3, 0);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = target->bytes().data() + y * target->row_pitch() + x * 4;
      // Sampling happens at pixel centres: the first column expects 0.5 / 10 * 255 = 12.75,
      // rounded to 13. The tolerance of 1 allows for a different rounding.
      EXPECT_NEAR(p[0], std::lround((x + 0.5) / w * 255), 1) << x << "," << y;
      EXPECT_NEAR(p[1], std::lround((y + 0.5) / h * 255), 1) << x << "," << y;
      EXPECT_NEAR(p[2], std::lround(2.0 / w * 255), 1);  // |ddx(u)| = 1 / width
      EXPECT_NEAR(p[3], std::lround(2.0 / h * 255), 1);  // |ddy(v)| = 1 / height
    }
  context_->clear_state();
  // The first draw left about 13 in this byte, so it is zeroed after the state is cleared; a
  // second draw that still took effect would bring the value back.
  std::fill(target->bytes().begin(), target->bytes().end(), 0);
  context_->draw(3, 0);
  EXPECT_EQ(target->bytes()[0], 0) << "a cleared pipeline draws nothing";
}

TEST_F(GpuStandIn, PixelStageReadsTheBoundResourceInBothByteOrders) {
  std::vector<std::uint8_t> pixels = {10, 20, 30, 40, 50, 60, 70, 80};
  TextureDesc sd = rgba(2, 1, Usage::Default, kBindShaderResource);
  auto source = texture(sd, pixels);
  TextureDesc td = rgba(2, 1, Usage::Default, kBindRenderTarget);
  td.format = DxgiFormat::B8G8R8A8Unorm;
  auto target = texture(td);
  std::shared_ptr<ShaderResourceView> views[] = {*device_->create_shader_resource_view(source)};
  std::shared_ptr<RenderTargetView> targets[] = {*device_->create_render_target_view(target)};
  EXPECT_EQ(device_->create_render_target_view(source).error().hr, kEInvalidArg) << "not a render target";
  context_->ia_set_primitive_topology(PrimitiveTopology::TriangleList);
  context_->vs_set_shader(*device_->create_vertex_shader(**d3d_compile(*graphics_, kSource, "vs", "vs_4_0", 0, 0)));
  context_->ps_set_shader(*device_->create_pixel_shader(**d3d_compile(*graphics_, kSource, "copy", "ps_4_0", 0, 0)));
  context_->ps_set_shader_resources(0, views);
  context_->om_set_render_targets(targets);
  Viewport vp{0, 0, 2, 1, 0, 1};
  context_->rs_set_viewports({&vp, 1});
  context_->draw(3, 0);
  // The shader passes colours on as R, G, B, A, while the target stores B first: 10, 20, 30, 40
  // becomes 30, 20, 10, 40 in memory.
  const std::vector<std::uint8_t> expected = {30, 20, 10, 40, 70, 60, 50, 80};
  EXPECT_EQ(std::vector<std::uint8_t>(target->bytes().begin(), target->bytes().end()), expected);
}

// Independent BT.709 reference in floating point.
struct Yuv {
  // Values on the 8-bit limited-range scale, kept unrounded so that the tolerance is applied only
  // once, in the comparison.
  double y, u, v;
};
Yuv bt709_limited(double r, double g, double b) {
  // Luma is scaled to 16..235 and chroma to 16..240 around 128. The divisors are 2 * (1 - 0.0722)
  // and 2 * (1 - 0.2126), the largest swings of blue and red. White gives y = 235 with u = v =
  // 128; pure blue gives u = 128 + 112 = 240.
  double yl = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {16 + 219 * yl / 255, 128 + 224 * (b - yl) / (1.8556 * 255), 128 + 224 * (r - yl) / (1.5748 * 255)};
}

TEST_F(GpuStandIn, VideoProcessorBlitConvertsFullRangeRgbToLimitedBt709Nv12) {
  const std::uint32_t w = 16, h = 8;
  std::vector<std::uint8_t> pixels(w * h * 4);
  for (std::uint32_t i = 0; i < w * h; ++i) {
    // The three channels change at different rates and wrap at 256, so swapped channels or shifted
    // pixels give clearly different results.
    pixels[i * 4 + 0] = static_cast<std::uint8_t>(i * 37);
    pixels[i * 4 + 1] = static_cast<std::uint8_t>(255 - i * 11);
    pixels[i * 4 + 2] = static_cast<std::uint8_t>(i * 5 + 90);
    pixels[i * 4 + 3] = 255;
  }
  auto input = texture(rgba(w, h, Usage::Default, kBindRenderTarget), pixels);
  TextureDesc nd = rgba(w, h, Usage::Default, kBindRenderTarget);
  nd.format = DxgiFormat::Nv12;
  auto output = texture(nd);
  auto video = query_video_device(*device_);
  auto vctx = query_video_context(*context_);
  ASSERT_TRUE(video && vctx);
  VideoContentDesc content;
  content.input_width = content.output_width = w;
  content.input_height = content.output_height = h;
  auto enumerator = (*video)->create_video_processor_enumerator(content);
  ASSERT_TRUE(enumerator);
  // The answer depends on direction: RGBA is accepted only as input here and NV12 only as output.
  EXPECT_EQ(*(*enumerator)->check_format(DxgiFormat::R8G8B8A8Unorm), kVideoFormatSupportInput);
  EXPECT_EQ(*(*enumerator)->check_format(DxgiFormat::Nv12), kVideoFormatSupportOutput);
  auto processor = (*video)->create_video_processor(**enumerator, 0);
  auto in_view = (*video)->create_input_view(input, **enumerator);
  auto out_view = (*video)->create_output_view(output, **enumerator, 0);
  ASSERT_TRUE(processor && in_view && out_view);
  (*processor)->stream_color_space = VideoColorSpace{true, true, false};
  (*processor)->output_color_space = VideoColorSpace{true, true, true};
  VideoStream stream{true, *in_view};
  ASSERT_TRUE((*vctx)->blit(**processor, **out_view, 0, {&stream, 1}));

  const std::uint8_t* y_plane = output->bytes().data();
  // In NV12 the interleaved U and V bytes follow the h luma rows and use the same row pitch. For
  // 16x8 that is four rows of eight pairs.
  const std::uint8_t* uv_plane = y_plane + output->row_pitch() * h;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = pixels.data() + (y * w + x) * 4;
      EXPECT_NEAR(y_plane[y * output->row_pitch() + x], bt709_limited(p[0], p[1], p[2]).y, 1.0) << x << "," << y;
    }
  for (std::uint32_t y = 0; y < h; y += 2)
    for (std::uint32_t x = 0; x < w; x += 2) {
      // One chroma pair stands for a 2x2 block, so the reference converts the average of its four
      // pixels. The block at x = 2, y = 2 is found in chroma row 1, with U at byte 2 and V at byte
      // 3.
      double r = 0, g = 0, b = 0;
      for (std::uint32_t dy = 0; dy < 2; ++dy)
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          const std::uint8_t* p = pixels.data() + ((y + dy) * w + x + dx) * 4;
          r += p[0] / 4.0;
          g += p[1] / 4.0;
          b += p[2] / 4.0;
        }
      Yuv want = bt709_limited(r, g, b);
      EXPECT_NEAR(uv_plane[(y / 2) * output->row_pitch() + x], want.u, 1.0);
      EXPECT_NEAR(uv_plane[(y / 2) * output->row_pitch() + x + 1], want.v, 1.0);
    }

  // With its only stream switched off, the blit has to report an error and not quietly succeed.
  VideoStream disabled{false, *in_view};
  EXPECT_EQ((*vctx)->blit(**processor, **out_view, 0, {&disabled, 1}).error().hr, kEInvalidArg);
}

TEST_F(GpuStandIn, EachMachineKeepsItsOwnGraphicsAndItsDevicesKnowIt) {
  Machine first;
  Machine second;
  first.graphics().faults->fail(GpuCall::CreateDevice, kEOutOfMemory, 0);
  EXPECT_EQ(d3d11_create_device(first.graphics(), nullptr, DriverType::Hardware, 0, {}).error().hr, kEOutOfMemory);
  auto created = d3d11_create_device(second.graphics(), nullptr, DriverType::Hardware, 0, {});
  ASSERT_TRUE(created) << "a fault of one machine stays on it";
  EXPECT_EQ(&created->device->graphics(), &second.graphics());
  EXPECT_EQ(created->device->adapter(), second.graphics().adapters[0]);
  EXPECT_NE(second.graphics().adapters[0], first.graphics().adapters[0]);
  // A failing call is counted as well: each machine saw one creation, and only the one on the
  // first failed.
  EXPECT_EQ(first.graphics().faults->count(GpuCall::CreateDevice), 1u);
  EXPECT_EQ(second.graphics().faults->count(GpuCall::CreateDevice), 1u);
}

TEST_F(GpuStandIn, AdapterWithoutNv12OutputSaysSo) {
  auto machine = GraphicsMachine::standard();
  // The settings are copied, changed and put into a new Adapter before the device is created,
  // because the device takes its adapter from this list.
  AdapterSettings s = machine->adapters[0]->settings();
  s.video_nv12_output = false;
  machine->adapters[0] = std::make_shared<Adapter>(s);
  auto created = d3d11_create_device(*machine, nullptr, DriverType::Hardware, 0, {});
  VideoContentDesc content;
  content.input_width = content.output_width = content.input_height = content.output_height = 2;
  auto enumerator = (*query_video_device(*created->device))->create_video_processor_enumerator(content);
  // Zero means that the format is usable neither as input nor as output.
  EXPECT_EQ(*(*enumerator)->check_format(DxgiFormat::Nv12), 0u);
  auto dxgi = query_dxgi_device(*created->device);
  EXPECT_EQ((*(*dxgi)->get_adapter())->get_desc()->luid, (Luid{0x1000, 0}));
}

}  // namespace
}  // namespace pexolan::win
