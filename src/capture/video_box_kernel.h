// Fixed-point area-weighted box filter over 8-bit four-channel pixels, the fast form
// of the downscaler's pixel shader for a whole-viewport draw. Each axis is a list of
// output pixels, each reading a run of consecutive texels with weights that sum to
// one; the filter runs the columns first (source rows into 16-bit intermediates),
// then the rows. Its result is within one step of the exact area mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pexolan::capture {

// One axis of the filter: for each output pixel, the first texel it reads and
// `taps` weights in 1/16384 (zero past the pixel's own run), summing to 16384.
struct BoxAxis {
  static constexpr int kWeightBits = 14;
  static constexpr std::size_t kMaxTaps = 32;  // wider footprints lose precision
  std::size_t taps = 0;                        // even, at most kMaxTaps
  std::vector<std::int32_t> first;
  std::vector<std::int16_t> weight;  // taps per output pixel
  // The same weights for the vector unit, by groups of four pixels p0..p3: each
  // pair of taps as one 32-bit word four times over, p0 beside p2, then p1 beside
  // p3; group g's pair k at (g * taps / 2 + k) * 16.
  std::vector<std::int32_t> lanes;
  // With two taps, where a group's texels lie within the eight from its first
  // pixel's: the eight texel offsets of the four pairs; else -1 in the first.
  std::vector<std::int32_t> gather;
};

// One output pixel's run of texels along an axis: where it starts and the area
// each texel contributes (as the shader's reference kernel works them out), with
// the run's whole extent.
struct BoxRun {
  std::int32_t first = 0;
  std::span<const float> weights;
  float extent = 0;
};

// The axis for these runs over `texels` source texels; false when a run is wider
// than kMaxTaps or reaches outside the source.
bool make_box_axis(std::span<const BoxRun> runs, std::int32_t texels, BoxAxis& axis);

// Where the filter writes: `rows.first.size()` rows of `columns.first.size()`
// pixels at `out`, `out_pitch` bytes apart. `swap_red_blue` when the source and
// the target order their channels differently.
struct BoxTarget {
  std::uint8_t* out = nullptr;
  std::size_t out_pitch = 0;
  bool swap_red_blue = false;
};

// Filters a source whose rows are `pitch` bytes apart (the axes were made for its
// size). `vector_unit` false keeps to plain C++: the same bytes, the arithmetic is
// integer.
void box_filter_fixed(const std::uint8_t* source, std::size_t pitch, const BoxAxis& columns,
                      const BoxAxis& rows, const BoxTarget& target, bool vector_unit = true);

}  // namespace pexolan::capture
