// The screen-grab facility: monitors in a stable order with their geometry, primary
// flag, friendly name and picture; the capturable top-level windows (visible
// windows of other processes) with their title, application name, process id,
// bounds, minimized state and picture. Every query can fail on its own.
#pragma once

#include "platform/win/machine/machine.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pexolan::win::grab {

WinResult<std::vector<Hmonitor>> monitors(Machine& machine);
WinResult<Rect> monitor_rect(Machine& machine, Hmonitor monitor);
WinResult<bool> monitor_is_primary(Machine& machine, Hmonitor monitor);
WinResult<std::string> monitor_name(Machine& machine, Hmonitor monitor);
WinResult<Image> monitor_image(Machine& machine, Hmonitor monitor);

WinResult<std::vector<Hwnd>> windows(Machine& machine);
WinResult<std::string> window_title(Machine& machine, Hwnd window);
// The image name of the window's process without ".exe" ("notepad").
WinResult<std::string> window_app_name(Machine& machine, Hwnd window);
WinResult<std::uint32_t> window_pid(Machine& machine, Hwnd window);
WinResult<Rect> window_bounds(Machine& machine, Hwnd window);
WinResult<bool> window_is_minimized(Machine& machine, Hwnd window);
WinResult<Image> window_image(Machine& machine, Hwnd window);
// Held while a window is grabbed frame after frame: its own picture, not the windows
// over it (see hold_window_capture).
std::shared_ptr<void> hold_window(Machine& machine, Hwnd window);

}  // namespace pexolan::win::grab
