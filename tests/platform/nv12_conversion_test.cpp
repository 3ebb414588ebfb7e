// RGBA/BGRA to NV12: the vector form against the scalar form (the same bytes) and
// both against the conversion in double precision (within 1 per sample), for every
// matrix and range, both byte orders, widths with and without a tail and odd
// heights, on random frames.
#include "platform/win/graphics/d3d11_video.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace pexolan::win {
namespace {

struct Frame {
  std::uint32_t w, h;
  std::size_t pitch;  // bytes per RGBA row, at least 4 w
};

struct Planes {
  std::vector<std::uint8_t> y, uv;
  bool operator==(const Planes&) const = default;
};

Planes convert(const std::vector<std::uint8_t>& px, const Frame& f, bool bgra, const VideoColorSpace& in,
               const VideoColorSpace& out, Nv12Path path) {
  // Planes pitched wider than the frame, as the textures are.
  const std::size_t y_pitch = f.w + 6;
  Planes p{std::vector<std::uint8_t>(y_pitch * f.h, 0xAB), std::vector<std::uint8_t>(y_pitch * ((f.h + 1) / 2), 0xAB)};
  convert_rgba_to_nv12(px.data(), f.pitch, bgra, f.w, f.h, p.y.data(), y_pitch, p.uv.data(), y_pitch, in, out, path);
  return p;
}

// The conversion in double precision: Y, Cb, Cr of one colour.
std::array<double, 3> ycbcr(double r, double g, double b, const VideoColorSpace& in, const VideoColorSpace& out) {
  const double kr = out.ycbcr_bt709 ? 0.2126 : 0.299, kb = out.ycbcr_bt709 ? 0.0722 : 0.114, kg = 1 - kr - kb;
  const double offset = in.rgb_full_range ? 0 : 16, scale = in.rgb_full_range ? 255 : 219;
  r = (r - offset) / scale, g = (g - offset) / scale, b = (b - offset) / scale;
  const double y = kr * r + kg * g + kb * b;
  const double ys = out.nominal_16_235 ? 219 : 255, cs = out.nominal_16_235 ? 224 : 255;
  auto clamp = [](double v) { return std::clamp(v, 0.0, 255.0); };
  return {clamp((out.nominal_16_235 ? 16 : 0) + ys * y), clamp(128 + cs * (b - y) / (2 * (1 - kb))),
          clamp(128 + cs * (r - y) / (2 * (1 - kr)))};
}

TEST(Nv12Conversion, VectorAndScalarFormsAgreeAndStayWithinOneOfTheExactValues) {
  const Frame frames[] = {{64, 4, 256}, {98, 6, 400}, {1920, 8, 7680}, {32, 5, 128}, {2, 2, 8}, {130, 3, 1024}};
  const VideoColorSpace spaces[] = {
      {true, true, true},   {true, true, false},  {true, false, true},  {true, false, false},
      {false, true, true},  {false, true, false}, {false, false, true}, {false, false, false},
  };
  std::mt19937 rng(19);
  for (const Frame& f : frames)
    for (const VideoColorSpace& in : {VideoColorSpace{true, true, false}, VideoColorSpace{false, true, false}})
      for (const VideoColorSpace& out : spaces)
        for (bool bgra : {false, true}) {
          SCOPED_TRACE(::testing::Message() << f.w << "x" << f.h << " bgra " << bgra << " in full " << in.rgb_full_range
                                            << " out 709 " << out.ycbcr_bt709 << " limited " << out.nominal_16_235);
          std::vector<std::uint8_t> px(f.pitch * f.h);
          for (auto& b : px) b = static_cast<std::uint8_t>(rng());
          const Planes best = convert(px, f, bgra, in, out, Nv12Path::Best);
          const Planes scalar = convert(px, f, bgra, in, out, Nv12Path::Scalar);
          ASSERT_EQ(best, scalar);
          const int ri = bgra ? 2 : 0, bi = bgra ? 0 : 2;
          const std::size_t pitch = f.w + 6;
          double worst = 0;
          for (std::uint32_t y = 0; y < f.h; ++y)
            for (std::uint32_t x = 0; x < f.w; ++x) {
              const std::uint8_t* p = px.data() + y * f.pitch + x * 4;
              worst = std::max(worst, std::fabs(best.y[y * pitch + x] - ycbcr(p[ri], p[1], p[bi], in, out)[0]));
            }
          for (std::uint32_t y = 0; y < f.h; y += 2)
            for (std::uint32_t x = 0; x < f.w; x += 2) {
              double r = 0, g = 0, b = 0;
              for (std::uint32_t dy = 0; dy < 2; ++dy)
                for (std::uint32_t dx = 0; dx < 2; ++dx) {
                  // The last row of an odd height pairs with itself.
                  const std::uint32_t row = std::min(y + dy, f.h - 1);
                  const std::uint8_t* p = px.data() + row * f.pitch + (x + dx) * 4;
                  r += p[ri] / 4.0, g += p[1] / 4.0, b += p[bi] / 4.0;
                }
              const auto want = ycbcr(r, g, b, in, out);
              worst = std::max(worst, std::fabs(best.uv[(y / 2) * pitch + x] - want[1]));
              worst = std::max(worst, std::fabs(best.uv[(y / 2) * pitch + x + 1] - want[2]));
            }
          EXPECT_LE(worst, 1.0);
          // Bytes between rows are left alone.
          for (std::uint32_t y = 0; y < f.h; ++y) ASSERT_EQ(best.y[y * pitch + f.w], 0xAB);
        }
}

TEST(Nv12Conversion, ThisMachineRunsTheVectorForm) {
  // The CPUs this project builds on have AVX2; a machine without it still converts
  // (scalar form) but would not keep 1080p60.
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this CPU";
  EXPECT_TRUE(nv12_conversion_vectorised());
}

}  // namespace
}  // namespace pexolan::win
