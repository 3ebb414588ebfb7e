/*
 * Copies a row of 32-bit pixels in up to three stages: eight at a time with AVX2 when the running
 * CPU has it, four at a time with SSE2, and the remainder one by one through convert_pixel. Each
 * stage starts where the one before stopped, so the source pointer moves down instead of up when
 * walking backwards, while the destination is written upwards in both cases. A build without SSE2
 * runs the scalar loop over the entire row.
 */
#include "platform/win/graphics/pixel_rows.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PEXOLAN_ROWS_AVX2 1
#endif

namespace pexolan::win {

std::uint32_t convert_pixel(std::uint32_t v, PixelRowCopy how) {
  // Bytes 1 and 3 stay in place while bytes 0 and 2 trade places: 0x11223344 splits into
  // 0x11003300, 0x22 and 0x00440000, which join to 0x11443322.
  if (how.swap_red_blue) v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
  if (how.opaque) v |= 0xFF000000u;
  return v;
}

void copy_pixel_row_scalar(const std::uint8_t* source, std::uint8_t* destination, std::size_t count,
                           PixelRowCopy how) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t v;
    // memcpy, since a byte pointer need not be aligned for a 32-bit read. Backwards, pixel 2 is
    // read 8 bytes before `source`.
    std::memcpy(&v, how.backward ? source - 4 * i : source + 4 * i, 4);
    v = convert_pixel(v, how);
    std::memcpy(destination + 4 * i, &v, 4);
  }
}

#if defined(PEXOLAN_ROWS_AVX2)

namespace {

bool rows_have_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Eight pixels a step: a byte shuffle exchanges red and blue, a dword permute
// reverses the order when walking backwards.
template <bool Swap, bool Backward>
__attribute__((target("avx2"))) std::size_t copy_row_avx2(const std::uint8_t* source, std::uint8_t* destination,
                                                          std::size_t count, bool opaque) {
  const __m256i swap = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,  //
                                        2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  // OR with zero changes nothing, so the loop needs no branch for `opaque`.
  const __m256i alpha = _mm256_set1_epi32(opaque ? static_cast<int>(0xFF000000u) : 0);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    // A load covers ascending addresses, so backwards it starts at the last pixel wanted: for i =
    // 0 at source - 28, which holds pixels -7 to 0 and is then reversed to 0, -1, ... -7.
    __m256i v = _mm256_loadu_si256(
        reinterpret_cast<const __m256i*>(Backward ? source - 4 * (i + 7) : source + 4 * i));
    if (Backward) v = _mm256_permutevar8x32_epi32(v, reverse);
    if (Swap) v = _mm256_shuffle_epi8(v, swap);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + 4 * i), _mm256_or_si256(v, alpha));
  }
  return i;
}

// The pixels copy_row_avx2 took, or 0 without AVX2.
std::size_t copy_row_wide(const std::uint8_t* source, std::uint8_t* destination, std::size_t count,
                          PixelRowCopy how) {
  if (!rows_have_avx2()) return 0;
  if (how.swap_red_blue)
    return how.backward ? copy_row_avx2<true, true>(source, destination, count, how.opaque)
                        : copy_row_avx2<true, false>(source, destination, count, how.opaque);
  return how.backward ? copy_row_avx2<false, true>(source, destination, count, how.opaque)
                      : copy_row_avx2<false, false>(source, destination, count, how.opaque);
}

}  // namespace

#endif

#if defined(__SSE2__)

bool pixel_rows_vectorised() { return true; }

void copy_pixel_row(const std::uint8_t* source, std::uint8_t* destination, std::size_t count, PixelRowCopy how) {
#if defined(PEXOLAN_ROWS_AVX2)
  if (const std::size_t done = copy_row_wide(source, destination, count, how); done > 0) {
    // Of 13 pixels the AVX2 loop takes 8; moving the pointers and the count leaves 5, of which the
    // SSE2 loop takes 4 and the scalar tail 1.
    source = how.backward ? source - 4 * done : source + 4 * done;
    destination += 4 * done;
    count -= done;
  }
#endif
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
  // Takes the last 0 to 3 pixels; a vector step here would read and write past the row.
  copy_pixel_row_scalar(how.backward ? source - 4 * i : source + 4 * i, destination + 4 * i, count - i, how);
}

#else

bool pixel_rows_vectorised() { return false; }

void copy_pixel_row(const std::uint8_t* source, std::uint8_t* destination, std::size_t count, PixelRowCopy how) {
  copy_pixel_row_scalar(source, destination, count, how);
}

#endif

}  // namespace pexolan::win
