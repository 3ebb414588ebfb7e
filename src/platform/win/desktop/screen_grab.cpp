/*
 * Answers questions about monitors and windows by passing each one on to one or more desktop calls
 * and handing back the first error met. Nothing is kept between calls, and the window calls lock
 * the machine one at a time. A handle from windows() can therefore be gone by the time its title,
 * bounds or picture is asked for.
 */
#include "platform/win/desktop/screen_grab.h"

#include "platform/win/desktop/desktop.h"
#include "platform/win/desktop/thread_messages.h"
#include "platform/win/desktop/window.h"

namespace pexolan::win::grab {

WinResult<std::vector<Hmonitor>> monitors(Machine& machine) { return enum_display_monitors(machine); }

WinResult<Rect> monitor_rect(Machine& machine, Hmonitor monitor) {
  auto info = get_monitor_info(machine, monitor);
  if (!info) return info.error();
  return info->monitor;
}

WinResult<bool> monitor_is_primary(Machine& machine, Hmonitor monitor) {
  auto info = get_monitor_info(machine, monitor);
  if (!info) return info.error();
  return (info->flags & kMonitorInfoPrimary) != 0;
}

WinResult<std::string> monitor_name(Machine& machine, Hmonitor monitor) {
  return get_monitor_friendly_name(machine, monitor);
}

WinResult<Image> monitor_image(Machine& machine, Hmonitor monitor) { return capture_monitor_image(machine, monitor); }

WinResult<std::vector<Hwnd>> windows(Machine& machine) {
  auto all = enum_windows(machine);
  if (!all) return all.error();
  std::vector<Hwnd> out;
  const std::uint32_t self = get_current_process_id(machine);
  for (Hwnd window : *all) {
    // Also drops a window destroyed since the list was taken, because is_window_visible is false
    // for an unknown handle. The z-order of enum_windows is kept.
    if (!is_window_visible(machine, window)) continue;
    auto owner = get_window_thread_process_id(machine, window);
    // A window is left out only when its owner is known to be this process; if the lookup fails,
    // it stays in.
    if (owner && owner->process_id == self) continue;
    out.push_back(window);
  }
  return out;
}

WinResult<std::string> window_title(Machine& machine, Hwnd window) { return get_window_text(machine, window); }

WinResult<std::string> window_app_name(Machine& machine, Hwnd window) {
  auto owner = get_window_thread_process_id(machine, window);
  if (!owner) return owner.error();
  auto image = query_process_image_name(machine, owner->process_id);
  if (!image) return image.error();
  std::string name = *image;
  // The match is case-sensitive: "notepad.exe" has 11 characters and is cut to 7, while
  // "NOTEPAD.EXE" stays whole.
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

WinResult<std::uint32_t> window_pid(Machine& machine, Hwnd window) {
  auto owner = get_window_thread_process_id(machine, window);
  if (!owner) return owner.error();
  return owner->process_id;
}

WinResult<Rect> window_bounds(Machine& machine, Hwnd window) { return get_extended_frame_bounds(machine, window); }

WinResult<bool> window_is_minimized(Machine& machine, Hwnd window) {
  // is_iconic answers false for an unknown handle, so the handle is checked first to report that
  // case as an error.
  if (!is_window(machine, window)) return win_error(kErrorInvalidWindowHandle);
  return is_iconic(machine, window);
}

WinResult<Image> window_image(Machine& machine, Hwnd window) { return capture_window_image(machine, window); }
std::shared_ptr<void> hold_window(Machine& machine, Hwnd window) { return hold_window_capture(machine, window); }

}  // namespace pexolan::win::grab
