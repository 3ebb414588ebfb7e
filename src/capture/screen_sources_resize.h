// CPU image resizing of RGBA pixels: an area-weighted box filter (the frame path's
// resize after a GPU readback) and a bilinear filter (the GDI grabber and the
// thumbnails, which may also enlarge).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pexolan::capture {

enum class ResizeFilter { Box, Bilinear };

// Resizes `src` (rows `stride` bytes apart) into `dst`, tightly packed. False for
// an empty source or target.
bool resize_rgba(const std::uint8_t* src, std::uint32_t src_width, std::uint32_t src_height, std::size_t stride,
                 std::vector<std::uint8_t>& dst, std::uint32_t dst_width, std::uint32_t dst_height,
                 ResizeFilter filter);

// round(v) with halves away from zero, kept within 1 .. 4,294,967,295.
std::uint32_t round_dimension(double v);
// Fits (w, h) into (box_w, box_h) without enlarging: each side scaled by
// min(box_w / w, box_h / h, 1.0) and rounded.
void fit_within(std::uint32_t w, std::uint32_t h, std::uint32_t box_w, std::uint32_t box_h, std::uint32_t& out_w,
                std::uint32_t& out_h);
// The load level's percentage of a side: at least 1, even from 2 up.
std::uint32_t scale_for_level(std::uint32_t side, std::uint32_t percent);

}  // namespace pexolan::capture
