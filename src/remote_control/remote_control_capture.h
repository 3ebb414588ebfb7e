// What remote input needs of the capture sessions: the source a session streams and
// that source's rectangle on the virtual desktop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pexolan::win {
class Machine;
}

namespace pexolan::remote_control {

struct SourceRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const SourceRect&) const = default;
};

// The source id of a running capture session ("screen:N", "window:H"), or nothing
// when there is no such session. Reads the capture session table.
std::optional<std::string> capture_session_source_id(std::string_view session_id);
inline std::optional<std::string> capture_source_of_session(std::string_view session_id) {
  return capture_session_source_id(session_id);
}

// "screen:" + n (one "+" allowed): the rectangle of the n-th monitor (from 0) in
// enumeration order; "window:" + a signed handle: the window's visible frame, at least
// 1 x 1, nothing while minimized or hidden; anything else nothing.
std::optional<SourceRect> capture_source_rect(win::Machine& machine, std::string_view source_id);
inline std::optional<SourceRect> capture_source_geometry(win::Machine& machine, std::string_view source_id) {
  return capture_source_rect(machine, source_id);
}

// Capture re-decides whether the pointer is drawn into the video, now that remote
// control is switched on or off.
void refresh_capture_cursor_modes();

}  // namespace pexolan::remote_control
