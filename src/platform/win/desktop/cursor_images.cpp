/*
 * Turns cursor handles back into shapes and draws a picture for a shape in plain arithmetic,
 * without image data. A handle is looked up first; one that matches no shape ends in the
 * invalid-handle error, otherwise the hot spot or the pixels are derived from the shape alone. No
 * machine state or lock is involved.
 */
#include "platform/win/desktop/cursor_images.h"

#include "platform/win/desktop/cursor.h"
#include "platform/win/desktop/gdi.h"

#include <optional>

namespace pexolan::win {

namespace {

// The shapes a handle can be resolved to; a shape missing here would have its handle rejected as
// invalid.
constexpr CursorShape kShapes[] = {CursorShape::Arrow, CursorShape::IBeam,       CursorShape::Wait,
                                   CursorShape::Cross, CursorShape::Hand,        CursorShape::SizeAll,
                                   CursorShape::SizeWe, CursorShape::SizeNs,     CursorShape::No,
                                   CursorShape::AppStarting, CursorShape::Help, CursorShape::SizeNwse,
                                   CursorShape::SizeNesw};

// Reverses `system_cursor_handle` by trying the listed shapes, so the numbering is kept in one
// place. A custom cursor's handle that equals none of them gives none.
std::optional<CursorShape> shape_of(std::uint64_t handle) {
  for (CursorShape shape : kShapes)
    if (system_cursor_handle(shape) == handle) return shape;
  return std::nullopt;
}

}  // namespace

Point cursor_hot_spot(CursorShape shape) {
  switch (shape) {
    case CursorShape::Arrow:
    case CursorShape::AppStarting:
    case CursorShape::Help: return {0, 0};
    case CursorShape::Hand: return {6, 0};
    // (15, 15) is also the centre of the disc drawn below.
    default: return {15, 15};
  }
}

// The arrow is a white triangle with a black outline; the other shapes are a
// white disc with a black rim, tinted by the shape so they differ.
std::vector<std::uint8_t> cursor_picture_bgra(CursorShape shape) {
  constexpr std::int32_t n = kCursorPictureSize;
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(n) * n * 4, 0);
  // Writes an opaque grey pixel; untouched pixels keep alpha 0 from the zeroed buffer.
  auto put = [&](std::int32_t x, std::int32_t y, std::uint8_t v) {
    std::uint8_t* p = bgra.data() + (static_cast<std::size_t>(y) * n + x) * 4;
    p[0] = p[1] = p[2] = v;
    p[3] = 255;
  };
  if (shape == CursorShape::Arrow) {
    // Row y spans x from 0 to y / 2 + 1. Row 10 covers 0 to 6, black at both ends and white
    // between; row 19 is black throughout and closes the outline.
    for (std::int32_t y = 0; y < 20; ++y)
      for (std::int32_t x = 0; x <= y / 2 + 1 && x < n; ++x) put(x, y, (x == 0 || x == y / 2 + 1 || y == 19) ? 0 : 255);
    return bgra;
  }
  // Shape value 3 gives 85. Values up to 14 fit the byte (250); 15 would wrap to 9.
  const std::uint8_t tint = static_cast<std::uint8_t>(40 + 15 * static_cast<int>(shape));
  for (std::int32_t y = 0; y < n; ++y)
    for (std::int32_t x = 0; x < n; ++x) {
      // Squared distances avoid a root: 100 is radius 10, and 81 to 100 is the rim. At (24, 15) d
      // is 81, so black; at (23, 15) it is 64, so white.
      const std::int32_t dx = x - 15, dy = y - 15, d = dx * dx + dy * dy;
      if (d <= 100) put(x, y, d >= 81 ? 0 : 255);
      // Must follow `put`, which would overwrite it. Just the blue byte changes, so the inner disc
      // stays opaque with green and red at 255.
      if (d < 16) bgra[(static_cast<std::size_t>(y) * n + x) * 4] = tint;
    }
  return bgra;
}

WinResult<IconInfo> get_icon_info(std::uint64_t cursor_handle) {
  auto shape = shape_of(cursor_handle);
  if (!shape) return win_error(kErrorInvalidCursorHandle);
  return IconInfo{false, cursor_hot_spot(*shape)};
}

WinResult<std::vector<std::uint8_t>> draw_cursor_bgra(std::uint64_t cursor_handle) {
  auto shape = shape_of(cursor_handle);
  if (!shape) return win_error(kErrorInvalidCursorHandle);
  return cursor_picture_bgra(*shape);
}

}  // namespace pexolan::win
