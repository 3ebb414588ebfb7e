#include "remote_control/remote_control_stream_window.h"

#include "common/log.h"

namespace pexolan::remote_control {

void stop_immersive_capture() {
  static std::once_flag once;
  log_stub_once(once, "remote_control", "stop_immersive_capture");
}

void stop_raw_mouse_lock() {
  static std::once_flag once;
  log_stub_once(once, "remote_control", "stop_raw_mouse_lock");
}

std::atomic<bool>& clip_applied() {
  static std::atomic<bool> applied{false};
  return applied;
}

}  // namespace pexolan::remote_control
