// The host cursor as remote control reports it: its shape and image to the
// controllers. Not built yet in this build: the cursor shape names nothing and the
// inactive sync sends nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pexolan::win {
class Machine;
}

namespace pexolan::remote_control {

// One cursor picture: a PNG (base64) with its id, size and hot spot.
struct CursorImage {
  std::string image_id;
  std::string png_base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hot_x = 0;
  std::uint32_t hot_y = 0;
};

class RemoteControl;

// The shape name of the host's cursor now, or nothing.
std::optional<std::string> capture_cursor_shape(win::Machine& machine);
// Tells the main window that cursor sync is off.
void emit_inactive_cursor_sync(RemoteControl& host);

}  // namespace pexolan::remote_control
