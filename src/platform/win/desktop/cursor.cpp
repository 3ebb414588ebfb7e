/*
 * Answers the cursor calls from the machine's shared state. The calls that take a machine lock its
 * mutex, then ask `enter` whether the call is to fail, and return that failure before the cursor
 * is read or changed. Moving the cursor and setting a clip both pass the position through
 * `clamp_cursor`.
 */
#include "platform/win/desktop/cursor.h"

#include "platform/win/machine/machine_state.h"

namespace pexolan::win {

std::uint64_t system_cursor_handle(CursorShape shape) { return 0x10003 + 2 * static_cast<std::uint64_t>(shape); }

WinResult<Point> get_cursor_pos(Machine& machine) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::GetCursorPos)) return *failed;
  return s.cursor.position;
}

WinResult<void> set_cursor_pos(Machine& machine, std::int32_t x, std::int32_t y) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::SetCursorPos)) return *failed;
  s.cursor.position = s.clamp_cursor(Point{x, y});
  return win_ok();
}

WinResult<CursorInfo> get_cursor_info(Machine& machine) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::GetCursorInfo)) return *failed;
  CursorInfo info;
  info.flags = s.cursor.visible ? kCursorShowing : 0;
  // A hidden cursor keeps handle 0; a custom cursor takes precedence over the shape.
  if (s.cursor.visible)
    info.cursor_handle = s.cursor.custom_cursor != 0 ? s.cursor.custom_cursor : system_cursor_handle(s.cursor.shape);
  info.position = s.cursor.position;
  return info;
}

WinResult<void> clip_cursor(Machine& machine, const std::optional<Rect>& clip) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::ClipCursor)) return *failed;
  // Releasing the clip leaves the position where it is.
  if (!clip) {
    s.cursor.clip.reset();
    return win_ok();
  }
  const Rect screen = s.virtual_screen();
  // With an empty virtual screen the clip is stored as given, since intersecting would leave
  // nothing. It is stored before the clamp so that the position is fitted to the new rectangle.
  s.cursor.clip = screen.empty() ? *clip : clip->intersect(screen);
  s.cursor.position = s.clamp_cursor(s.cursor.position);
  return win_ok();
}

WinResult<Rect> get_clip_cursor(Machine& machine) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::GetClipCursor)) return *failed;
  return s.cursor.clip.value_or(s.virtual_screen());
}

}  // namespace pexolan::win
