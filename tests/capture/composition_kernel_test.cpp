// The composition's direct kernel against its pixel kernel run by the rasteriser:
// the same bytes for every rotation code, desktop and target byte order, pointer
// shape type and pointer position (inside, on the edges, partly outside, absent).
#include "capture/video_dxgi.h"
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/graphics/pixel_rows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>

namespace pexolan::capture {
namespace {

// A fixed seed makes the bytes the same on each run, so a failing case can be repeated. Each
// output of the generator gives one byte, its lowest 8 bits.
std::vector<std::uint8_t> noise(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> px(bytes);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  return px;
}

// One row of the position table: a label for the failure trace, the position handed to the
// constants, and the draw flag, where 0 leaves the pointer out.
struct Pointer {
  const char* where;
  std::int32_t x, y;
  std::int32_t draw;
};

// One composition draw, bound as the duplicator binds it.
class Composition : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a test gets its own device and pipeline and
  // shares them between its own draws. The graphics machine comes from its member initialiser and
  // therefore exists before this body runs.
  Composition() {
    device_ = win::d3d11_create_device(*graphics_, nullptr, win::DriverType::Hardware, 0, {})->device;
    pipeline_ = *create_composition_pipeline(*device_);
  }

  std::shared_ptr<win::Texture2D> desktop(std::uint32_t w, std::uint32_t h, win::DxgiFormat format, unsigned seed) {
    win::TextureDesc d;
    d.width = w;
    d.height = h;
    d.format = format;
    d.bind_flags = win::kBindShaderResource;
    // The initial data is packed without row padding, 4 bytes per pixel. Widening the width first
    // keeps the product in std::size_t.
    return *device_->create_texture_2d(d, noise(std::size_t{w} * h * 4, seed));
  }

  // Runs one composition into a new target and returns a copy of its bytes, so the result outlives
  // the texture. The noise laid under the picture is seeded from the target size alone (37 x 23
  // gives 37 * 7 + 23 = 282), so the direct and the pixel run of a case start from the same bytes,
  // and a pixel that one of them alone leaves unwritten shows up as a difference.
  std::vector<std::uint8_t> draw(const std::shared_ptr<win::Texture2D>& source,
                                 const std::shared_ptr<win::ShaderResourceView>& pointer, std::uint32_t ow,
                                 std::uint32_t oh, win::DxgiFormat target_format, const CompositionParams& params,
                                 bool direct) {
    win::TextureDesc d;
    d.width = ow;
    d.height = oh;
    d.format = target_format;
    d.bind_flags = win::kBindRenderTarget;
    auto output = *device_->create_texture_2d(d);
    // Whatever the target held before must not show through.
    auto stale = noise(output->bytes().size(), ow * 7 + oh);
    std::memcpy(output->bytes().data(), stale.data(), stale.size());
    auto rtv = *device_->create_render_target_view(output);
    auto srv = *device_->create_shader_resource_view(source);
    win::DeviceContext& ctx = *device_->immediate_context();
    // All draws share the device's immediate context, so what the previous one bound has to go
    // before this one binds its own views.
    ctx.clear_state();
    ctx.set_direct_kernels(direct);
    draw_composition(ctx, pipeline_, srv, pointer, rtv, params);
    // Both kinds of run leave the switch on, so a reference run does not change how later work on
    // this context is drawn.
    ctx.set_direct_kernels(true);
    const auto out = std::as_const(*output).bytes();
    return {out.begin(), out.end()};
  }

  std::shared_ptr<win::GraphicsMachine> graphics_ = win::GraphicsMachine::standard();
  std::shared_ptr<win::Device> device_;
  CompositionPipeline pipeline_;
};

TEST_F(Composition, DirectKernelWritesWhatThePixelKernelWrites) {
  constexpr std::uint32_t kW = 37, kH = 23;  // odd, so row tails and bands are partial
  constexpr std::int32_t kPw = 9, kPr = 7;
  // The labels describe the 37 x 23 target. There a 9 x 7 pointer at x = -4 keeps 5 columns, at y
  // = -5 it keeps 2 rows, and at (33, 19) it keeps 4 columns and 4 rows. The far negative position
  // lies 648 above the smallest 32-bit integer, so a pixel's distance from it, at most 36 +
  // 2147483000, still fits.
  const Pointer pointers[] = {
      {"inside", 5, 4, 1},          {"top-left corner", 0, 0, 1},     {"left edge, partly out", -4, 6, 1},
      {"above, partly out", 10, -5, 1}, {"right edge, partly out", 33, 8, 1}, {"bottom-right, partly out", 33, 19, 1},
      {"wholly outside", 60, 60, 1}, {"far negative", -2147483000, -2147483000, 1}, {"not drawn", 5, 4, 0},
  };
  // Zero stands in both lists beside the usual codes, so the two kernels must also agree on a code
  // that names no particular shape or turn.
  const std::int32_t shape_types[] = {1, 2, 4, 0};
  const std::int32_t rotations[] = {1, 2, 3, 4, 0};
  // Taking both formats on both sides covers the pairs that need red and blue exchanged as well as
  // those that do not.
  const win::DxgiFormat formats[] = {win::DxgiFormat::B8G8R8A8Unorm, win::DxgiFormat::R8G8B8A8Unorm};
  auto pointer = *create_pointer_texture(*device_, kPw, kPr, noise(kPw * kPr * 4, 99));
  unsigned seed = 1;
  for (const std::int32_t rotation : rotations)
    for (const win::DxgiFormat source_format : formats)
      for (const win::DxgiFormat target_format : formats)
        for (const std::int32_t type : shape_types)
          for (const Pointer& p : pointers) {
            SCOPED_TRACE(::testing::Message() << "rotation " << rotation << " source " << int(source_format)
                                              << " target " << int(target_format) << " shape " << type << " pointer "
                                              << p.where);
            // Codes 2 and 4 are quarter turns: the desktop texture stays 37 x 23 while the target
            // becomes 23 x 37. The geometry constants keep the size of the texture, not that of
            // the target.
            const bool swap = rotation == 2 || rotation == 4;
            // A new seed per case gives a new desktop, so no case can pass on the picture of the
            // one before.
            auto source = desktop(kW, kH, source_format, ++seed);
            CompositionParams params;
            params.geometry = {static_cast<std::int32_t>(kW), static_cast<std::int32_t>(kH), rotation, 0};
            params.cursor = {p.x, p.y, p.draw, 0};
            params.shape = {kPw, kPr, type, 0};
            const std::uint32_t ow = swap ? kH : kW, oh = swap ? kW : kH;
            const auto direct = draw(source, pointer, ow, oh, target_format, params, true);
            const auto reference = draw(source, pointer, ow, oh, target_format, params, false);
            // Stops at the first mismatch. The trace names the combination, and the 719 others
            // would mostly add noise to the output.
            ASSERT_EQ(direct, reference);
          }
}

// Geometry that does not match the texture (the reads fall outside it) and a
// pointer whose reported size exceeds its texture.
TEST_F(Composition, DirectKernelMatchesWhereReadsFallOutsideTheTextures) {
  struct Case {
    const char* what;
    std::uint32_t tw, th;        // desktop texture
    std::int32_t gw, gh;         // geometry in the constants
    std::uint32_t ow, oh;        // target
    std::int32_t pw, pr;         // pointer size in the constants (texture is 4 x 3)
  };
  // Each row breaks one agreement between sizes. With a geometry 24 wide over a texture 16 wide,
  // columns 16 to 23 have no texel behind them; a pointer declared 12 x 10 runs past its 4 x 3
  // texture in the same way. The target is not swapped for quarter turns here, which adds a
  // further mismatch.
  const Case cases[] = {
      {"target larger than the desktop", 16, 9, 16, 9, 21, 13, 4, 3},
      {"geometry wider than the texture", 16, 9, 24, 9, 16, 16, 4, 3},
      {"geometry smaller than the texture", 16, 9, 8, 5, 16, 16, 4, 3},
      {"pointer size beyond its texture", 16, 9, 16, 9, 16, 9, 12, 10},
      {"one pixel", 1, 1, 1, 1, 1, 1, 1, 1},
  };
  auto pointer = *create_pointer_texture(*device_, 4, 3, noise(4 * 3 * 4, 5));
  unsigned seed = 40;
  for (const Case& c : cases)
    for (const std::int32_t rotation : {1, 2, 3, 4})
      for (const std::int32_t type : {1, 2, 4}) {
        SCOPED_TRACE(::testing::Message() << c.what << " rotation " << rotation << " shape " << type);
        auto source = desktop(c.tw, c.th, win::DxgiFormat::B8G8R8A8Unorm, ++seed);
        CompositionParams params;
        params.geometry = {c.gw, c.gh, rotation, 0};
        // At (1, 1) the pointer overlaps the larger targets, but lies just outside the 1 x 1 one.
        params.cursor = {1, 1, 1, 0};
        params.shape = {c.pw, c.pr, type, 0};
        const auto direct = draw(source, pointer, c.ow, c.oh, win::DxgiFormat::R8G8B8A8Unorm, params, true);
        const auto reference = draw(source, pointer, c.ow, c.oh, win::DxgiFormat::R8G8B8A8Unorm, params, false);
        ASSERT_EQ(direct, reference);
      }
}

// The scalar routine is checked byte by byte against the rule, and the vector routine against the
// scalar one, so an error in either is told apart.
TEST(PixelRows, VectorRowsEqualTheScalarRows) {
  const auto source = noise(4 * 67, 3);
  // The counts lie on and around multiples of 4 and 16, so leftover pixels after whole groups are
  // covered too: 67 is 4 * 16 + 3. Zero must write nothing, and the output pointer may then be
  // null.
  for (std::size_t count : {0u, 1u, 3u, 4u, 5u, 13u, 16u, 67u})
    for (int bits = 0; bits < 8; ++bits) {
      // Each bit of the mode number sets one flag, so 0 to 7 gives all eight combinations.
      const win::PixelRowCopy how{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
      SCOPED_TRACE(::testing::Message() << count << " pixels, mode " << bits);
      // A backward copy starts at its last pixel and walks down: from pixel 66, 67 steps end
      // exactly at pixel 0.
      const std::uint8_t* from = how.backward ? source.data() + 4 * 66 : source.data();
      std::vector<std::uint8_t> vector(4 * count), scalar(4 * count);
      win::copy_pixel_row(from, vector.data(), count, how);
      win::copy_pixel_row_scalar(from, scalar.data(), count, how);
      ASSERT_EQ(vector, scalar);
      for (std::size_t i = 0; i < count; ++i) {
        // Going backward reverses the order of the pixels, not of the four bytes inside one.
        const std::uint8_t* in = how.backward ? from - 4 * i : from + 4 * i;
        const std::uint8_t* out = scalar.data() + 4 * i;
        ASSERT_EQ(out[0], how.swap_red_blue ? in[2] : in[0]);
        ASSERT_EQ(out[1], in[1]);
        ASSERT_EQ(out[2], how.swap_red_blue ? in[0] : in[2]);
        ASSERT_EQ(out[3], how.opaque ? 255 : in[3]);
      }
    }
}

}  // namespace
}  // namespace pexolan::capture
