#include "capture/video_gpu_scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PEXOLAN_SCALE_AVX2 1
#endif

namespace pexolan::capture {

namespace {

constexpr std::string_view kShaderHlsl = R"hlsl(
Texture2D<float4> source : register(t0);

struct VsOut {
  float4 position : SV_Position;
  float2 uv : TEXCOORD0;
};

VsOut vs(uint id : SV_VertexID) {
  VsOut o;
  o.uv = float2((id << 1) & 2, id & 2);
  o.position = float4(o.uv.x * 2.0 - 1.0, 1.0 - o.uv.y * 2.0, 0.0, 1.0);
  return o;
}

float4 ps(VsOut i) : SV_Target {
  uint w, h;
  source.GetDimensions(w, h);
  float2 size = float2(w, h);
  float2 footprint = float2(abs(ddx(i.uv.x)), abs(ddy(i.uv.y))) * size;
  float2 lo = max(i.uv * size - footprint * 0.5, 0.0);
  float2 hi = min(i.uv * size + footprint * 0.5, size);
  float4 sum = 0.0;
  [loop] for (float y = floor(lo.y); y < ceil(hi.y); y += 1.0) {
    float wy = max(0.0, min(hi.y, y + 1.0) - max(lo.y, y));
    [loop] for (float x = floor(lo.x); x < ceil(hi.x); x += 1.0) {
      float wx = max(0.0, min(hi.x, x + 1.0) - max(lo.x, x));
      sum += source.Load(int3(x, y, 0)) * wx * wy;
    }
  }
  return sum / max((hi.x - lo.x) * (hi.y - lo.y), 0.00001);
}
)hlsl";

// C++ reference of "vs": one triangle covering the target, uv 0..1 across it.
win::Float4 box_vertex(std::uint32_t id, win::Float4& varying) {
  const float u = static_cast<float>((id << 1) & 2), v = static_cast<float>(id & 2);
  varying = {u, v, 0.0f, 0.0f};
  return {u * 2.0f - 1.0f, 1.0f - v * 2.0f, 0.0f, 1.0f};
}

// C++ reference of "ps": the exact area-weighted mean of the texels under the pixel.
win::Float4 box_pixel(const win::PixelInput& in, std::span<const win::TextureReader, win::kPixelShaderSlots> res) {
  const win::TextureReader& source = res[0];
  const float sw = static_cast<float>(source.width()), sh = static_cast<float>(source.height());
  const float fx = std::fabs(in.ddx.x) * sw, fy = std::fabs(in.ddy.y) * sh;
  const float lox = std::max(in.varying.x * sw - fx * 0.5f, 0.0f), loy = std::max(in.varying.y * sh - fy * 0.5f, 0.0f);
  const float hix = std::min(in.varying.x * sw + fx * 0.5f, sw), hiy = std::min(in.varying.y * sh + fy * 0.5f, sh);
  win::Float4 sum;
  for (float y = std::floor(loy); y < std::ceil(hiy); y += 1.0f) {
    const float wy = std::max(0.0f, std::min(hiy, y + 1.0f) - std::max(loy, y));
    for (float x = std::floor(lox); x < std::ceil(hix); x += 1.0f) {
      const float wx = std::max(0.0f, std::min(hix, x + 1.0f) - std::max(lox, x));
      const win::Float4 t = source.load(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
      const float k = wx * wy;
      sum.x += t.x * k;
      sum.y += t.y * k;
      sum.z += t.z * k;
      sum.w += t.w * k;
    }
  }
  const float area = std::max((hix - lox) * (hiy - loy), 0.00001f);
  return {sum.x / area, sum.y / area, sum.z / area, sum.w / area};
}

// Texels one output pixel reads along one axis: the first texel and each weight.
struct Footprint {
  std::int32_t first = 0;
  std::vector<float> weights;
  float lo = 0, hi = 0;
};

// The footprint of the pixel whose varying coordinate is `v`, exactly as box_pixel
// works it out.
Footprint footprint(float v, float derivative, float size) {
  Footprint f;
  const float extent = std::fabs(derivative) * size;
  f.lo = std::max(v * size - extent * 0.5f, 0.0f);
  f.hi = std::min(v * size + extent * 0.5f, size);
  f.first = static_cast<std::int32_t>(std::floor(f.lo));
  for (float t = std::floor(f.lo); t < std::ceil(f.hi); t += 1.0f)
    f.weights.push_back(std::max(0.0f, std::min(f.hi, t + 1.0f) - std::max(f.lo, t)));
  return f;
}

#if defined(PEXOLAN_SCALE_AVX2)
bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// One axis of footprints padded to the same number of taps. A padded tap reads a
// texel that exists with weight 0: adding its +0 to a sum of non-negative terms
// leaves the sum's bits as they are, so the padded sums are box_pixel's sums.
struct PaddedAxis {
  std::size_t taps = 1;
  std::vector<std::int32_t> index;  // texel of each (pixel, tap)
  std::vector<float> weight;        // weight of each (pixel, tap)
  std::vector<float> extent;        // hi - lo of each pixel
  std::vector<std::uint32_t> used;  // taps of each pixel before padding
};

PaddedAxis pad_axis(const std::vector<Footprint>& footprints, std::int32_t last_texel) {
  PaddedAxis a;
  for (const Footprint& f : footprints) a.taps = std::max(a.taps, f.weights.size());
  a.index.resize(footprints.size() * a.taps);
  a.weight.resize(footprints.size() * a.taps, 0.0f);
  for (std::size_t p = 0; p < footprints.size(); ++p) {
    const Footprint& f = footprints[p];
    for (std::size_t t = 0; t < a.taps; ++t) {
      const std::int32_t texel = f.first + static_cast<std::int32_t>(t < f.weights.size() ? t : 0);
      a.index[p * a.taps + t] = std::clamp(texel, 0, last_texel);
      if (t < f.weights.size()) a.weight[p * a.taps + t] = f.weights[t];
    }
    a.extent.push_back(f.hi - f.lo);
    a.used.push_back(static_cast<std::uint32_t>(std::max<std::size_t>(f.weights.size(), 1)));
  }
  return a;
}

// A source row as box_pixel reads it: each byte times 1/255, red, green, blue,
// alpha. The byte converts to float exactly, so this is the scalar product.
__attribute__((target("avx2"))) void convert_row_avx2(const std::uint8_t* line, std::size_t texels, bool bgra,
                                                      float* out) {
  const __m256 k255 = _mm256_set1_ps(1.0f / 255.0f);
  std::size_t t = 0;
  for (; t + 2 <= texels; t += 2) {
    __m256 f = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(
                                 reinterpret_cast<const __m128i*>(line + 4 * t)))),
                             k255);
    if (bgra) f = _mm256_permute_ps(f, _MM_SHUFFLE(3, 0, 1, 2));
    _mm256_storeu_ps(out + 4 * t, f);
  }
  for (; t < texels; ++t) {
    const std::uint8_t* q = line + 4 * t;
    out[4 * t] = q[bgra ? 2 : 0] * (1.0f / 255.0f);
    out[4 * t + 1] = q[1] * (1.0f / 255.0f);
    out[4 * t + 2] = q[bgra ? 0 : 2] * (1.0f / 255.0f);
    out[4 * t + 3] = q[3] * (1.0f / 255.0f);
  }
}

// store_unorm_pixel on four lanes: 0 unless above 0, 255 from 1 on, else the
// truncation of v * 255 + 0.5.
__attribute__((target("avx2"))) std::uint32_t unorm_word(__m128 v) {
  const __m128i rounded = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(v, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f)));
  const __m128i positive = _mm_castps_si128(_mm_cmpgt_ps(v, _mm_setzero_ps()));
  const __m128i saturated = _mm_castps_si128(_mm_cmpge_ps(v, _mm_set1_ps(1.0f)));
  __m128i bytes = _mm_and_si128(rounded, positive);
  bytes = _mm_or_si128(_mm_andnot_si128(saturated, bytes), _mm_and_si128(saturated, _mm_set1_epi32(255)));
  bytes = _mm_packus_epi16(_mm_packs_epi32(bytes, bytes), bytes);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
}

// One output row of the separable whole-viewport box draw, two pixels per 256-bit
// register (four channels each), with box_pixel's float operations in box_pixel's
// order. A pair runs as many column taps as the wider of its two pixels needs; the
// other pixel's extra taps are its zero-weight padding.
__attribute__((target("avx2"))) void box_row_avx2(const float* const* lines, std::size_t rows_used,
                                                  const PaddedAxis& cx, const float* wx, const float* wy,
                                                  float height, bool bgra_target, std::uint8_t* line_out) {
  const std::size_t kx = cx.taps, n = cx.used.size();
  const std::int32_t* index = cx.index.data();
  const std::uint32_t* used = cx.used.data();
  const float* widths = cx.extent.data();
  const __m256 min_area = _mm256_set1_ps(0.00001f);
  const __m256 h = _mm256_set1_ps(height);
  std::size_t p = 0;
  for (; p + 2 <= n; p += 2) {
    const std::int32_t* ia = index + p * kx;
    const std::int32_t* ib = ia + kx;
    const float* wa = wx + p * kx * 4;
    const float* wb = wa + kx * 4;
    const std::size_t taps = std::max(used[p], used[p + 1]);
    __m256 sum = _mm256_setzero_ps();
    for (std::size_t j = 0; j < rows_used; ++j) {
      const __m256 weight_y = _mm256_set1_ps(wy[j]);
      const float* line = lines[j];
      for (std::size_t t = 0; t < taps; ++t) {
        const __m256 texel = _mm256_setr_m128(_mm_loadu_ps(line + 4 * static_cast<std::size_t>(ia[t])),
                                              _mm_loadu_ps(line + 4 * static_cast<std::size_t>(ib[t])));
        const __m256 w = _mm256_setr_m128(_mm_loadu_ps(wa + 4 * t), _mm_loadu_ps(wb + 4 * t));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(texel, _mm256_mul_ps(w, weight_y)));
      }
    }
    const __m256 width = _mm256_setr_m128(_mm_set1_ps(widths[p]), _mm_set1_ps(widths[p + 1]));
    __m256 v = _mm256_div_ps(sum, _mm256_max_ps(_mm256_mul_ps(width, h), min_area));
    if (bgra_target) v = _mm256_permute_ps(v, _MM_SHUFFLE(3, 0, 1, 2));
    const std::uint32_t words[2] = {unorm_word(_mm256_castps256_ps128(v)), unorm_word(_mm256_extractf128_ps(v, 1))};
    std::memcpy(line_out + 4 * p, words, 8);
  }
  for (; p < n; ++p) {
    __m128 sum = _mm_setzero_ps();
    for (std::size_t j = 0; j < rows_used; ++j) {
      const __m128 weight_y = _mm_set1_ps(wy[j]);
      for (std::size_t t = 0; t < used[p]; ++t) {
        const __m128 texel = _mm_loadu_ps(lines[j] + 4 * static_cast<std::size_t>(index[p * kx + t]));
        sum = _mm_add_ps(sum, _mm_mul_ps(texel, _mm_mul_ps(_mm_loadu_ps(wx + (p * kx + t) * 4), weight_y)));
      }
    }
    __m128 v = _mm_div_ps(sum, _mm_max_ps(_mm_mul_ps(_mm_set1_ps(widths[p]), _mm_set1_ps(height)),
                                         _mm_set1_ps(0.00001f)));
    if (bgra_target) v = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 0, 1, 2));
    const std::uint32_t word = unorm_word(v);
    std::memcpy(line_out + 4 * p, &word, 4);
  }
}

// The separable whole-viewport box draw: source rows converted once into a ring,
// then each output row.
__attribute__((target("avx2"))) void box_rows_avx2(const std::vector<Footprint>& columns,
                                                   const std::vector<Footprint>& rows, const win::Texture2D& source,
                                                   bool bgra_source, bool bgra_target, std::uint8_t* out,
                                                   std::uint32_t pitch, std::int32_t x0, std::int32_t y0) {
  const std::size_t width = source.desc().width;
  const PaddedAxis cx = pad_axis(columns, static_cast<std::int32_t>(width) - 1);
  const PaddedAxis ry = pad_axis(rows, static_cast<std::int32_t>(source.desc().height) - 1);
  const std::size_t kx = cx.taps, ky = ry.taps, n = columns.size();
  // Each pixel's column weights spread over its four lanes, so one register holds
  // the weights of two neighbouring pixels.
  std::vector<float> wx(n * kx * 4);
  for (std::size_t p = 0; p < n; ++p)
    for (std::size_t t = 0; t < kx; ++t)
      for (int c = 0; c < 4; ++c) wx[(p * kx + t) * 4 + c] = cx.weight[p * kx + t];
  // A ring of ky rows holds every row one output row reads: its rows are at most ky
  // consecutive texel rows (padded taps repeat one of them), so none shares a slot.
  std::vector<float> ring(ky * width * 4);
  std::vector<std::int64_t> ring_tag(ky, -1);
  const std::uint8_t* texels = source.bytes().data();
  const std::size_t source_pitch = source.row_pitch();
  std::vector<const float*> lines(ky);
  for (std::size_t row = 0; row < rows.size(); ++row) {
    for (std::size_t j = 0; j < ky; ++j) {
      const std::int32_t index = ry.index[row * ky + j];
      const std::size_t slot = static_cast<std::size_t>(index) % ky;
      float* converted = ring.data() + slot * width * 4;
      if (ring_tag[slot] != index) {
        convert_row_avx2(texels + source_pitch * static_cast<std::size_t>(index), width, bgra_source, converted);
        ring_tag[slot] = index;
      }
      lines[j] = converted;
    }
    std::uint8_t* line_out = out + std::size_t{pitch} * (static_cast<std::size_t>(y0) + row) + 4 * static_cast<std::size_t>(x0);
    const float* wy = ry.weight.data() + row * ky;
    box_row_avx2(lines.data(), ry.used[row], cx, wx.data(), wy, ry.extent[row], bgra_target, line_out);
  }
}
#endif

// Direct form of "ps" over a whole-viewport draw. When u follows x alone and v
// follows y alone (the full-screen triangle), each column's and each row's texels
// and weights are worked out once; the sums are box_pixel's, term by term.
void box_rect(const win::PixelPlane& plane, std::span<const win::TextureReader, win::kPixelShaderSlots> res,
              std::span<const std::uint8_t>, win::Texture2D& target, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
  const win::Texture2D* source = res[0].texture();
  const win::DxgiFormat format = target.desc().format;
  const std::uint32_t pitch = target.row_pitch();
  if (source == nullptr || plane.ddy.x != 0.0f || plane.ddx.y != 0.0f) {
    win::PixelInput in;
    in.ddx = plane.ddx;
    in.ddy = plane.ddy;
    for (std::int32_t y = y0; y < y1; ++y)
      for (std::int32_t x = x0; x < x1; ++x) {
        const float fx = static_cast<float>(x + 0.5), fy = static_cast<float>(y + 0.5);
        in.varying = {plane.base.x + plane.ddx.x * fx + plane.ddy.x * fy,
                      plane.base.y + plane.ddx.y * fx + plane.ddy.y * fy, 0.0f, 0.0f};
        win::store_unorm_pixel(target.bytes().data() + std::size_t{pitch} * y + x * 4u, format, box_pixel(in, res));
      }
    return;
  }
  const float sw = static_cast<float>(source->desc().width), sh = static_cast<float>(source->desc().height);
  std::vector<Footprint> columns, rows;
  for (std::int32_t x = x0; x < x1; ++x) {
    const float fx = static_cast<float>(x + 0.5), fy = static_cast<float>(y0 + 0.5);
    columns.push_back(footprint(plane.base.x + plane.ddx.x * fx + plane.ddy.x * fy, plane.ddx.x, sw));
  }
  for (std::int32_t y = y0; y < y1; ++y) {
    const float fx = static_cast<float>(x0 + 0.5), fy = static_cast<float>(y + 0.5);
    rows.push_back(footprint(plane.base.y + plane.ddx.y * fx + plane.ddy.y * fy, plane.ddy.y, sh));
  }
  const bool bgra = source->desc().format == win::DxgiFormat::B8G8R8A8Unorm;
  const int r = bgra ? 2 : 0, b = bgra ? 0 : 2;
  const std::uint8_t* texels = source->bytes().data();
  const std::size_t source_pitch = source->row_pitch();
  std::uint8_t* out = target.bytes().data();
  constexpr float k255 = 1.0f / 255.0f;
#if defined(PEXOLAN_SCALE_AVX2)
  if (cpu_has_avx2()) {
    box_rows_avx2(columns, rows, *source, bgra, format == win::DxgiFormat::B8G8R8A8Unorm, out, pitch, x0, y0);
    return;
  }
#endif
#if defined(__SSE2__)
  // Four channels side by side: each texel's channels as box_pixel sees them (the
  // byte times 1/255, in red, green, blue, alpha order), worked out once per source
  // row, then each output pixel's sum taken in box_pixel's order with the same
  // float operations, lane by lane.
  std::size_t ring_rows = 1;
  for (const Footprint& row : rows) ring_rows = std::max(ring_rows, row.weights.size());
  const std::size_t texels_per_row = source->desc().width;
  std::vector<float> ring(ring_rows * texels_per_row * 4);
  std::vector<std::int64_t> ring_tag(ring_rows, -1);
  auto source_row = [&](std::int32_t index) -> const float* {
    const std::size_t slot = static_cast<std::size_t>(index) % ring_rows;
    float* converted = ring.data() + slot * texels_per_row * 4;
    if (ring_tag[slot] != index) {
      const std::uint8_t* line = texels + source_pitch * static_cast<std::size_t>(index);
      for (std::size_t t = 0; t < texels_per_row; ++t) {
        const std::uint8_t* q = line + 4 * t;
        converted[4 * t] = q[r] * k255;
        converted[4 * t + 1] = q[1] * k255;
        converted[4 * t + 2] = q[b] * k255;
        converted[4 * t + 3] = q[3] * k255;
      }
      ring_tag[slot] = index;
    }
    return converted;
  };
  const bool bgra_target = format == win::DxgiFormat::B8G8R8A8Unorm;
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), scale = _mm_set1_ps(255.0f),
               half = _mm_set1_ps(0.5f);
  const __m128i full = _mm_set1_epi32(255);
  std::vector<const float*> lines;
  for (std::int32_t y = y0; y < y1; ++y) {
    const Footprint& row = rows[static_cast<std::size_t>(y - y0)];
    lines.clear();
    for (std::size_t j = 0; j < row.weights.size(); ++j)
      lines.push_back(source_row(row.first + static_cast<std::int32_t>(j)));
    std::uint8_t* line_out = out + std::size_t{pitch} * y;
    for (std::int32_t x = x0; x < x1; ++x) {
      const Footprint& column = columns[static_cast<std::size_t>(x - x0)];
      __m128 sum = zero;
      for (std::size_t j = 0; j < row.weights.size(); ++j) {
        const float wy = row.weights[j];
        const float* texel = lines[j] + 4 * static_cast<std::size_t>(column.first);
        for (std::size_t i = 0; i < column.weights.size(); ++i)
          sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(texel + 4 * i), _mm_set1_ps(column.weights[i] * wy)));
      }
      const float area = std::max((column.hi - column.lo) * (row.hi - row.lo), 0.00001f);
      __m128 v = _mm_div_ps(sum, _mm_set1_ps(area));
      if (bgra_target) v = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 0, 1, 2));
      // store_unorm_pixel: 0 unless above 0 (NaN too), 255 from 1 on, else the
      // truncation of v * 255 + 0.5.
      const __m128i rounded = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(v, scale), half));
      const __m128i positive = _mm_castps_si128(_mm_cmpgt_ps(v, zero));
      const __m128i saturated = _mm_castps_si128(_mm_cmpge_ps(v, one));
      __m128i bytes = _mm_and_si128(rounded, positive);
      bytes = _mm_or_si128(_mm_andnot_si128(saturated, bytes), _mm_and_si128(saturated, full));
      bytes = _mm_packus_epi16(_mm_packs_epi32(bytes, bytes), bytes);
      const std::uint32_t word = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
      std::memcpy(line_out + 4u * static_cast<std::size_t>(x), &word, 4);
    }
  }
#else
  for (std::int32_t y = y0; y < y1; ++y) {
    const Footprint& row = rows[static_cast<std::size_t>(y - y0)];
    for (std::int32_t x = x0; x < x1; ++x) {
      const Footprint& column = columns[static_cast<std::size_t>(x - x0)];
      win::Float4 sum;
      for (std::size_t j = 0; j < row.weights.size(); ++j) {
        const float wy = row.weights[j];
        const std::uint8_t* line = texels + source_pitch * static_cast<std::size_t>(row.first + static_cast<std::int32_t>(j));
        for (std::size_t i = 0; i < column.weights.size(); ++i) {
          const std::uint8_t* p = line + 4 * static_cast<std::size_t>(column.first + static_cast<std::int32_t>(i));
          const float k = column.weights[i] * wy;
          sum.x += p[r] * k255 * k;
          sum.y += p[1] * k255 * k;
          sum.z += p[b] * k255 * k;
          sum.w += p[3] * k255 * k;
        }
      }
      const float area = std::max((column.hi - column.lo) * (row.hi - row.lo), 0.00001f);
      win::store_unorm_pixel(out + std::size_t{pitch} * y + x * 4u, format,
                             {sum.x / area, sum.y / area, sum.z / area, sum.w / area});
    }
  }
#endif
}

constexpr win::ShaderEntry kEntries[] = {
    {"vs", win::ShaderStage::Vertex, box_vertex, nullptr, nullptr},
    {"ps", win::ShaderStage::Pixel, nullptr, box_pixel, box_rect},
};

void drop_textures(GpuScaler& s) {
  s.source_copy.reset();
  s.source_view.reset();
  s.output.reset();
  s.output_view.reset();
  s.source_width = s.source_height = s.output_width = s.output_height = 0;
  s.source_format = win::DxgiFormat::Unknown;
}

win::HrResult<void> make_shaders(GpuScaler& s, win::Device& device) {
  auto vs_code = win::d3d_compile(device.graphics(), box_filter_shader(), "vs", "vs_4_0", 0, 0);
  if (!vs_code) return vs_code.error();
  auto ps_code = win::d3d_compile(device.graphics(), box_filter_shader(), "ps", "ps_4_0", 0, 0);
  if (!ps_code) return ps_code.error();
  auto vs = device.create_vertex_shader(**vs_code);
  if (!vs) return vs.error();
  auto ps = device.create_pixel_shader(**ps_code);
  if (!ps) return ps.error();
  s.vertex_shader = *vs;
  s.pixel_shader = *ps;
  s.device = device.shared_from_this();
  drop_textures(s);
  return {};
}

win::HrResult<void> make_textures(GpuScaler& s, win::Device& device, const win::TextureDesc& src, std::uint32_t ow,
                                  std::uint32_t oh) {
  drop_textures(s);
  win::TextureDesc copy;
  copy.width = src.width;
  copy.height = src.height;
  copy.format = src.format;
  copy.sample = src.sample;
  copy.bind_flags = win::kBindShaderResource;
  auto source_copy = device.create_texture_2d(copy);
  if (!source_copy) return source_copy.error();
  win::TextureDesc out = copy;
  out.width = ow;
  out.height = oh;
  out.bind_flags = win::kBindRenderTarget;
  auto output = device.create_texture_2d(out);
  if (!output) return output.error();
  auto srv = device.create_shader_resource_view(*source_copy);
  if (!srv) return srv.error();
  auto rtv = device.create_render_target_view(*output);
  if (!rtv) return rtv.error();
  s.source_copy = *source_copy;
  s.output = *output;
  s.source_view = *srv;
  s.output_view = *rtv;
  s.source_width = src.width;
  s.source_height = src.height;
  s.source_format = src.format;
  s.output_width = ow;
  s.output_height = oh;
  return {};
}

}  // namespace

const win::ShaderSource& box_filter_shader() {
  static constexpr win::ShaderSource source{kShaderHlsl, kEntries};
  return source;
}

win::HrResult<std::shared_ptr<win::Texture2D>> downscale_on_gpu(GpuScaler& scaler, win::Device& device,
                                                               win::DeviceContext& context,
                                                               const win::Texture2D& source,
                                                               std::uint32_t output_width,
                                                               std::uint32_t output_height) {
  const win::TextureDesc& src = source.desc();
  if (output_width == 0 || output_height == 0 || output_width > src.width || output_height > src.height ||
      src.mip_levels > 1 || src.array_size > 1 || src.sample.count > 1)
    return win::hr_error(win::kEInvalidArg);

  if (!scaler.vertex_shader || !scaler.pixel_shader || !win::same_device(scaler.device.get(), &device)) {
    if (auto made = make_shaders(scaler, device); !made) return made.error();
  }
  const bool reusable = scaler.output && scaler.output_width == output_width && scaler.output_height == output_height &&
                        scaler.source_width == src.width && scaler.source_height == src.height &&
                        scaler.source_format == src.format;
  if (!reusable) {
    if (auto made = make_textures(scaler, device, src, output_width, output_height); !made) {
      drop_textures(scaler);
      return made.error();
    }
  }

  context.clear_state();
  context.copy_resource(*scaler.source_copy, source);
  context.ia_set_primitive_topology(win::PrimitiveTopology::TriangleList);
  context.vs_set_shader(scaler.vertex_shader);
  context.ps_set_shader(scaler.pixel_shader);
  const std::shared_ptr<win::ShaderResourceView> views[] = {scaler.source_view};
  context.ps_set_shader_resources(0, views);
  const std::shared_ptr<win::RenderTargetView> targets[] = {scaler.output_view};
  context.om_set_render_targets(targets);
  const win::Viewport viewport{0.0f, 0.0f, static_cast<float>(output_width), static_cast<float>(output_height), 0.0f,
                               1.0f};
  context.rs_set_viewports({&viewport, 1});
  context.draw(3, 0);
  context.clear_state();
  return scaler.output;
}

}  // namespace pexolan::capture
