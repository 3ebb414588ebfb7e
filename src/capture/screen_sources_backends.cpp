// The capture backends of this build. The GPU capture threads, the GDI fallback
// grabber and the session supervisor are not part of it yet: a session start falls
// back to the grabber, which logs once and captures nothing.
#include "capture/screen_sources.h"

#include "shell/stub_log.h"

namespace pexolan::capture {

namespace {

Result<CaptureBackendHandle> start_capture_backend(const std::string&, bool, CaptureThreadContext&) {
  static std::once_flag once;
  shell::log_stub_once(once, "capture.start", "start_capture_backend");
  return fail("start_capture_backend is not available in this build");
}

void spawn_capture_supervisor(std::string, bool, CaptureThreadContext) {
  static std::once_flag once;
  shell::log_stub_once(once, "capture.start", "spawn_capture_supervisor");
}

void start_gdi_fallback(GdiFallbackStart) {
  static std::once_flag once;
  shell::log_stub_once(once, "capture.start", "start_gdi_fallback");
}

Result<bool> is_border_setting_supported() {
  static std::once_flag once;
  shell::log_stub_once(once, "capture.compatibility", "is_border_setting_supported");
  return fail("is_border_setting_supported is not available in this build");
}

Result<bool> is_cursor_setting_supported() {
  static std::once_flag once;
  shell::log_stub_once(once, "capture.compatibility", "is_cursor_setting_supported");
  return fail("is_cursor_setting_supported is not available in this build");
}

}  // namespace

CaptureBackends default_capture_backends() {
  CaptureBackends backends;
  backends.start_capture_backend = start_capture_backend;
  backends.spawn_capture_supervisor = spawn_capture_supervisor;
  backends.start_gdi_fallback = start_gdi_fallback;
  backends.is_border_setting_supported = is_border_setting_supported;
  backends.is_cursor_setting_supported = is_cursor_setting_supported;
  return backends;
}

}  // namespace pexolan::capture
