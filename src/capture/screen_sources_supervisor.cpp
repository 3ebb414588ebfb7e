// The session supervisor of a GPU capture: every 120 ms it checks the session, the
// source and the input desktop; it stops the capture while another desktop is shown
// and restarts it when the desktop returns, a minimized window is restored or the
// capture thread ended, giving up after five failed restarts in a row. Also the
// pointer embedding of a Windows Graphics Capture thread.
#include "capture/screen_sources_backends.h"

#include "platform/win/machine/clock.h"
#include "platform/win/desktop/desktop.h"
#include "platform/win/desktop/thread_messages.h"
#include "platform/win/desktop/window.h"
#include "remote_control/remote_control_helper.h"
#include "common/log.h"
#include "system/windows_service.h"

#include <fmt/format.h>


namespace pexolan::capture {

namespace {

using namespace std::chrono_literals;
// Keeps one capture session alive by polling it and replacing its capture thread when needed. Each
// round gathers the state of the desktop, source and thread, then waits, restarts or publishes a
// fallback and ends. The table lock is held only to look up or swap the session's handle, while
// old threads are finished and new ones started outside it. Each restart gets a new generation, so
// signals meant for an old thread do not reach its successor.
constexpr int kMaxRestartFailures = 4;  // the fifth in a row ends the supervisor
// Counted from the round that failed. With rounds 120 ms apart, a quick failure is retried about
// 600 ms later, on the fifth round, since four rounds make only 480 ms.
constexpr std::uint64_t kRestartBackoffMs = 500;

// Comparing the state as well as the id keeps an old supervisor away from a newer session under
// the same id. The pointer may be used only while the table lock is held.
CaptureSession* find_own(CaptureSessionTable::Map& map, const SharedSession& state) {
  auto found = map.find(state->session_id);
  if (found == map.end() || found->second.state != state) return nullptr;
  return &found->second;
}

}  // namespace

bool supervisor_source_alive(win::Machine& machine, std::string_view source_id) {
  if (source_id.starts_with("window:")) {
    auto handle = parse_source_number(source_id.substr(7));
    return handle && win::is_window(machine, win::Hwnd{*handle});
  }
  if (source_id.starts_with("screen:")) {
    auto index = parse_source_number(source_id.substr(7));
    if (!index) return false;
    auto monitors = win::enum_display_monitors(machine);
    // Index 1 needs at least two monitors. A failed enumeration counts as a missing source.
    return monitors && monitors->size() > *index;
  }
  return false;
}

// Stores the wish first, then posts a message so that a running thread applies it. DXGI handles
// have thread id 0 and get no message, and finished threads are skipped because Windows can reuse
// their ids.
void set_capture_cursor_embedding(win::Machine& machine, CaptureBackendHandle& handle, bool embed) {
  if (handle.desired_pointer) handle.desired_pointer->store(embed);
  const bool finished = handle.finished && handle.finished->load();
  if (handle.thread_id != 0 && handle.join_handle && !finished) {
    (void)win::post_thread_message(machine, handle.thread_id, kWmCaptureApplyPointer, embed ? 1 : 0, 0);
  }
}

void run_capture_supervisor(CaptureSessionTable& table, CaptureThreadContext context) {
  const SharedSession state = context.session;
  CaptureSessionState& session_state = *state;
  win::Machine& machine = *session_state.machine;
  const win::MonotonicClock& clock = *session_state.clock;
  const std::string& id = session_state.session_id;
  const std::string& source_id = session_state.source_id;
  const bool capture_mouse = session_state.settings.capture_mouse;
  bool restart_pending = false;
  int failures = 0;
  std::uint64_t next_restart = 0;
  bool pause_logged = false;

  for (;;) {
    if (!session_state.wait_while_running(120ms)) return;
    const bool on_desktop = system::is_thread_on_input_desktop(machine);
    bool source_alive = false;
    if (on_desktop) {
      source_alive = supervisor_source_alive(machine, source_id);
    } else {
      // Asks the capture thread to end but does not wait for it. The handle stays in the table
      // until the restart collects it.
      context.generation->keep_running.store(false);
      if (!pause_logged) {
        log_line(LogLevel::Info, "capture.recovery", fmt::format("session={} paused for desktop switch", id));
        pause_logged = true;
      }
    }
    // Stays true when there is no handle or its thread has finished. A live thread is replaced
    // only if its generation ended or a restart is owed.
    bool restart_needed = true;
    {
      auto sessions = table.lock();
      if (!sessions) return;
      CaptureSession* session = find_own(**sessions, state);
      if (session == nullptr) return;
      if (session->capture_thread && !(session->capture_thread->finished && session->capture_thread->finished->load())) {
        restart_needed = context.generation->ended.load() || restart_pending;
      }
    }
    const std::uint64_t now = micros_since(session_state.session_start, clock.now()) / 1000;
    if (!on_desktop) {
      // Time on another desktop does not count as failure. Setting next_restart to now lets the
      // first round after the return restart without delay.
      restart_pending = true;
      failures = 0;
      next_restart = now;
      if (!session_state.is_running()) return;
      continue;
    }
    const auto minimized = is_minimized_window_source(machine, source_id);
    if (!session_state.is_running()) return;
    // Must stay below the desktop check, because source_alive is not looked up while another
    // desktop is shown.
    if (!source_alive) {
      publish_capture_fallback(table, session_state,
                               source_id.starts_with("window:") ? "window_closed" : "monitor_not_found");
      return;
    }
    if (minimized && *minimized) {
      // The thread is left running while the window is minimized, and the pending mark has it
      // replaced once the window is restored.
      failures = 0;
      restart_pending = true;
      next_restart = now;
      continue;
    }
    // The fifth failure raises the count to 5, so the next round ends here without waiting for the
    // backoff.
    if (failures > kMaxRestartFailures) {
      publish_capture_fallback(table, session_state, "capture_error");
      return;
    }
    if (!restart_needed) {
      restart_pending = false;
      continue;
    }
    if (now < next_restart) continue;

    // Restart.
    context.generation->keep_running.store(false);
    std::optional<CaptureBackendHandle> old;
    {
      auto sessions = table.lock();
      if (!sessions) return;
      CaptureSession* session = find_own(**sessions, state);
      if (session == nullptr) return;
      // Taken out under the lock and finished below without it, so other users of the table need
      // not wait for the old thread. The reset is needed because a moved-from optional still holds
      // a value.
      old = std::move(session->capture_thread);
      session->capture_thread.reset();
      session_state.capture_thread_id.store(0);
    }
    if (old) finish_capture_thread(table.reaper(), machine, std::move(*old));
    if (!session_state.is_running()) return;
    context.generation = std::make_shared<CaptureGeneration>();
    session_state.refresh_requested.store(true);
    const CaptureBackends& backends = table.backends();
    auto started = backends.start_capture_backend ? backends.start_capture_backend(source_id, capture_mouse, context)
                                                  : Result<CaptureBackendHandle>(fail("No capture backend"));
    if (!started) {
      log_line(LogLevel::Warn, "capture.recovery",
                            fmt::format("session={} restart failed error={}", id, started.error().text()));
      ++failures;
      next_restart = now + kRestartBackoffMs;
      restart_pending = true;
      continue;
    }
    CaptureBackendHandle handle = std::move(*started);
    // The starter may have swapped the generation after a DXGI time-out. Watching the old one
    // would miss the end of the new thread.
    if (handle.generation) context.generation = handle.generation;
    bool stored = false;
    {
      auto sessions = table.lock();
      if (sessions) {
        CaptureSession* session = find_own(**sessions, state);
        // The session may have been stopped or replaced while the backend was starting, so both
        // are checked again under the lock.
        if (session != nullptr && session_state.is_running()) {
          const bool wgc = handle.kind == CaptureBackendHandle::Kind::Wgc;
          session_state.capture_thread_id.store(wgc ? handle.thread_id : 0);
          session->capture_thread = std::move(handle);
          if (wgc && session_state.stats->pointer_requested.load()) {
            const bool desired = !remote_control::remote_control_active_flag().load();
            // Remote control may have been switched during startup, when no stored handle existed
            // to receive the change.
            if (session_state.stats->pointer_in_video.load() != desired) {
              set_capture_cursor_embedding(machine, *session->capture_thread, desired);
            }
          }
          stored = true;
        }
      }
    }
    // The handle was not moved in this case. No table entry owns the new thread, so it has to be
    // stopped here.
    if (!stored) {
      context.generation->keep_running.store(false);
      stop_capture_thread(table.reaper(), session_state.machine, std::move(handle));
      return;
    }
    log_line(LogLevel::Info, "capture.recovery", fmt::format("session={} GPU capture resumed", id));
    restart_pending = false;
    failures = 0;
    pause_logged = false;
  }
}

}  // namespace pexolan::capture
