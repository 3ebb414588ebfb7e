// Host remote control: the commands of the main window, the native data-channel
// entry, and the orderly stop at exit.
#pragma once

#include "common/result.h"
#include "remote_control/remote_control_engine.h"
#include "remote_control/remote_control_frame.h"
#include "remote_control/remote_control_input.h"
#include "remote_control/remote_control_state.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pexolan::remote_control {

inline constexpr std::size_t kMaxControllerIdBytes = 240;
inline constexpr std::size_t kMaxMediaIdBytes = 64;

Result<RemoteInputResult> apply_remote_control_input(RemoteControl& host, std::string_view window,
                                                     std::string_view controller_id,
                                                     const std::optional<std::string>& session_id,
                                                     const RemoteInputEvent& event);

// `emitter` reaches the application's windows (it is kept as the remembered handle).
Result<void> set_remote_control_active(RemoteControl& host, std::string_view window, bool active,
                                       EventEmitter emitter);

Result<void> release_remote_control_inputs(RemoteControl& host, std::string_view window,
                                           const std::optional<std::string>& controller_id);

struct NativePeerUpdate {
  std::string peer_id;
  std::string media_id;
  std::optional<std::string> session_id;
  bool authorized = false;
  bool mouse_enabled = false;
  bool keyboard_enabled = false;
  std::optional<bool> gamepad_enabled;  // none: true
};
Result<void> set_remote_control_native_peer(RemoteControl& host, std::string_view window, const NativePeerUpdate& update);

// One message of a route's data channel: parsed, filtered against the channel's
// filter (held by the caller for the whole call), checked against the peer's
// permissions and applied. True when the event was applied and accepted; every
// refusal is silent.
bool handle_native_input_frame(RemoteControl& host, std::string_view peer_id, std::string_view media_id,
                               std::string_view session_id, bool datagram, RemoteInputSequenceFilter& filter,
                               std::span<const std::uint8_t> message);

Result<bool> set_remote_control_host_priority_enabled(RemoteControl& host, std::string_view window, bool enabled);

Result<bool> is_remote_control_elevation_ready(RemoteControl& host, std::string_view window);
Result<void> set_remote_control_controller_elevation(RemoteControl& host, std::string_view window,
                                                     std::string_view controller_id, bool enabled);

// Removes every entry that begins with `prefix` (byte comparison).
void remove_prefixed_entries(std::set<std::string>& entries, std::string_view prefix);
// Removes the elevated-controller ids of one native peer: peer + ":" + a media id,
// but not those that belong to another known peer whose id begins with peer + ":".
void remove_peer_elevated_controllers(RemoteControlState& state, std::string_view peer_id);

// Stops the host-priority hook thread.
void stop_host_priority_hooks(RemoteControl& host);

// Stops everything host remote control runs, in order; safe to call more than once.
void shutdown_remote_control(RemoteControl& host);

}  // namespace pexolan::remote_control
