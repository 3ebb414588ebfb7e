// The cursor: position, visibility, shape and the clip rectangle.
#pragma once

#include "platform/win/machine/machine.h"

#include <cstdint>
#include <optional>

namespace pexolan::win {

inline constexpr std::uint32_t kCursorShowing = 0x1;

struct CursorInfo {
  std::uint32_t flags = 0;          // kCursorShowing
  std::uint64_t cursor_handle = 0;  // the system cursor of the current shape
  Point position;
};

// The handle the system gives the shared cursor of a shape (stable for the process).
std::uint64_t system_cursor_handle(CursorShape shape);

WinResult<Point> get_cursor_pos(Machine& machine);
// SetCursorPos: the position is kept inside the clip rectangle and the virtual screen.
WinResult<void> set_cursor_pos(Machine& machine, std::int32_t x, std::int32_t y);
WinResult<CursorInfo> get_cursor_info(Machine& machine);
// ClipCursor: a rectangle confines the cursor (limited to the virtual screen); none releases it.
WinResult<void> clip_cursor(Machine& machine, const std::optional<Rect>& clip);
// GetClipCursor: the clip rectangle, or the virtual screen when none is set.
WinResult<Rect> get_clip_cursor(Machine& machine);

}  // namespace pexolan::win
