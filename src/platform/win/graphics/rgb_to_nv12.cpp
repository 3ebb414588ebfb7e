// RGBA/BGRA to NV12 for the video processor and the encoder stand-ins. Both forms
// below compute the same bytes with 15-bit fixed-point coefficients: a scalar one,
// and an AVX2 one (32 pixels of two rows per step) used when the CPU has AVX2.
#include "platform/win/graphics/d3d11_video.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PEXOLAN_NV12_AVX2 1
#endif

namespace pexolan::win {

namespace {

// Coefficients on raw 8-bit R, G, B scaled by 2^15 (every one below 1 in size, so
// each fits 16 bits). Luma: (yr R + yg G + yb B + yc) >> y_shift. Chroma from the sums
// R4, G4, B4 of a 2x2 block: (ur R4 + ug G4 + ub B4 + c4) >> 17.
//
// Luma is scaled by 2^14 instead where each coefficient splits into 128 hi + lo
// with hi and lo signed bytes such that a byte multiply-add of two channels cannot
// saturate 16 bits: the vector form then weighs a pixel with two of those and no
// shuffle. That holds for full-range input in every matrix and range.
struct Coefficients {
  std::int32_t yr, yg, yb, yc;
  int y_shift;
  bool luma_split;
  std::int32_t ur, ug, ub;
  std::int32_t vr, vg, vb;
  std::int32_t c4;
};

constexpr int kShift = 15;

// 128 hi + lo = w, lo in [-64, 63].
constexpr std::int32_t split_hi(std::int32_t w) { return (w + 64) >> 7; }
constexpr std::int32_t split_lo(std::int32_t w) { return w - 128 * split_hi(w); }

bool luma_splits(std::int32_t r, std::int32_t g, std::int32_t b) {
  for (std::int32_t w : {r, g, b})
    if (w < 0 || split_hi(w) > 127) return false;
  // Green pairs with red in RGBA and with blue in BGRA; each lo is at most 64.
  return 255 * (split_hi(r) + split_hi(g)) <= 32767 && 255 * (split_hi(b) + split_hi(g)) <= 32767;
}

Coefficients coefficients(const VideoColorSpace& input, const VideoColorSpace& output) {
  const double kr = output.ycbcr_bt709 ? 0.2126 : 0.299;
  const double kb = output.ycbcr_bt709 ? 0.0722 : 0.114;
  const double kg = 1.0 - kr - kb;
  const double rgb_offset = input.rgb_full_range ? 0.0 : 16.0;
  const double rgb_scale = input.rgb_full_range ? 255.0 : 219.0;
  const double y_offset = output.nominal_16_235 ? 16.0 : 0.0;
  const double y_scale = output.nominal_16_235 ? 219.0 : 255.0;
  const double c_scale = output.nominal_16_235 ? 224.0 : 255.0;
  const double one = 1 << kShift;
  const double ys = y_scale / rgb_scale, cs = c_scale / rgb_scale;
  auto fixed = [&](double v) { return static_cast<std::int32_t>(std::lround(v * one)); };
  auto fixed14 = [&](double v) { return static_cast<std::int32_t>(std::lround(v * (one / 2))); };
  Coefficients c{};
  c.luma_split = luma_splits(fixed14(ys * kr), fixed14(ys * kg), fixed14(ys * kb));
  auto luma_fixed = [&](double v) { return c.luma_split ? fixed14(v) : fixed(v); };
  c.y_shift = c.luma_split ? kShift - 1 : kShift;
  c.yr = luma_fixed(ys * kr);
  c.yg = luma_fixed(ys * kg);
  c.yb = luma_fixed(ys * kb);
  c.yc = luma_fixed(y_offset - ys * rgb_offset + 0.5);
  c.ur = fixed(-cs * kr / (2 * (1 - kb)));
  c.ug = fixed(-cs * kg / (2 * (1 - kb)));
  c.ub = fixed(cs * 0.5);
  c.vr = fixed(cs * 0.5);
  c.vg = fixed(-cs * kg / (2 * (1 - kr)));
  c.vb = fixed(-cs * kb / (2 * (1 - kr)));
  // The chroma offset (128 and the rounding half) of each of the block's four pixels.
  c.c4 = 4 * fixed(128.5);
  return c;
}

inline std::uint8_t clamp8(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Byte offsets of red and blue in a pixel.
struct Order {
  int r, b;
};

inline std::uint8_t luma(const Coefficients& c, const std::uint8_t* p, Order o) {
  return clamp8((c.yr * p[o.r] + c.yg * p[1] + c.yb * p[o.b] + c.yc) >> c.y_shift);
}

// Columns [from, to) of a row pair, `from` and `to` even; `row1` may be `row0` and
// `y1` null for the last row of an odd height.
void convert_span_scalar(const Coefficients& c, Order o, const std::uint8_t* row0, const std::uint8_t* row1,
                         std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t x = from; x < to; x += 2) {
    const std::uint8_t* p[4] = {row0 + x * 4, row0 + (x + 1) * 4, row1 + x * 4, row1 + (x + 1) * 4};
    y0[x] = luma(c, p[0], o);
    y0[x + 1] = luma(c, p[1], o);
    if (y1) {
      y1[x] = luma(c, p[2], o);
      y1[x + 1] = luma(c, p[3], o);
    }
    const std::int32_t r = p[0][o.r] + p[1][o.r] + p[2][o.r] + p[3][o.r];
    const std::int32_t g = p[0][1] + p[1][1] + p[2][1] + p[3][1];
    const std::int32_t b = p[0][o.b] + p[1][o.b] + p[2][o.b] + p[3][o.b];
    uv[x] = clamp8((c.ur * r + c.ug * g + c.ub * b + c.c4) >> (kShift + 2));
    uv[x + 1] = clamp8((c.vr * r + c.vg * g + c.vb * b + c.c4) >> (kShift + 2));
  }
}

#if defined(PEXOLAN_NV12_AVX2)

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Four 16-bit coefficients per pixel, in the pixel's byte order (alpha weighs 0).
__attribute__((target("avx2"))) __m256i pixel_weights(std::int32_t r, std::int32_t g, std::int32_t b, Order o) {
  const std::int16_t w[4] = {static_cast<std::int16_t>(o.r == 0 ? r : b), static_cast<std::int16_t>(g),
                             static_cast<std::int16_t>(o.r == 0 ? b : r), 0};
  return _mm256_setr_epi16(w[0], w[1], w[2], w[3], w[0], w[1], w[2], w[3], w[0], w[1], w[2], w[3], w[0], w[1], w[2],
                           w[3]);
}

// The weighted sums of 8 pixels, in pixel order.
__attribute__((target("avx2"))) inline __m256i weigh8(__m256i pixels, __m256i weights) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(pixels, zero), weights);  // pixels 0,1 | 4,5
  const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(pixels, zero), weights);  // pixels 2,3 | 6,7
  return _mm256_hadd_epi32(lo, hi);
}

// Per 128-bit lane, the same channel of pixel pairs side by side, then summed:
// 16-bit channel sums of pixels (0+1), (2+3) in each lane.
__attribute__((target("avx2"))) inline __m256i pair_sums(__m256i pixels) {
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7,
                                         8, 12, 9, 13, 10, 14, 11, 15);
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(pixels, pairs), _mm256_set1_epi8(1));
}

// Packing puts 4-pixel groups in lane order; this permutation puts them back in
// pixel order.
__attribute__((target("avx2"))) inline __m256i lane_order() { return _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7); }

// How one row's luma is weighed: the 16-bit weights of weigh8, or the byte halves
// of the split coefficients.
struct LumaWeights {
  __m256i wy;      // weigh8's weights
  __m256i hi, lo;  // signed bytes per pixel byte, alpha 0
  __m256i yc;
};

// Three signed bytes and a zero for alpha, in every pixel.
__attribute__((target("avx2"))) __m256i split_bytes(std::int32_t a, std::int32_t b, std::int32_t c) {
  const std::uint32_t word = static_cast<std::uint8_t>(a) | std::uint32_t{static_cast<std::uint8_t>(b)} << 8 |
                             std::uint32_t{static_cast<std::uint8_t>(c)} << 16;
  return _mm256_set1_epi32(static_cast<std::int32_t>(word));
}

__attribute__((target("avx2"))) LumaWeights luma_weights(const Coefficients& c, Order o) {
  LumaWeights l{pixel_weights(c.yr, c.yg, c.yb, o), {}, {}, _mm256_set1_epi32(c.yc)};
  if (c.luma_split) {
    const std::int32_t first = o.r == 0 ? c.yr : c.yb, third = o.r == 0 ? c.yb : c.yr;
    l.hi = split_bytes(split_hi(first), split_hi(c.yg), split_hi(third));
    l.lo = split_bytes(split_lo(first), split_lo(c.yg), split_lo(third));
  }
  return l;
}

// The luma sums of 8 pixels from the split coefficients, in pixel order: each byte
// multiply-add weighs two channels of a pixel, the word multiply-add joins them.
__attribute__((target("avx2"))) inline __m256i weigh8_split(__m256i pixels, const LumaWeights& l) {
  const __m256i hi = _mm256_maddubs_epi16(pixels, l.hi);
  const __m256i lo = _mm256_maddubs_epi16(pixels, l.lo);
  return _mm256_add_epi32(_mm256_madd_epi16(hi, _mm256_set1_epi16(128)), _mm256_madd_epi16(lo, _mm256_set1_epi16(1)));
}

// The luma of 8 pixels.
template <bool Split>
__attribute__((target("avx2"))) inline __m256i luma8(__m256i px, const LumaWeights& l) {
  const __m256i sums = Split ? weigh8_split(px, l) : weigh8(px, l.wy);
  return _mm256_srai_epi32(_mm256_add_epi32(sums, l.yc), Split ? kShift - 1 : kShift);
}

// Eight pixels from memory. Read where used, not kept in arrays: the compiler then
// reads them as two halves into the stack and back as a whole, which stalls.
__attribute__((target("avx2"))) inline __m256i load8(const std::uint8_t* p, int i) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
}

// The luma bytes of 32 pixels.
template <bool Split>
__attribute__((target("avx2"))) inline __m256i luma32(const std::uint8_t* px, const LumaWeights& l, __m256i order) {
  const __m256i low = _mm256_packs_epi32(luma8<Split>(load8(px, 0), l), luma8<Split>(load8(px, 1), l));
  const __m256i high = _mm256_packs_epi32(luma8<Split>(load8(px, 2), l), luma8<Split>(load8(px, 3), l));
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(low, high), order);
}

template <bool Split>
__attribute__((target("avx2"))) void convert_rows_avx2(const Coefficients& c, Order o, const std::uint8_t* row0,
                                                       const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
                                                       std::uint8_t* uv, std::uint32_t width) {
  const LumaWeights wy = luma_weights(c, o);
  const __m256i wu = pixel_weights(c.ur, c.ug, c.ub, o);
  const __m256i wv = pixel_weights(c.vr, c.vg, c.vb, o);
  const __m256i c4 = _mm256_set1_epi32(c.c4);
  const __m256i order = lane_order();
  const std::uint32_t end = width / 32 * 32;
  for (std::uint32_t x = 0; x < end; x += 32) {
    const std::uint8_t* p0 = row0 + 4 * std::size_t{x};
    const std::uint8_t* p1 = row1 + 4 * std::size_t{x};
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), luma32<Split>(p0, wy, order));
    if (y1) _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), luma32<Split>(p1, wy, order));
    // Block sums: vector i holds blocks 4i, 4i+1 | 4i+2, 4i+3, four channels each.
    __m256i packed[2];
    for (int half = 0; half < 2; ++half) {
      const __m256i s0 = _mm256_add_epi16(pair_sums(load8(p0, 2 * half)), pair_sums(load8(p1, 2 * half)));
      const __m256i s1 = _mm256_add_epi16(pair_sums(load8(p0, 2 * half + 1)), pair_sums(load8(p1, 2 * half + 1)));
      // Blocks 0 1 4 5 | 2 3 6 7 of these eight.
      const __m256i u = _mm256_srai_epi32(
          _mm256_add_epi32(_mm256_hadd_epi32(_mm256_madd_epi16(s0, wu), _mm256_madd_epi16(s1, wu)), c4), kShift + 2);
      const __m256i v = _mm256_srai_epi32(
          _mm256_add_epi32(_mm256_hadd_epi32(_mm256_madd_epi16(s0, wv), _mm256_madd_epi16(s1, wv)), c4), kShift + 2);
      packed[half] = _mm256_packs_epi32(_mm256_unpacklo_epi32(u, v), _mm256_unpackhi_epi32(u, v));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x),
                        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(packed[0], packed[1]), order));
  }
  convert_span_scalar(c, o, row0, row1, y0, y1, uv, end, width);
}

#else

bool cpu_has_avx2() { return false; }

#endif

}  // namespace

bool nv12_conversion_vectorised() { return cpu_has_avx2(); }

void convert_rgba_to_nv12(const std::uint8_t* rgba, std::size_t rgba_pitch, bool bgra, std::uint32_t width,
                          std::uint32_t height, std::uint8_t* y_plane, std::size_t y_pitch, std::uint8_t* uv_plane,
                          std::size_t uv_pitch, const VideoColorSpace& input, const VideoColorSpace& output,
                          Nv12Path path) {
  const Coefficients c = coefficients(input, output);
  const Order o = bgra ? Order{2, 0} : Order{0, 2};
  const bool vector = path == Nv12Path::Best && cpu_has_avx2();
  for (std::uint32_t y = 0; y < height; y += 2) {
    const std::uint8_t* row0 = rgba + y * rgba_pitch;
    const std::uint8_t* row1 = y + 1 < height ? row0 + rgba_pitch : row0;
    std::uint8_t* y0 = y_plane + y * y_pitch;
    std::uint8_t* y1 = y + 1 < height ? y0 + y_pitch : nullptr;
    std::uint8_t* uv = uv_plane + (y / 2) * uv_pitch;
#if defined(PEXOLAN_NV12_AVX2)
    if (vector) {
      if (c.luma_split)
        convert_rows_avx2<true>(c, o, row0, row1, y0, y1, uv, width);
      else
        convert_rows_avx2<false>(c, o, row0, row1, y0, y1, uv, width);
      continue;
    }
#endif
    (void)vector;
    convert_span_scalar(c, o, row0, row1, y0, y1, uv, 0, width);
  }
}

}  // namespace pexolan::win
