#include "platform/win/graphics/pixel_rows.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pexolan::win {

std::uint32_t convert_pixel(std::uint32_t v, PixelRowCopy how) {
  if (how.swap_red_blue) v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
  if (how.opaque) v |= 0xFF000000u;
  return v;
}

void copy_pixel_row_scalar(const std::uint8_t* source, std::uint8_t* destination, std::size_t count,
                           PixelRowCopy how) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t v;
    std::memcpy(&v, how.backward ? source - 4 * i : source + 4 * i, 4);
    v = convert_pixel(v, how);
    std::memcpy(destination + 4 * i, &v, 4);
  }
}

#if defined(__SSE2__)

bool pixel_rows_vectorised() { return true; }

void copy_pixel_row(const std::uint8_t* source, std::uint8_t* destination, std::size_t count, PixelRowCopy how) {
  // Pixels are little-endian 32-bit words: byte 0 is bits 0-7.
  const __m128i keep = _mm_set1_epi32(static_cast<int>(0xFF00FF00u));
  const __m128i low = _mm_set1_epi32(0xFF);
  const __m128i alpha = _mm_set1_epi32(how.opaque ? static_cast<int>(0xFF000000u) : 0);
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    __m128i v;
    if (how.backward) {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source - 4 * (i + 3)));
      v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
    } else {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 4 * i));
    }
    if (how.swap_red_blue) {
      const __m128i red = _mm_and_si128(_mm_srli_epi32(v, 16), low);
      const __m128i blue = _mm_slli_epi32(_mm_and_si128(v, low), 16);
      v = _mm_or_si128(_mm_and_si128(v, keep), _mm_or_si128(red, blue));
    }
    v = _mm_or_si128(v, alpha);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + 4 * i), v);
  }
  copy_pixel_row_scalar(how.backward ? source - 4 * i : source + 4 * i, destination + 4 * i, count - i, how);
}

#else

bool pixel_rows_vectorised() { return false; }

void copy_pixel_row(const std::uint8_t* source, std::uint8_t* destination, std::size_t count, PixelRowCopy how) {
  copy_pixel_row_scalar(source, destination, count, how);
}

#endif

}  // namespace pexolan::win
