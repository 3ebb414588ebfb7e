// Cursor pictures: the icon information of a cursor handle (its hot spot) and the
// drawing of a cursor into a 32 x 32 top-down 32-bit bitmap, as GetIconInfo and
// DrawIconEx give them. Every system cursor shape has a picture of its own.
#pragma once

#include "platform/win/machine/machine.h"

#include <array>
#include <cstdint>
#include <vector>

namespace pexolan::win {

inline constexpr std::int32_t kCursorPictureSize = 32;

struct IconInfo {
  bool is_icon = false;
  Point hot_spot;
};

// GetIconInfo of a cursor handle; ERROR_INVALID_CURSOR_HANDLE for an unknown one.
WinResult<IconInfo> get_icon_info(std::uint64_t cursor_handle);
// DrawIconEx(DI_NORMAL) of the cursor at (0, 0), 32 x 32, into a zeroed bitmap: the
// bytes blue, green, red, alpha of each pixel, rows top to bottom. Pixels the
// cursor does not cover stay (0, 0, 0, 0).
WinResult<std::vector<std::uint8_t>> draw_cursor_bgra(std::uint64_t cursor_handle);
// The same picture of a shape.
std::vector<std::uint8_t> cursor_picture_bgra(CursorShape shape);
Point cursor_hot_spot(CursorShape shape);

}  // namespace pexolan::win
