/*
 * Shrinks frames and reads them back on a Direct3D device, then holds the bytes against values
 * worked out on the CPU. Seeded noise goes through downscale_on_gpu, and the result may differ by
 * at most one step per byte from a plain double-precision box filter; the fixed-point kernel is
 * also run directly on weights built here. The scaler and the staging holder are caches owned by
 * the caller, so tests pass the same one to several calls to see what is kept and what is rebuilt.
 * Faults set on a device make one chosen call fail, which shows what state a failure leaves
 * behind. Where a staging texture is used again, it is unmapped first.
 */
#include "capture/video_box_kernel.h"
#include "capture/video_gpu_scale.h"
#include "capture/video_readback.h"
#include "platform/win/graphics/graphics_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

namespace pexolan::capture {
namespace {

using win::TextureDesc;

// GoogleTest builds a new fixture for each test, so faults and context switches set on device_ end
// with the test that set them.
class GpuFrameServices : public ::testing::Test {
 protected:
  // graphics_ has an initialiser in the class, so it is already set when this body runs, even
  // though it is declared further down.
  GpuFrameServices() { device_ = make_device(*graphics_); }
  static std::shared_ptr<win::Device> make_device(win::GraphicsMachine& graphics) {
    return win::d3d11_create_device(graphics, nullptr, win::DriverType::Hardware, 0, {})->device;
  }
  // A null device means the fixture's own. Callers working on a second device must pass it,
  // because a texture can only be used with the context of the device that made it. The creation
  // result is dereferenced unchecked, so a fault meant for later code must not hit this call.
  std::shared_ptr<win::Texture2D> frame(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& px,
                                        win::Device* device = nullptr) {
    TextureDesc d;
    d.width = w;
    d.height = h;
    return *(device ? device : device_.get())->create_texture_2d(d, px);
  }
  win::DeviceContext& context() { return *device_->immediate_context(); }
  std::shared_ptr<win::GraphicsMachine> graphics_ = win::GraphicsMachine::standard();
  std::shared_ptr<win::Device> device_;
};

// The same seed gives the same bytes on every run and platform, since the standard fixes the
// output of mt19937. Callers can therefore rebuild an identical frame instead of keeping it.
std::vector<std::uint8_t> noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  return px;
}

// A straightforward area-weighted box filter in double precision.
std::vector<double> box_filter(const std::vector<std::uint8_t>& px, std::uint32_t sw, std::uint32_t sh,
                               std::uint32_t ow, std::uint32_t oh) {
  std::vector<double> out(static_cast<std::size_t>(ow) * oh * 4);
  // Source texels per output pixel, which need not be whole: 7 texels onto 3 pixels gives 2.333.
  const double fx = double(sw) / ow, fy = double(sh) / oh;
  for (std::uint32_t j = 0; j < oh; ++j)
    for (std::uint32_t i = 0; i < ow; ++i) {
      const double x0 = i * fx, x1 = (i + 1) * fx, y0 = j * fy, y1 = (j + 1) * fy;
      double sum[4] = {0, 0, 0, 0};
      // Visits each texel the box touches, even partly. The min keeps the loop inside the image
      // should rounding put y1 or x1 slightly past the edge.
      for (std::uint32_t y = std::uint32_t(y0); y < std::min<double>(sh, std::ceil(y1)); ++y)
        for (std::uint32_t x = std::uint32_t(x0); x < std::min<double>(sw, std::ceil(x1)); ++x) {
          // The weight is the area of the texel that lies inside the box. Going from 7 to 3, pixel
          // 1 spans 2.333 to 4.667, so texels 2, 3 and 4 count 0.667, 1 and 0.667 along x.
          const double w = (std::min<double>(x1, x + 1) - std::max<double>(x0, x)) *
                           (std::min<double>(y1, y + 1) - std::max<double>(y0, y));
          for (int c = 0; c < 4; ++c) sum[c] += w * px[(std::size_t(y) * sw + x) * 4 + c];
        }
      // The weights of one box add up to its area, fx * fy, so this division turns the sum into a
      // mean.
      for (int c = 0; c < 4; ++c) out[(std::size_t(j) * ow + i) * 4 + c] = sum[c] / (fx * fy);
    }
  return out;
}

struct ScaleCase {
  std::uint32_t sw, sh, ow, oh;
};

TEST_F(GpuFrameServices, DownscaleMatchesAPlainBoxFilter) {
  // Covers uneven ratios, an unchanged size (33x33), a strong reduction (300 to 7 is about 43
  // texels per pixel) and a common video size.
  const ScaleCase cases[] = {{7, 5, 3, 2}, {64, 36, 40, 27}, {33, 33, 33, 33}, {300, 200, 7, 5}, {1920, 1080, 1280, 720}};
  // One scaler serves all the cases, so each change of size also exercises the replacement of its
  // textures.
  GpuScaler scaler;
  for (const ScaleCase& c : cases) {
    auto px = noise(c.sw, c.sh, c.sw * 31 + c.oh);
    auto source = frame(c.sw, c.sh, px);
    auto out = downscale_on_gpu(scaler, *device_, context(), *source, c.ow, c.oh);
    ASSERT_TRUE(out) << c.sw << "x" << c.sh;
    ASSERT_EQ((*out)->desc().width, c.ow);
    ASSERT_EQ((*out)->desc().height, c.oh);
    auto want = box_filter(px, c.sw, c.sh, c.ow, c.oh);
    int worst = 0;
    for (std::uint32_t y = 0; y < c.oh; ++y)
      for (std::uint32_t x = 0; x < c.ow * 4; ++x) {
        // Texture rows lie row_pitch apart and may be padded, while the rows of want are tight, so
        // the two sides need different offsets. x counts bytes, not pixels.
        int got = (*out)->bytes()[y * (*out)->row_pitch() + x];
        worst = std::max(worst, std::abs(got - int(std::lround(want[y * c.ow * 4 + x]))));
      }
    EXPECT_LE(worst, 1) << c.sw << "x" << c.sh << " -> " << c.ow << "x" << c.oh;
  }
}

// The direct kernel runs in fixed point; the rasteriser runs the reference kernel
// in float. Both are within one step of the exact mean, so of each other too.
TEST_F(GpuFrameServices, DirectKernelStaysWithinOneStepOfTheRasteriser) {
  const ScaleCase cases[] = {{7, 5, 3, 2}, {64, 36, 40, 27}, {33, 33, 33, 33}, {300, 200, 7, 5}, {640, 360, 427, 240},
                             {1921, 1081, 1280, 720}};
  for (win::DxgiFormat format : {win::DxgiFormat::R8G8B8A8Unorm, win::DxgiFormat::B8G8R8A8Unorm})
    for (const ScaleCase& c : cases) {
      auto px = noise(c.sw, c.sh, c.sw * 7 + c.oh);
      TextureDesc d;
      d.width = c.sw;
      d.height = c.sh;
      d.format = format;
      auto source = *device_->create_texture_2d(d, px);
      std::vector<std::uint8_t> results[2];
      for (bool direct : {true, false}) {
        // A new scaler for each pass keeps anything made under one setting from being reused under
        // the other.
        GpuScaler scaler;
        context().set_direct_kernels(direct);
        auto out = downscale_on_gpu(scaler, *device_, context(), *source, c.ow, c.oh);
        ASSERT_TRUE(out);
        const auto bytes = std::as_const(**out).bytes();
        // The bytes are copied because out and the scaler both end with this pass. Slot 0 holds
        // the direct kernel's result and slot 1 the rasteriser's.
        results[direct ? 0 : 1].assign(bytes.begin(), bytes.end());
      }
      context().set_direct_kernels(true);
      ASSERT_EQ(results[0].size(), results[1].size());
      int worst = 0;
      for (std::size_t i = 0; i < results[0].size(); ++i)
        worst = std::max(worst, std::abs(int(results[0][i]) - int(results[1][i])));
      EXPECT_LE(worst, 1) << c.sw << "x" << c.sh << " -> " << c.ow << "x" << c.oh;
    }
}

// The runs of an even box over `texels` texels shrunk to `pixels`.
std::vector<std::vector<float>> even_runs(std::uint32_t texels, std::uint32_t pixels, std::vector<BoxRun>& runs) {
  // Owns the weights that the runs only view. The caller must keep the returned vector alive as
  // long as it uses the runs, and must pass runs in empty, because the last loop indexes it from
  // 0.
  std::vector<std::vector<float>> weights(pixels);
  const double ratio = double(texels) / pixels;
  for (std::uint32_t p = 0; p < pixels; ++p) {
    const double lo = p * ratio, hi = std::min<double>(texels, (p + 1) * ratio);
    const auto first = static_cast<std::int32_t>(std::floor(lo));
    // Each weight is the length of the texel inside [lo, hi). For 5 texels onto 2 pixels, pixel 0
    // covers 0 to 2.5 and gets 1, 1, 0.5; pixel 1 starts at texel 2 and gets 0.5, 1, 1. Both total
    // 2.5, the third value stored in the run.
    for (double t = first; t < std::ceil(hi); t += 1)
      weights[p].push_back(static_cast<float>(std::min(hi, t + 1) - std::max(lo, t)));
    runs.push_back({first, {}, static_cast<float>(hi - lo)});
  }
  // Returning the outer vector leaves the inner buffers where they are, so these views stay valid
  // for the caller.
  for (std::uint32_t p = 0; p < pixels; ++p) runs[p].weights = weights[p];
  return weights;
}

// Runs the same axes through both forms, which must agree byte for byte, with and without the
// channel swap. Only the second output is then measured against the reference, since equality
// already ties the first one to it.
TEST(BoxFilterFixed, VectorAndPlainFormsWriteTheSameBytes) {
  const ScaleCase cases[] = {{7, 5, 3, 2},     {64, 36, 40, 27},    {33, 33, 33, 33}, {65, 9, 17, 3},
                             {1920, 1080, 1280, 720}, {1921, 1079, 641, 359}, {100, 100, 4, 4}};
  for (const ScaleCase& c : cases)
    for (bool swap : {false, true}) {
      std::vector<BoxRun> column_runs, row_runs;
      // cw and rw are not read again, but they own the weights behind the runs and so must outlive
      // make_box_axis.
      const auto cw = even_runs(c.sw, c.ow, column_runs);
      const auto rw = even_runs(c.sh, c.oh, row_runs);
      BoxAxis columns, rows;
      ASSERT_TRUE(make_box_axis(column_runs, static_cast<std::int32_t>(c.sw), columns));
      ASSERT_TRUE(make_box_axis(row_runs, static_cast<std::int32_t>(c.sh), rows));
      const auto px = noise(c.sw, c.sh, c.sw + c.oh);
      std::vector<std::uint8_t> out[2];
      for (int v = 0; v < 2; ++v) {
        // The filler makes a pixel that was never written stand out against the reference, unless
        // its true mean happens to be close to the filler.
        out[v].assign(std::size_t{c.ow} * c.oh * 4, 0xEE);
        box_filter_fixed(px.data(), std::size_t{c.sw} * 4, columns, rows, {out[v].data(), std::size_t{c.ow} * 4, swap},
                         v == 0);
      }
      EXPECT_EQ(out[0], out[1]) << c.sw << "x" << c.sh << " -> " << c.ow << "x" << c.oh << (swap ? " swapped" : "");
      const auto want = box_filter(px, c.sw, c.sh, c.ow, c.oh);
      int worst = 0;
      for (std::size_t i = 0; i < want.size(); ++i) {
        // With swap on, channels 0 and 2 trade places within a pixel: i = 4 looks at byte 6, i = 6
        // at byte 4, and i = 5 stays. Channel 3 is left out because the formula would send it to
        // the pixel before.
        const std::size_t channel = i % 4, at = swap && channel != 3 ? i - channel + (2 - channel) : i;
        worst = std::max(worst, std::abs(int(out[1][at]) - int(std::lround(want[i]))));
      }
      EXPECT_LE(worst, 1) << c.sw << "x" << c.sh << " -> " << c.ow << "x" << c.oh;
    }
}

TEST(BoxFilterFixed, AxesItCannotFilterAreRefused) {
  const std::vector<float> wide(BoxAxis::kMaxTaps + 1, 1.0f), two{1.0f, 1.0f};
  struct Refused {
    const char* what;
    BoxRun run;
    // Each row breaks one rule. Two weights from texel 63 would need texel 64 of an axis that ends
    // at 63. The last row looks harmless, but a one-weight run is stored with two taps, as the
    // edge case below shows, and an axis of one texel has no room for them.
    std::int32_t texels;
  } const refused[] = {
      {"wider than the taps", {0, wide, float(wide.size())}, 64},
      {"past the last texel", {63, two, 2.0f}, 64},
      {"before the first", {-1, two, 2.0f}, 64},
      {"more taps than texels", {0, std::span<const float>(two).first(1), 1.0f}, 1},
  };
  for (const Refused& r : refused) {
    BoxAxis axis;
    EXPECT_FALSE(make_box_axis({&r.run, 1}, r.texels, axis)) << r.what;
  }
  // A run at the right edge starts earlier, with its weights further in.
  const std::vector<float> one{1.0f};
  // The run covers only texel 4 of 5. Two taps starting there would reach texel 5, so the start
  // moves back to 3 and the leading tap gets weight 0.
  const BoxRun edge{4, one, 1.0f};
  BoxAxis axis;
  ASSERT_TRUE(make_box_axis({&edge, 1}, 5, axis));
  EXPECT_EQ(axis.first, std::vector<std::int32_t>{3});
  // A run's total weight maps to 1 << kWeightBits. That value has to fit a signed 16-bit weight,
  // so this line compiles only while kWeightBits is at most 14.
  EXPECT_EQ(axis.weight, (std::vector<std::int16_t>{0, 1 << BoxAxis::kWeightBits}));
}

// Each output pixel covers exactly two whole columns of equal value, so the result must be exact,
// with no one-step tolerance. Any shift of the sampling position would mix 0 and 255.
TEST_F(GpuFrameServices, HalvingColumnsOfZeroAndOneGivesZeroLeftAndOneRight) {
  std::vector<std::uint8_t> px;
  for (int row = 0; row < 4; ++row)
    for (std::uint8_t v : {0, 0, 255, 255}) px.insert(px.end(), {v, v, v, v});
  GpuScaler scaler;
  auto out = downscale_on_gpu(scaler, *device_, context(), *frame(4, 4, px), 2, 2);
  ASSERT_TRUE(out);
  for (std::uint32_t y = 0; y < 2; ++y) {
    const std::uint8_t* row = (*out)->bytes().data() + y * (*out)->row_pitch();
    EXPECT_EQ(std::vector<std::uint8_t>(row, row + 8), (std::vector<std::uint8_t>{0, 0, 0, 0, 255, 255, 255, 255}));
  }
  EXPECT_FALSE(context().pipeline().target) << "the context state is cleared after the draw";
  EXPECT_FALSE(context().pipeline().pixel);
}

TEST_F(GpuFrameServices, RefusesSourcesItCannotShrink) {
  struct Refused {
    const char* what;
    std::uint32_t mips, slices, samples, ow, oh;
  };
  // The source is always 8x8, and each row departs from an acceptable request in a single respect,
  // so a refusal can be traced to that one check.
  const Refused refused[] = {
      {"wider output", 1, 1, 1, 9, 4}, {"taller output", 1, 1, 1, 4, 9}, {"zero width", 1, 1, 1, 0, 4},
      {"two slices", 1, 2, 1, 4, 4},   {"multisampled", 1, 1, 4, 4, 4},  {"two mips", 2, 1, 1, 4, 4},
  };
  GpuScaler scaler;
  for (const Refused& r : refused) {
    TextureDesc d;
    d.width = d.height = 8;
    d.mip_levels = r.mips;
    d.array_size = r.slices;
    d.sample.count = r.samples;
    auto source = *device_->create_texture_2d(d);
    EXPECT_EQ(downscale_on_gpu(scaler, *device_, context(), *source, r.ow, r.oh).error().hr, win::kEInvalidArg)
        << r.what;
  }
  // The scaler was shared by all the refused calls, so an empty shader shows that the checks come
  // before any object is created.
  EXPECT_FALSE(scaler.vertex_shader) << "nothing was made for refused sources";
}

TEST_F(GpuFrameServices, ScalerKeepsItsObjectsUntilSizeFormatOrDeviceChanges) {
  GpuScaler scaler;
  auto a = frame(16, 16, noise(16, 16, 1));
  auto first = *downscale_on_gpu(scaler, *device_, context(), *a, 8, 8);
  auto shader = scaler.pixel_shader;
  // Equality here means the very same texture is handed back, so a later call draws over an
  // earlier result. A caller who still needs the old picture must copy it first.
  EXPECT_EQ(*downscale_on_gpu(scaler, *device_, context(), *a, 8, 8), first);
  auto second = *downscale_on_gpu(scaler, *device_, context(), *frame(20, 16, noise(20, 16, 2)), 8, 8);
  EXPECT_NE(second, first) << "a new source size makes new textures";
  EXPECT_EQ(scaler.pixel_shader, shader) << "but keeps the shaders";

  auto other = make_device(*graphics_);
  auto third = *downscale_on_gpu(scaler, *other, *other->immediate_context(), *frame(20, 16, noise(20, 16, 2), other.get()), 8, 8);
  EXPECT_NE(scaler.pixel_shader, shader) << "another device makes new shaders";
  EXPECT_EQ(third->device(), other);

  // The new 4x4 output size forces the textures to be rebuilt, which is where the fault strikes.
  // It fails only one call: the same request succeeds below without a reset, showing that the
  // scaler recovers from a half-finished rebuild.
  other->faults().fail(win::GpuCall::CreateRenderTargetView, win::kEOutOfMemory);
  auto failed = downscale_on_gpu(scaler, *other, *other->immediate_context(), *frame(20, 16, {}, other.get()), 4, 4);
  EXPECT_EQ(failed.error().hr, win::kEOutOfMemory);
  EXPECT_FALSE(scaler.output) << "a failed rebuild leaves no textures";
  EXPECT_TRUE(downscale_on_gpu(scaler, *other, *other->immediate_context(), *frame(20, 16, {}, other.get()), 4, 4));

  // Shaders are kept per device, so only a device new to the scaler reaches the shader creation
  // that is set to fail.
  auto broken = make_device(*graphics_);
  broken->faults().fail(win::GpuCall::CreatePixelShader, win::kEFail);
  EXPECT_EQ(downscale_on_gpu(scaler, *broken, *broken->immediate_context(), *frame(8, 8, {}, broken.get()), 4, 4).error().hr,
            win::kEFail);
}

TEST_F(GpuFrameServices, StagingIsReusedUntilTheDescriptionOrDeviceChanges) {
  ReadbackStaging staging;
  auto px = noise(32, 8, 3);
  // Each pass makes a new source texture with the same description, so the allocation count must
  // stay at 1.
  for (int i = 0; i < 3; ++i) {
    auto m = map_frame_for_readback(staging, *device_, context(), *frame(32, 8, px));
    ASSERT_TRUE(m);
    // Compares just the first row, because later rows start at the mapped pitch, which may exceed
    // 32 * 4 bytes.
    EXPECT_EQ(std::memcmp(m->data, px.data(), 32 * 4), 0);
    // Direct3D 11 does not allow copying into a mapped texture, so it is released before the next
    // pass reuses it.
    context().unmap(*m->staging, 0);
  }
  EXPECT_EQ(staging.staging_allocations, 1u);
  auto m = map_frame_for_readback(staging, *device_, context(), *frame(64, 8, noise(64, 8, 4)));
  ASSERT_TRUE(m);
  context().unmap(*m->staging, 0);
  EXPECT_EQ(staging.staging_allocations, 2u) << "a new resolution makes a new staging texture";
  auto other = make_device(*graphics_);
  m = map_frame_for_readback(staging, *other, *other->immediate_context(), *frame(64, 8, {}, other.get()));
  ASSERT_TRUE(m);
  EXPECT_EQ(staging.staging_allocations, 3u) << "another device makes a new staging texture";
  other->immediate_context()->unmap(*m->staging, 0);

  other->faults().fail(win::GpuCall::Map, 0x887A0005);
  EXPECT_EQ(map_frame_for_readback(staging, *other, *other->immediate_context(), *frame(64, 8, {}, other.get())).error().hr,
            0x887A0005u);
  // The frame argument creates a texture before the mapping starts, so the fault has to let that
  // first creation through and hit the staging texture. Width 65 instead of 64 makes sure a new
  // staging texture is needed.
  other->faults().fail(win::GpuCall::CreateTexture2D, win::kEOutOfMemory, 1, 1);
  EXPECT_EQ(map_frame_for_readback(staging, *other, *other->immediate_context(), *frame(65, 8, {}, other.get())).error().hr,
            win::kEOutOfMemory);
}

TEST_F(GpuFrameServices, PaddedRowsArePackedOnlyWhenCompactionIsAsked) {
  // A row holds 1916 * 4 = 7664 bytes but is mapped with a pitch of 7680, leaving 16 bytes of
  // padding to remove.
  const std::uint32_t w = 1916, h = 4;
  auto px = noise(w, h, 5);
  ReadbackStaging staging;
  auto m = map_frame_for_readback(staging, *device_, context(), *frame(w, h, px));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->row_pitch, 7680u);
  std::vector<std::uint8_t> rows;
  PackedRows tight = pack_mapped_rows(*m, rows, w, h, true);
  EXPECT_EQ(tight.stride, 7664u);
  EXPECT_EQ(tight.length, 7664u * h);
  EXPECT_EQ(std::vector<std::uint8_t>(tight.pixels, tight.pixels + tight.length), px);
  // Without compaction the result points straight into the mapped texture, so it is good only
  // until the unmap below. Its length counts the padding too: 7680 * 4 = 30720.
  PackedRows direct = pack_mapped_rows(*m, rows, w, h, false);
  EXPECT_EQ(direct.stride, 7680u);
  EXPECT_EQ(direct.pixels, m->data);
  EXPECT_EQ(direct.length, 7680u * h);
  context().unmap(*m->staging, 0);

  auto small = map_frame_for_readback(staging, *device_, context(), *frame(10, 2, noise(10, 2, 6)));
  PackedRows again = pack_mapped_rows(*small, rows, 10, 2, true);
  EXPECT_EQ(rows.size(), 7664u * h) << "the row buffer never shrinks";
  EXPECT_EQ(again.stride, 40u);
  // The 10x2 picture fills only 2 * 40 = 80 bytes, yet length reports the whole buffer, 7664 * 4 =
  // 30656. Stride and height tell where the picture ends; length does not.
  EXPECT_EQ(again.length, rows.size());
  context().unmap(*small->staging, 0);
}

TEST_F(GpuFrameServices, TightPitchNeedsNoCopy) {
  auto machine = win::GraphicsMachine::standard();
  // The adapter is replaced before the device is created, so the device is made with the new
  // alignment. At alignment 1 the pitch equals 10 * 4 = 40, and although compaction is asked for,
  // the mapped rows are returned as they are.
  win::AdapterSettings s = machine->adapters[0]->settings();
  s.staging_row_alignment = 1;
  machine->adapters[0] = std::make_shared<win::Adapter>(s);
  auto device = make_device(*machine);
  ReadbackStaging staging;
  auto m = map_frame_for_readback(staging, *device, *device->immediate_context(), *frame(10, 3, noise(10, 3, 7), device.get()));
  std::vector<std::uint8_t> rows;
  PackedRows packed = pack_mapped_rows(*m, rows, 10, 3, true);
  EXPECT_EQ(packed.pixels, m->data);
  EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace pexolan::capture
