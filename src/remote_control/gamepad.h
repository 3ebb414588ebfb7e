// The virtual gamepads remote controllers drive: one worker thread,
// "kimbrask-gamepad", owns the bus connection and every plugged pad; everything
// else talks to it through its first-in-first-out message queue. The worker and
// its queue belong to the RemoteControl holder.
#pragma once

#include "common/json.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::remote_control {

class RemoteControl;

struct GamepadReport {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t thumb_lx = 0;
  std::int16_t thumb_ly = 0;
  std::int16_t thumb_rx = 0;
  std::int16_t thumb_ry = 0;
  bool operator==(const GamepadReport&) const = default;
};

// A state that plugs no new pad: no button, triggers below 25, thumbs inside ±5799.
bool is_idle_gamepad_report(const GamepadReport& report);

struct GamepadEntry {
  std::string id;             // peer:media:padIndex
  std::string controller_id;  // peer:media
  std::string peer_id;
  std::string media_id;
  std::uint8_t pad_index = 0;
  std::uint64_t order = 0;
  std::optional<std::uint32_t> xinput_slot;
  std::uint64_t connected_at_ms = 0;
  bool operator==(const GamepadEntry&) const = default;
};

struct GamepadStatus {
  bool driver_available = false;
  std::vector<GamepadEntry> gamepads;
  bool operator==(const GamepadStatus&) const = default;
};

OrderedJson gamepad_status_json(const GamepadStatus& status);

// The new order of the current pads: the requested ids that name a pad not placed
// yet, in turn, then every other pad in its present order. Positions into `current`.
std::vector<std::size_t> plan_gamepad_order(std::span<const std::string> current,
                                            std::span<const std::string> requested);

// Peer and media ids travel apart, so that either may contain ':'; pads are told
// apart by (peer, media, pad index) and controllers by (peer, media). Sending never
// blocks; a message that cannot be sent is dropped.
void send_gamepad_state(RemoteControl& host, std::string_view peer_id, std::string_view media_id,
                        std::uint8_t pad_index, const GamepadReport& report);
void send_gamepad_disconnect(RemoteControl& host, std::string_view peer_id, std::string_view media_id,
                             std::uint8_t pad_index);
void remove_controller_gamepads(RemoteControl& host, std::string_view peer_id, std::string_view media_id);
void remove_peer_gamepads(RemoteControl& host, std::string_view peer_id);
void remove_all_gamepads(RemoteControl& host);
void reorder_gamepads(RemoteControl& host, std::vector<std::string> ordered_ids);

// Requests that wait for the worker's answer: the empty status when it cannot be
// asked or does not answer in time (600 ms; the recheck 1,200 ms). A disconnect
// without an answer returns the snapshot's result.
GamepadStatus request_gamepad_snapshot(RemoteControl& host);
GamepadStatus request_gamepad_disconnect(RemoteControl& host, std::string_view id);
GamepadStatus request_gamepad_driver_recheck(RemoteControl& host);

// Closes the queue, lets the worker release its pads and joins it with a deadline;
// the worker is not started again and emits nothing from now on.
void stop_gamepad_worker(RemoteControl& host);

}  // namespace pexolan::remote_control
