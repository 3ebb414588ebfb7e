// The virtual gamepads remote controllers drive. Not built yet in this build: the
// worker's messages are accepted and dropped.
#pragma once

#include <cstdint>
#include <string_view>

namespace pexolan::remote_control {

struct GamepadReport {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t thumb_lx = 0;
  std::int16_t thumb_ly = 0;
  std::int16_t thumb_rx = 0;
  std::int16_t thumb_ry = 0;
};

// Peer and media ids travel apart, so that either may contain ':'.
void send_gamepad_state(std::string_view peer_id, std::string_view media_id, std::uint8_t pad_index,
                        const GamepadReport& report);
void send_gamepad_disconnect(std::string_view peer_id, std::string_view media_id, std::uint8_t pad_index);
void remove_controller_gamepads(std::string_view peer_id, std::string_view media_id);
void remove_peer_gamepads(std::string_view peer_id);
// The worker's RemoveAll command.
void remove_all_gamepads();

}  // namespace pexolan::remote_control
