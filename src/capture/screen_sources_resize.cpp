/*
 * Rounds and fits picture dimensions and resamples RGBA pixels in memory. resize_rgba is the way
 * in to the resampling: it checks the arguments, sizes the output and picks one of two kernels,
 * which rely on those checks for non-zero sides and a wide enough stride. The box kernel averages
 * the source area under each output pixel and runs only when neither side grows; the bilinear
 * kernel takes the rest.
 */
#include "capture/screen_sources_resize.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pexolan::capture {

std::uint32_t round_dimension(double v) {
  const double r = std::round(v);  // halves away from zero
  // The negated comparison also catches NaN, which would fail a plain `r < 1.0` test and reach the
  // cast.
  if (!(r >= 1.0)) return 1;
  // Converting a double beyond the integer's range is undefined, so large values stop here.
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

void fit_within(std::uint32_t w, std::uint32_t h, std::uint32_t box_w, std::uint32_t box_h, std::uint32_t& out_w,
                std::uint32_t& out_h) {
  // The 1.0 prevents enlarging. 1920 x 1200 into 1280 x 720 gives min(0.667, 0.6, 1.0) = 0.6,
  // hence 1152 x 720.
  const double ratio = std::min({static_cast<double>(box_w) / w, static_cast<double>(box_h) / h, 1.0});
  out_w = round_dimension(w * ratio);
  out_h = round_dimension(h * ratio);
}

std::uint32_t scale_for_level(std::uint32_t side, std::uint32_t percent) {
  // The 64-bit product cannot overflow, and the division truncates: 1079 at 50 percent gives 539,
  // which becomes 538 below.
  std::uint32_t v = static_cast<std::uint32_t>(std::uint64_t{side} * percent / 100);
  v = std::max<std::uint32_t>(1, v);
  // Clears the lowest bit to make the side even; 1 is spared because it would turn into 0.
  if (v >= 2) v &= ~1u;
  return v;
}

namespace {

void resize_box(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::size_t stride, std::uint8_t* dst,
                std::uint32_t dw, std::uint32_t dh) {
  const double fx = static_cast<double>(sw) / dw, fy = static_cast<double>(sh) / dh;
  std::vector<double> acc(4);
  for (std::uint32_t y = 0; y < dh; ++y) {
    const double y0 = y * fy, y1 = y0 + fy;
    for (std::uint32_t x = 0; x < dw; ++x) {
      const double x0 = x * fx, x1 = x0 + fx;
      std::fill(acc.begin(), acc.end(), 0.0);
      double total = 0;
      // Walks the source rows this output row overlaps, weighting each by the covered part.
      // Shrinking 3 rows to 2 gives fy = 1.5: output row 0 takes weights 1 and 0.5, output row 1
      // takes 0.5 and 1.
      for (auto sy = static_cast<std::uint32_t>(y0); sy < sh && sy < y1; ++sy) {
        const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
        if (wy <= 0) continue;
        const std::uint8_t* row = src + sy * stride;
        for (auto sx = static_cast<std::uint32_t>(x0); sx < sw && sx < x1; ++sx) {
          const double wx = std::min<double>(sx + 1, x1) - std::max<double>(sx, x0);
          if (wx <= 0) continue;
          const double w = wx * wy;
          for (int c = 0; c < 4; ++c) acc[c] += row[sx * 4 + c] * w;
          total += w;
        }
      }
      std::uint8_t* out = dst + (static_cast<std::size_t>(y) * dw + x) * 4;
      // Dividing by the weight actually summed keeps brightness right where the area is cut off at
      // the picture's edge.
      for (int c = 0; c < 4; ++c) out[c] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[c] / total), 0L, 255L));
    }
  }
}

void resize_bilinear(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::size_t stride, std::uint8_t* dst,
                     std::uint32_t dw, std::uint32_t dh) {
  const double fx = static_cast<double>(sw) / dw, fy = static_cast<double>(sh) / dh;
  for (std::uint32_t y = 0; y < dh; ++y) {
    // The halves align pixel centres, and the clamp repeats the edge. Going from 2 rows to 4,
    // output row 0 maps to -0.25 and is held at 0, while row 1 maps to 0.25.
    const double sy = std::clamp((y + 0.5) * fy - 0.5, 0.0, static_cast<double>(sh - 1));
    const auto y0 = static_cast<std::uint32_t>(sy);
    // On the last row both neighbours are the same row, so nothing past the source is read.
    const std::uint32_t y1 = std::min(y0 + 1, sh - 1);
    const double ty = sy - y0;
    for (std::uint32_t x = 0; x < dw; ++x) {
      const double sx = std::clamp((x + 0.5) * fx - 0.5, 0.0, static_cast<double>(sw - 1));
      const auto x0 = static_cast<std::uint32_t>(sx);
      const std::uint32_t x1 = std::min(x0 + 1, sw - 1);
      const double tx = sx - x0;
      std::uint8_t* out = dst + (static_cast<std::size_t>(y) * dw + x) * 4;
      for (int c = 0; c < 4; ++c) {
        // Blends horizontally on the upper row, then on the lower one; `ty` mixes the two results
        // vertically.
        const double a = src[y0 * stride + x0 * 4 + c] * (1 - tx) + src[y0 * stride + x1 * 4 + c] * tx;
        const double b = src[y1 * stride + x0 * 4 + c] * (1 - tx) + src[y1 * stride + x1 * 4 + c] * tx;
        out[c] = static_cast<std::uint8_t>(std::clamp(std::lround(a * (1 - ty) + b * ty), 0L, 255L));
      }
    }
  }
}

}  // namespace

bool resize_rgba(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::size_t stride,
                 std::vector<std::uint8_t>& dst, std::uint32_t dw, std::uint32_t dh, ResizeFilter filter) {
  if (src == nullptr || sw == 0 || sh == 0 || dw == 0 || dh == 0 || stride < std::size_t{sw} * 4) return false;
  dst.resize(static_cast<std::size_t>(dw) * dh * 4);
  // If even one side grows, the bilinear kernel does both.
  if (filter == ResizeFilter::Box && dw <= sw && dh <= sh) {
    resize_box(src, sw, sh, stride, dst.data(), dw, dh);
  } else {
    resize_bilinear(src, sw, sh, stride, dst.data(), dw, dh);
  }
  return true;
}

}  // namespace pexolan::capture
