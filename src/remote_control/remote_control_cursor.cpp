#include "remote_control/remote_control_cursor.h"

#include "common/log.h"

namespace pexolan::remote_control {

std::optional<std::string> capture_cursor_shape(win::Machine&) {
  static std::once_flag once;
  log_stub_once(once, "remote_control", "capture_cursor_shape");
  return std::nullopt;
}

void emit_inactive_cursor_sync(RemoteControl&) {
  static std::once_flag once;
  log_stub_once(once, "remote_control", "emit_inactive_cursor_sync");
}

}  // namespace pexolan::remote_control
