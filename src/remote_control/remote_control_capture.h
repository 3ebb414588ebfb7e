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

// The source id of a capture session comes from the capture session table, which
// the application hands in as RemoteControlOptions::session_source (the capture
// subsystem builds on this one, not the other way round).

// "screen:" + n (one "+" allowed): the rectangle of the n-th monitor (from 0) in
// enumeration order; "window:" + a signed handle: the window's visible frame, at least
// 1 x 1, nothing while minimized or hidden; anything else nothing.
std::optional<SourceRect> capture_source_rect(win::Machine& machine, std::string_view source_id);
inline std::optional<SourceRect> capture_source_geometry(win::Machine& machine, std::string_view source_id) {
  return capture_source_rect(machine, source_id);
}

}  // namespace pexolan::remote_control
