// The stream pointer overlay over a shared screen. Not built yet in this build: the
// source it follows is not kept.
#include "remote_control/remote_control_helper.h"
#include "common/log.h"

namespace pexolan::remote_control {

void set_pointer_capture_source(const std::optional<std::string>&) {
  static std::once_flag once;
  log_stub_once(once, "stream.pointer", "set_pointer_capture_source");
}

}  // namespace pexolan::remote_control
