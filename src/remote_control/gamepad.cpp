#include "remote_control/gamepad.h"

#include "common/log.h"

namespace pexolan::remote_control {

namespace {
template <int N>
void stub(std::string_view name) {
  static std::once_flag once;
  log_stub_once(once, "gamepad", name);
}
}  // namespace

void send_gamepad_state(std::string_view, std::string_view, std::uint8_t, const GamepadReport&) {
  stub<0>("send_gamepad_state");
}
void send_gamepad_disconnect(std::string_view, std::string_view, std::uint8_t) { stub<1>("send_gamepad_disconnect"); }
void remove_controller_gamepads(std::string_view, std::string_view) { stub<2>("remove_controller_gamepads"); }
void remove_peer_gamepads(std::string_view) { stub<3>("remove_peer_gamepads"); }
void remove_all_gamepads() { stub<4>("remove_all_gamepads"); }

}  // namespace pexolan::remote_control
