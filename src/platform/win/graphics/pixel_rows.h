// Row kernels over 32-bit pixels (four 8-bit channels) that the GPU stand-ins run
// over whole spans instead of pixel by pixel: copies that reorder red and blue and
// can force alpha to 255, walking the source forwards or backwards. SSE2 where the
// CPU has it, with a scalar path beside it computing the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pexolan::win {

struct PixelRowCopy {
  bool swap_red_blue = false;  // exchange bytes 0 and 2 of every pixel
  bool opaque = false;         // write 255 as byte 3
  bool backward = false;       // the i-th pixel written is the source's -i-th
};

// Writes `count` pixels to `destination` (consecutive). Forwards, the source is read
// from `source` on; backwards, `source` is the first pixel read and the rest lie
// before it. Source and destination must not overlap.
void copy_pixel_row(const std::uint8_t* source, std::uint8_t* destination, std::size_t count, PixelRowCopy how);

// The same for one pixel, as the row kernel computes it.
std::uint32_t convert_pixel(std::uint32_t pixel, PixelRowCopy how);

// Whether copy_pixel_row uses its SSE2 form on this build.
bool pixel_rows_vectorised();

// Scalar form of copy_pixel_row, for tests that compare the two.
void copy_pixel_row_scalar(const std::uint8_t* source, std::uint8_t* destination, std::size_t count,
                           PixelRowCopy how);

}  // namespace pexolan::win
