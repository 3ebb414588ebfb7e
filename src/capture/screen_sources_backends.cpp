// The capture backends of this build: the GPU capture start with its fallback, the
// session supervisor and the GDI fallback grabber on threads of their own, and the
// Windows Graphics Capture probes.
#include "capture/screen_sources_backends.h"

namespace pexolan::capture {

CaptureBackends default_capture_backends() {
  CaptureBackends backends;
  backends.start_capture_backend = start_capture_backend;
  backends.spawn_capture_supervisor = [](CaptureSessionTable& table,
                                         CaptureThreadContext context) -> std::optional<SessionThread> {
    return start_session_thread("capture-supervisor", [&table, context = std::move(context)] {
      run_capture_supervisor(table, context);
    });
  };
  backends.start_gdi_fallback = [](CaptureSessionTable& table, SharedSession session,
                                   FrameSender sender) -> std::optional<SessionThread> {
    return start_session_thread("capture-gdi", [&table, session = std::move(session), sender = std::move(sender)] {
      run_gdi_capture(table, session, sender);
    });
  };
  backends.is_border_setting_supported = is_border_setting_supported;
  backends.is_cursor_setting_supported = is_cursor_setting_supported;
  return backends;
}

}  // namespace pexolan::capture
