/*
 * Answers an argument-free stop call with success after a stub log entry, touching no session.
 */
#include "capture/screen_sources.h"

#include "shell/stub_log.h"

namespace pexolan::capture {

Result<void> stop_native_screen_capture() {
  static std::once_flag once;
  shell::log_stub_once(once, "capture.stop", "stop_native_screen_capture");
  return ok();
}

}  // namespace pexolan::capture
