// The capture backends of this build: the GPU capture start with its fallback, the
// session supervisor and the GDI fallback grabber on threads of their own, and the
// Windows Graphics Capture probes.
#include "capture/screen_sources_backends.h"

#include "common/panic.h"

namespace pexolan::capture {

CaptureBackends default_capture_backends() {
  CaptureBackends backends;
  backends.start_capture_backend = start_capture_backend;
  backends.spawn_capture_supervisor = [](std::string source_id, bool capture_mouse, CaptureThreadContext context) {
    CaptureSessionTable* table = context.table;
    if (table == nullptr) return;
    spawn_thread("capture-supervisor", [table, context = std::move(context), source_id = std::move(source_id),
                                        capture_mouse]() mutable {
      run_capture_supervisor(*table, std::move(context), std::move(source_id), capture_mouse);
    }).detach();
  };
  backends.start_gdi_fallback = [](GdiFallbackStart start) {
    spawn_thread("capture-gdi", [start = std::move(start)]() mutable { run_gdi_capture(std::move(start)); }).detach();
  };
  backends.is_border_setting_supported = is_border_setting_supported;
  backends.is_cursor_setting_supported = is_cursor_setting_supported;
  return backends;
}

}  // namespace pexolan::capture
