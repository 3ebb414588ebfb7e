// The host cursor as remote control reports it to the main window: where it is on
// the streamed source, whether the viewer should draw it, its shape and picture,
// whether the application in front holds it, and who moves it. The host monitor
// thread builds one sync a pass under the state lock and publishes it outside.
#pragma once

#include "common/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  bool operator==(const CursorImage&) const = default;
};

struct CursorSyncState {
  std::string session_id;
  bool active = false;
  bool visible = false;
  double x = 0.0;
  double y = 0.0;
  std::string cursor_shape = "default";
  std::string image_id;
  bool mouse_locked = false;
  bool host_busy = false;
  bool elevation_blocked = false;
  std::string actor_controller_id;
  bool embedded_in_video = true;
  bool operator==(const CursorSyncState&) const = default;
};

struct CursorSyncDraft {
  enum class Kind { None, Keep, Capture };
  Kind kind = Kind::None;
  std::uint64_t cursor_handle = 0;
  CursorSyncState sync;
  std::optional<CursorImage> frame;  // an animation frame to send before the sync
};

// What the monitor thread remembers between passes.
struct CursorSyncMemory {
  std::optional<CursorSyncState> last;
  std::uint64_t last_emit_ms = 0;
};

struct CursorShapeSeen {
  std::uint64_t handle = 0;
  bool showing = false;
  std::string name;
};

// An image id is remembered for this many images before the oldest is dropped.
inline constexpr std::size_t kMaxSentImageIds = 128;

class RemoteControl;
struct RemoteControlState;

OrderedJson cursor_image_json(const CursorImage& image);
OrderedJson cursor_sync_json(const CursorSyncState& sync);

// The current cursor, whether it shows and its shape name; none when GetCursorInfo fails.
std::optional<CursorShapeSeen> capture_cursor_shape(win::Machine& machine);
// Runs under the state lock.
CursorSyncDraft build_cursor_sync(RemoteControl& host, RemoteControlState& state, bool host_busy);
// Runs without the state lock (cache_cursor_image takes it).
void publish_cursor_sync(RemoteControl& host, CursorSyncDraft draft, CursorSyncMemory& memory);
// The first frame's id and, when that id was not sent in this activation, the frame to send.
std::pair<std::string, std::optional<CursorImage>> cache_cursor_image(RemoteControl& host, std::uint64_t handle,
                                                                     std::vector<CursorImage> frames);
// Tells the main window that cursor sync is off.
void emit_inactive_cursor_sync(RemoteControl& host);

}  // namespace pexolan::remote_control
