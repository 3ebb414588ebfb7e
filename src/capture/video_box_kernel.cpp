#include "capture/video_box_kernel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PEXOLAN_BOX_AVX2 1
#endif

namespace pexolan::capture {

namespace {

constexpr int kOne = 1 << BoxAxis::kWeightBits;
// Intermediates keep 7 fraction bits: 255 << 7 still fits a signed 16-bit lane.
constexpr int kMidBits = 7;
constexpr int kOutShift = BoxAxis::kWeightBits + kMidBits;

// One source row filtered along the columns into `mid` (four values per output
// pixel, each the channel times 128).
void columns_plain(const std::uint8_t* line, const BoxAxis& cx, std::int16_t* mid, std::size_t from = 0) {
  const std::size_t n = cx.first.size(), k = cx.taps;
  for (std::size_t p = from; p < n; ++p) {
    const std::uint8_t* texel = line + 4 * static_cast<std::size_t>(cx.first[p]);
    const std::int16_t* w = cx.weight.data() + p * k;
    for (int c = 0; c < 4; ++c) {
      std::int32_t acc = 0;
      for (std::size_t t = 0; t < k; ++t) acc += texel[4 * t + c] * w[t];
      mid[4 * p + c] = static_cast<std::int16_t>((acc + (1 << (BoxAxis::kWeightBits - kMidBits - 1))) >>
                                                 (BoxAxis::kWeightBits - kMidBits));
    }
  }
}

// One output row from the intermediates of the rows it reads.
void rows_plain(const std::int16_t* const* mids, const std::int16_t* w, std::size_t taps, std::size_t values,
                bool swap, std::uint8_t* out) {
  for (std::size_t i = 0; i < values; ++i) {
    std::int32_t acc = 1 << (kOutShift - 1);
    for (std::size_t j = 0; j < taps; ++j) acc += mids[j][i] * w[j];
    const std::int32_t v = std::clamp(acc >> kOutShift, 0, 255);
    const std::size_t c = i & 3, at = swap && c != 3 ? (i - c) + (2 - c) : i;
    out[at] = static_cast<std::uint8_t>(v);
  }
}

#if defined(PEXOLAN_BOX_AVX2)
bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// The column pass, four output pixels at a time. Each pixel's texels are read two
// by two: a pair's eight bytes become the 16-bit lanes r0 r1 g0 g1 b0 b1 a0 a1 of
// one half of a register, and one multiply-add gives the pair's four channel sums
// for two pixels at once, p0 beside p2 and p1 beside p3, so that one pack puts the
// four in order.
__attribute__((target("avx2"))) inline __m256i spread_pairs(__m256i pairs, bool upper) {
  const __m256i low = _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1,  //
                                       0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
  const __m256i high = _mm256_setr_epi8(8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1,  //
                                        8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1);
  return _mm256_shuffle_epi8(pairs, upper ? high : low);
}

__attribute__((target("avx2"))) inline __m256i two_pixels_avx2(const std::uint8_t* a, const std::uint8_t* b,
                                                               const std::int32_t* lanes, std::size_t pairs) {
  __m256i acc = _mm256_set1_epi32(1 << (BoxAxis::kWeightBits - kMidBits - 1));
  for (std::size_t k = 0; k < pairs; ++k) {
    const __m256i texels =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + 8 * k))),
                                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 8 * k)), 1);
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 16 * k));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(spread_pairs(texels, false), w));
  }
  return _mm256_srai_epi32(acc, BoxAxis::kWeightBits - kMidBits);
}

__attribute__((target("avx2"))) void columns_avx2(const std::uint8_t* line, const BoxAxis& cx, std::int16_t* mid,
                                                  const std::uint8_t* next) {
  const std::size_t n = cx.first.size(), pairs = cx.taps / 2;
  // Read once: the stores into `mid` may alias anything, so members read in the loop
  // would be loaded again for every group.
  const std::int32_t* first = cx.first.data();
  const std::int32_t* all_lanes = cx.lanes.data();
  const std::int32_t* gather = cx.gather.empty() ? nullptr : cx.gather.data();
  const __m256i round = _mm256_set1_epi32(1 << (BoxAxis::kWeightBits - kMidBits - 1));
  std::size_t p = 0;
  for (; p + 4 <= n; p += 4) {
    const std::size_t g = p / 4;
    const std::int32_t* lanes = all_lanes + g * pairs * 16;
    // The next source row is asked for while this one is filtered: the loads of a
    // row otherwise wait on memory, row after row.
    if (next != nullptr)
      _mm_prefetch(reinterpret_cast<const char*>(next + 4 * static_cast<std::size_t>(first[p])), _MM_HINT_T0);
    __m256i even, odd;  // p0 | p2 and p1 | p3
    if (gather != nullptr && gather[8 * g] >= 0) {
      // All four pairs lie in the eight texels from p0's first: one load, one
      // permute.
      const __m256i texels = _mm256_permutevar8x32_epi32(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + 4 * static_cast<std::size_t>(first[p]))),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gather + 8 * g)));
      const __m256i w_even = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes));
      const __m256i w_odd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 8));
      even = _mm256_srai_epi32(_mm256_add_epi32(round, _mm256_madd_epi16(spread_pairs(texels, false), w_even)),
                               BoxAxis::kWeightBits - kMidBits);
      odd = _mm256_srai_epi32(_mm256_add_epi32(round, _mm256_madd_epi16(spread_pairs(texels, true), w_odd)),
                              BoxAxis::kWeightBits - kMidBits);
    } else {
      auto at = [&](std::size_t i) { return line + 4 * static_cast<std::size_t>(first[p + i]); };
      even = two_pixels_avx2(at(0), at(2), lanes, pairs);
      odd = two_pixels_avx2(at(1), at(3), lanes + 8, pairs);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mid + 4 * p), _mm256_packs_epi32(even, odd));
  }
  if (p < n) columns_plain(line, cx, mid, p);
}

// The row pass over thirty-two values at a time: two rows interleaved, one
// multiply-add per pair of rows.
__attribute__((target("avx2"))) inline __m256i sixteen_values_avx2(const std::int16_t* const* mids,
                                                                   const std::int16_t* w, std::size_t taps,
                                                                   std::size_t i) {
  __m256i lo = _mm256_set1_epi32(1 << (kOutShift - 1)), hi = lo;
  for (std::size_t j = 0; j < taps; j += 2) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mids[j] + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mids[j + 1] + i));
    std::uint32_t weights;
    std::memcpy(&weights, w + j, 4);
    const __m256i pair = _mm256_set1_epi32(static_cast<std::int32_t>(weights));
    lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), pair));
    hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), pair));
  }
  // Within each half, the unpacked low and high quarters pack back in order.
  return _mm256_packs_epi32(_mm256_srai_epi32(lo, kOutShift), _mm256_srai_epi32(hi, kOutShift));
}

__attribute__((target("avx2"))) void rows_avx2(const std::int16_t* const* mids, const std::int16_t* w,
                                               std::size_t taps, std::size_t values, bool swap, std::uint8_t* out) {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,  //
                                         2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  std::size_t i = 0;
  for (; i + 32 <= values; i += 32) {
    const __m256i first = sixteen_values_avx2(mids, w, taps, i);
    const __m256i second = sixteen_values_avx2(mids, w, taps, i + 16);
    // packus works within each half too: first's low, second's low | first's
    // high, second's high.
    __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xD8);
    if (swap) bytes = _mm256_shuffle_epi8(bytes, order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
  }
  if (i < values) {
    const std::int16_t* tail[BoxAxis::kMaxTaps];
    for (std::size_t j = 0; j < taps; ++j) tail[j] = mids[j] + i;
    rows_plain(tail, w, taps, values - i, swap, out + i);
  }
}
#endif

}  // namespace

bool make_box_axis(std::span<const BoxRun> runs, std::int32_t texels, BoxAxis& axis) {
  // Each run's weights in fixed point. A texel at either end covered by less than
  // 1/1024 of its width (the footprint's edge a hair past a texel boundary, from
  // the float coordinates) is left out, so that an even box keeps its narrow runs;
  // that moves the result by at most a quarter of a step.
  struct Quantised {
    std::int32_t first = 0;
    std::array<std::int16_t, BoxAxis::kMaxTaps> w{};
    std::size_t taps = 0;
  };
  std::vector<Quantised> quantised(runs.size());
  std::size_t widest = 1;
  for (std::size_t p = 0; p < runs.size(); ++p) {
    const BoxRun& run = runs[p];
    if (run.weights.size() > BoxAxis::kMaxTaps || run.first < 0 ||
        run.first + static_cast<std::int64_t>(run.weights.size()) > texels)
      return false;
    Quantised& q = quantised[p];
    q.first = run.first;
    if (!(run.extent > 0)) continue;
    std::size_t begin = 0, end = run.weights.size();
    auto fixed = [&](std::size_t t) { return std::lround(double(run.weights[t]) / run.extent * kOne); };
    constexpr float kSliver = 1.0f / 1024;
    while (begin < end && run.weights[begin] < kSliver) ++begin;
    while (end > begin && run.weights[end - 1] < kSliver) --end;
    int sum = 0;
    std::size_t largest = 0;
    for (std::size_t t = begin; t < end; ++t) {
      std::int16_t& w = q.w[t - begin];
      w = static_cast<std::int16_t>(fixed(t));
      sum += w;
      if (w > q.w[largest]) largest = t - begin;
    }
    if (sum > 0) q.w[largest] = static_cast<std::int16_t>(q.w[largest] + (kOne - sum));
    q.first = run.first + static_cast<std::int32_t>(begin);
    q.taps = end - begin;
    widest = std::max(widest, q.taps);
  }
  const std::size_t taps = (widest + 1) & ~std::size_t{1};
  if (taps > static_cast<std::size_t>(texels)) return false;
  axis.taps = taps;
  axis.first.assign(runs.size(), 0);
  axis.weight.assign(runs.size() * taps, 0);
  for (std::size_t p = 0; p < runs.size(); ++p) {
    const Quantised& q = quantised[p];
    // Every pixel reads `taps` texels, so a run near the right edge starts earlier
    // and its weights sit further in.
    const std::int32_t first = std::min(q.first, texels - static_cast<std::int32_t>(taps));
    axis.first[p] = first;
    std::copy_n(q.w.begin(), q.taps, axis.weight.begin() + static_cast<std::ptrdiff_t>(p * taps + (q.first - first)));
  }
  const std::size_t pairs = taps / 2, groups = runs.size() / 4;
  axis.lanes.assign(groups * pairs * 16, 0);
  for (std::size_t p = 0; p < groups * 4; ++p)
    for (std::size_t k = 0; k < pairs; ++k) {
      const std::uint16_t lo = static_cast<std::uint16_t>(axis.weight[p * taps + 2 * k]);
      const std::uint16_t hi = static_cast<std::uint16_t>(axis.weight[p * taps + 2 * k + 1]);
      const auto word = static_cast<std::int32_t>(std::uint32_t{hi} << 16 | lo);
      // p0 and p2 fill the first eight words, p1 and p3 the next eight.
      const std::size_t i = p % 4, slot = (i % 2) * 8 + (i / 2) * 4;
      std::fill_n(axis.lanes.begin() + static_cast<std::ptrdiff_t>(((p / 4) * pairs + k) * 16 + slot), 4, word);
    }
  axis.gather.clear();
  if (taps == 2) {
    axis.gather.assign(groups * 8, -1);
    for (std::size_t g = 0; g < groups; ++g) {
      const std::int32_t base = axis.first[4 * g];
      if (base + 8 > texels || axis.first[4 * g + 3] + 2 - base > 8) continue;
      // Lanes 0-3 take p0 and p1, lanes 4-7 p2 and p3: each half of the register
      // then holds one even and one odd pixel.
      for (std::size_t i = 0; i < 4; ++i) {
        const std::int32_t offset = axis.first[4 * g + i] - base;
        axis.gather[8 * g + 2 * i] = offset;
        axis.gather[8 * g + 2 * i + 1] = offset + 1;
      }
    }
  }
  return true;
}

void box_filter_fixed(const std::uint8_t* source, std::size_t pitch, const BoxAxis& columns, const BoxAxis& rows,
                      const BoxTarget& target, bool vector_unit) {
  const std::size_t values = columns.first.size() * 4, ky = rows.taps;
#if defined(PEXOLAN_BOX_AVX2)
  const bool wide = vector_unit && cpu_has_avx2();
#else
  const bool wide = false;
  (void)vector_unit;
#endif
  // A ring of ky intermediate rows holds every row one output row reads: they are
  // ky consecutive source rows, so none shares a slot.
  std::vector<std::int16_t> ring(ky * values);
  // Source rows up to this one are read (the rows' runs move down the source).
  const std::size_t rows_total = rows.first.empty() ? 0 : static_cast<std::size_t>(rows.first.back()) + ky;
  std::vector<std::int64_t> ring_tag(ky, -1);
  const std::int16_t* mids[BoxAxis::kMaxTaps];
  for (std::size_t r = 0; r < rows.first.size(); ++r) {
    for (std::size_t j = 0; j < ky; ++j) {
      const std::int32_t index = rows.first[r] + static_cast<std::int32_t>(j);
      const std::size_t slot = static_cast<std::size_t>(index) % ky;
      std::int16_t* mid = ring.data() + slot * values;
      if (ring_tag[slot] != index) {
        const std::uint8_t* line = source + pitch * static_cast<std::size_t>(index);
#if defined(PEXOLAN_BOX_AVX2)
        if (wide)
          columns_avx2(line, columns, mid,
                       static_cast<std::size_t>(index) + 1 < rows_total ? line + pitch : nullptr);
        else
#endif
          columns_plain(line, columns, mid);
        ring_tag[slot] = index;
      }
      mids[j] = mid;
    }
    std::uint8_t* out = target.out + target.out_pitch * r;
    const std::int16_t* w = rows.weight.data() + r * ky;
#if defined(PEXOLAN_BOX_AVX2)
    if (wide) {
      rows_avx2(mids, w, ky, values, target.swap_red_blue, out);
      continue;
    }
#endif
    rows_plain(mids, w, ky, values, target.swap_red_blue, out);
  }
}

}  // namespace pexolan::capture
