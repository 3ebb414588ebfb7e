// The start of a GPU capture thread: DXGI desktop duplication first where the
// session allows it, else (and after a DXGI failure) Windows Graphics Capture; the
// feature probes; the DXGI capture thread.
#include "capture/screen_sources_backends.h"

#include "capture/screen_sources_frame.h"
#include "capture/video_dxgi.h"
#include "common/panic.h"
#include "platform/win/desktop/desktop.h"
#include "platform/win/graphics/graphics_capture.h"
#include "platform/win/desktop/thread_messages.h"
#include "platform/win/graphics/timer_resolution.h"
#include "platform/win/desktop/window.h"
#include "remote_control/remote_control_helper.h"
#include "common/log.h"

#include <fmt/format.h>

namespace pexolan::capture {

namespace {

// Chooses and starts the thread that captures a screen or window, and contains the body of the
// DXGI thread. The starter launches a thread with a one-shot startup channel and blocks until the
// thread reports success or failure, or the wait ends. Each handle shares its stop flag, finished
// flag and generation with its thread, so either side can signal the other after startup. A DXGI
// failure at startup leads straight on to Windows Graphics Capture within the same call, while a
// later one ends the thread and marks its generation as ended.
constexpr std::string_view kSessionClass = "Windows.Graphics.Capture.GraphicsCaptureSession";
constexpr std::string_view kUniversalContract = "Windows.Foundation.UniversalApiContract";

// Needs three yes answers in turn: the property exists, the contract is present and capture is
// supported at all. A plain no gives false, while a failed API call gives an error, so callers can
// tell "unsupported" from "could not find out".
Result<bool> probe_property(win::Machine& machine, std::string_view property) {
  win::GraphicsMachine& graphics = machine.graphics();
  auto present = win::api_information_is_property_present(graphics, kSessionClass, property);
  if (!present) return fail(win::hresult_text(present.error().hr));
  if (!*present) return false;
  auto contract = win::api_information_is_api_contract_present(graphics, kUniversalContract, 8);
  if (!contract) return fail(win::hresult_text(contract.error().hr));
  if (!*contract) return false;
  auto supported = win::graphics_capture_session_is_supported(graphics);
  if (!supported) return fail(win::hresult_text(supported.error().hr));
  return *supported;
}

// Folds a failed probe into "unsupported", so an optional feature is left alone rather than
// stopping the capture.
bool probe_or_false(const Result<bool>& probe) { return probe && *probe; }
std::string_view flag_text(bool v) { return v ? "true" : "false"; }

// Starts `body` on a thread that sets `finished` as its last act.
std::thread start_capture_thread(std::string name, std::function<void()> body, SharedFlag finished) {
  return spawn_thread(std::move(name), [body = std::move(body), finished] {
    body();
    // Comes after the body, so a reaper that sees the flag can join without waiting for capture
    // work.
    finished->store(true);
  });
}

// Waits for the report; on a time-out the thread is told to stop and left to the
// reaper, which joins it once it has ended.
Result<std::uint32_t> await_startup(StartupChannel& channel, CaptureBackendHandle& handle,
                                    CaptureThreadReaper& reaper, const char* timeout_text) {
  // An empty result means the wait ran out or the channel was closed without a report. The channel
  // then counts as abandoned, so a late success report is refused and the DXGI thread skips its
  // capture loop.
  auto report = channel.wait(std::chrono::duration_cast<std::chrono::milliseconds>(kBackendStartupWait));
  if (!report) {
    // Set before the thread is handed over, because the reaper only joins and does not ask a
    // thread to stop.
    handle.stop->store(true);
    if (handle.join_handle) reaper.adopt(std::move(*handle.join_handle), handle.finished);
    handle.join_handle.reset();
    return fail(ErrorKind::TimedOut, timeout_text);
  }
  // The thread answered with a failure and is on its way out, so it is joined here instead of
  // going to the reaper. For DXGI this also means its last writes to the generation are done
  // before the fallback touches it.
  if (!*report) {
    if (handle.join_handle && handle.join_handle->joinable()) handle.join_handle->join();
    handle.join_handle.reset();
    return report->error();
  }
  // The first star opens the optional, the second the result. The number is the thread id for
  // later messages, or 0 from DXGI.
  return **report;
}

bool is_capturable_window(win::Machine& machine, win::Hwnd window) {
  if (!win::is_window_visible(machine, window)) return false;
  // Only the success of the call counts; the size of the rectangle is not looked at.
  if (!win::get_client_rect(machine, window)) return false;
  auto style = win::get_window_long(machine, window, win::kGwlStyle);
  auto ex_style = win::get_window_long(machine, window, win::kGwlExStyle);
  if (!style || !ex_style) return false;
  return (*style & win::kWsChild) == 0 && (*ex_style & win::kWsExToolWindow) == 0;
}

}  // namespace

Result<bool> is_cursor_setting_supported(win::Machine& machine) {
  return probe_property(machine, "IsCursorCaptureEnabled");
}
Result<bool> is_border_setting_supported(win::Machine& machine) { return probe_property(machine, "IsBorderRequired"); }
Result<bool> is_min_update_interval_supported(win::Machine& machine) {
  return probe_property(machine, "MinUpdateInterval");
}

// Gives 4 ms, which is at most 250 updates a second, or nothing when the property is missing or
// its probe fails.
std::optional<std::chrono::milliseconds> wgc_min_update_interval(win::Machine& machine) {
  if (probe_or_false(is_min_update_interval_supported(machine))) return std::chrono::milliseconds(4);
  return std::nullopt;
}

// The index counts from zero in the current enumeration order: with two monitors, 0 and 1 are
// found and 2 fails. Monitors are enumerated on each call, so the same index can mean another
// monitor after a display change.
Result<win::Hmonitor> lookup_monitor_by_index(win::Machine& machine, std::string_view index_text) {
  auto index = parse_source_number(index_text);
  if (!index) return index.error();
  auto monitors = win::enum_display_monitors(machine);
  if (!monitors) return fail("A Windows API call failed: " + monitors.error().text());
  if (*index >= monitors->size()) return fail("Failed to find the specified monitor.");
  return (*monitors)[*index];
}

// Accepts one report at most. False tells the sender that nobody will take it: the waiter gave up,
// a report is already in, or the channel is closed.
bool StartupChannel::send(Report report) {
  MutexLock lock(mutex_);
  if (abandoned_ || report_ || closed_) return false;
  report_ = std::move(report);
  ready_.notify_all();
  return true;
}

// Wakes a waiter whose thread will send nothing more. A report stored earlier is still delivered,
// because wait looks at the report before anything else.
void StartupChannel::close() {
  MutexLock lock(mutex_);
  closed_ = true;
  ready_.notify_all();
}

std::optional<StartupChannel::Report> StartupChannel::wait(std::chrono::milliseconds wait) {
  MutexLock lock(mutex_);
  // The condition is tested before sleeping, so a report that arrived ahead of the waiter is not
  // missed.
  lock.wait_for(ready_, wait, [this]() REQUIRES(mutex_) { return report_.has_value() || closed_; });
  if (!report_) {
    // Set under the same mutex that send takes, so a report is either delivered or refused, never
    // accepted after the waiter has left.
    abandoned_ = true;
    return std::nullopt;
  }
  // Moving out leaves the optional engaged, so a second send is still refused. It also means that
  // wait is good for one report only.
  return std::move(report_);
}

// The context is taken by reference because the fallback may replace its generation. Callers
// should go on with the generation in the returned handle, which is the one the new thread
// watches.
Result<CaptureBackendHandle> start_capture_backend(const std::string& source_id, bool capture_mouse,
                                                   CaptureThreadContext& context) {
  CaptureSessionState& session = *context.session;
  win::Machine& machine = *session.machine;
  constexpr std::string_view kScreen = "screen:";
  // The DXGI thread clears prefer_dxgi after errors other than lost access, so later restarts of
  // the session skip this branch.
  if (capture_mouse && source_id.starts_with(kScreen) && session.prefer_dxgi.load()) {
    Result<CaptureBackendHandle> dxgi = [&]() -> Result<CaptureBackendHandle> {
      auto monitor = lookup_monitor_by_index(machine, std::string_view(source_id).substr(kScreen.size()));
      if (!monitor) return monitor.error();
      CaptureBackendHandle handle;
      handle.kind = CaptureBackendHandle::Kind::Dxgi;
      handle.stop = std::make_shared<std::atomic<bool>>(false);
      handle.finished = std::make_shared<std::atomic<bool>>(false);
      handle.generation = context.generation;
      auto startup = std::make_shared<StartupChannel>();
      // The thread gets its own copy of the context, so replacing the caller's generation later
      // does not change the one it watches.
      handle.join_handle = start_capture_thread(
          "capture-dxgi",
          [context, stop = handle.stop, monitor = *monitor, startup] { run_dxgi_capture(context, stop, monitor, startup); },
          handle.finished);
      auto started = await_startup(*startup, handle, *context.reaper, "DXGI startup timed out");
      if (!started) {
        // The timed-out thread may still be running, so its generation is cancelled as well as its
        // stop flag being set.
        if (started.error().kind() == ErrorKind::TimedOut) context.generation->keep_running.store(false);
        return started.error();
      }
      return handle;
    }();
    if (dxgi) return dxgi;
    session.prefer_dxgi.store(false);
    // A generation cancelled by a time-out cannot be revived, since the old thread still watches
    // it. A fresh one keeps the late thread's "ended" mark away from the new capture.
    if (!context.generation->keep_running.load()) context.generation = std::make_shared<CaptureGeneration>();
    // A DXGI thread that reported failure has already marked this generation as ended. Left set,
    // the mark would make the supervisor restart a healthy replacement.
    context.generation->ended.store(false);
    log_line(LogLevel::Warn, "capture.dxgi",
                          fmt::format("session={} initialization failed; fallback=WGC error={}", session.session_id,
                                      dxgi.error().text()));
  }

  const bool cursor_configurable = probe_or_false(is_cursor_setting_supported(machine));
  const bool border_configurable = probe_or_false(is_border_setting_supported(machine));
  const bool min_interval = probe_or_false(is_min_update_interval_supported(machine));
  const bool remote_active = remote_control::remote_control_active_flag().load();
  const char* cursor_mode = cursor_configurable ? (capture_mouse && !remote_active ? "WithCursor" : "WithoutCursor")
                                                : "Default";
  const bool initial_pointer = capture_mouse && !remote_active;
  // Without the cursor setting the system default applies, so remote control cannot take the
  // pointer out. With the mouse wanted and remote control active, this is false if the setting
  // exists and true if it does not.
  const bool pointer_in_video = cursor_configurable ? capture_mouse && !remote_active : capture_mouse;
  session.stats->pointer_in_video.store(pointer_in_video);
  log_line(LogLevel::Info, "capture.compatibility",
                        fmt::format("session={} cursor_configurable={} border_configurable={} cursor={} border={}",
                                    session.session_id, flag_text(cursor_configurable), flag_text(border_configurable),
                                    cursor_mode, border_configurable ? "WithoutBorder" : "Default"));

  // Splits at the first colon, so "window:42" gives the kind "window" and the value "42".
  const auto colon = source_id.find(':');
  if (colon == std::string::npos) return fail("Invalid capture source");
  const std::string_view kind = std::string_view(source_id).substr(0, colon);
  const std::string_view value = std::string_view(source_id).substr(colon + 1);

  WgcStart start;
  if (kind == "window") {
    auto number = parse_source_number(value);
    if (!number) return number.error();
    const win::Hwnd window{*number};
    bool accepted = false;
    auto owner = win::get_window_thread_process_id(machine, window);
    // A browser session may capture a window of this very process, and then visibility is enough.
    // The client area and style tests, which turn away child and tool windows, are skipped.
    if (session.session_id.starts_with("browser-") && owner &&
        owner->process_id == win::get_current_process_id(machine)) {
      accepted = win::is_window_visible(machine, window);
    } else {
      accepted = is_capturable_window(machine, window);
    }
    if (!accepted) return fail("Capture window no longer exists");
    start.window = true;
    start.value = *number;
  } else {
    auto monitor = lookup_monitor_by_index(machine, value);
    if (!monitor) return monitor.error();
    // Safe to dereference, because the lookup above has already parsed the same text. The thread
    // receives the index, not the monitor handle.
    start.value = *parse_source_number(value);
  }

  CaptureBackendHandle handle;
  handle.kind = CaptureBackendHandle::Kind::Wgc;
  handle.stop = std::make_shared<std::atomic<bool>>(false);
  // Shared with the thread, so the supervisor can change the wish while capture runs.
  handle.desired_pointer = std::make_shared<std::atomic<bool>>(pointer_in_video);
  handle.finished = std::make_shared<std::atomic<bool>>(false);
  handle.generation = context.generation;
  auto startup = std::make_shared<StartupChannel>();
  start.startup = startup;
  start.context = context;
  start.stop = handle.stop;
  start.desired_pointer = handle.desired_pointer;
  start.cursor_configurable = cursor_configurable;
  start.border_configurable = border_configurable;
  start.min_interval_supported = min_interval;
  start.initial_pointer = initial_pointer;
  start.pointer_in_video = pointer_in_video;
  handle.join_handle =
      start_capture_thread("capture-wgc", [start = std::move(start)]() mutable { run_wgc_capture(std::move(start)); },
                           handle.finished);
  auto started = await_startup(*startup, handle, *context.reaper, "WGC startup timed out");
  if (!started) return started.error();
  // Lets the supervisor post pointer changes to this thread.
  handle.thread_id = *started;
  return handle;
}

// Runs on the capture thread from opening the duplication to marking the generation as ended.
// Every failure is gathered in one error text and handled at the end, whether it came before or
// after startup was reported.
void run_dxgi_capture(CaptureThreadContext context, SharedFlag stop, win::Hmonitor monitor,
                      std::shared_ptr<StartupChannel> startup) {
  const win::TimerResolution resolution(1);
  CaptureSessionState& session = *context.session;
  std::optional<std::string> error;
  bool access_lost = false;
  {
    // The duplication and frame handler live in this block, so they are released before a failure
    // is reported or the generation is marked as ended. Whoever reacts by starting a new capture
    // does not compete with them.
    auto duplicator = open_desktop_duplication(session.machine, monitor);
    if (!duplicator) {
      error = win::hresult_text(duplicator.error().hr);
    } else if (auto handler = create_frame_handler(context, session.settings.frame_rate, session.settings.jpeg_quality);
               !handler) {
      error = handler.error().text();
    } else {
      session.stats->capture_backend.store(kBackendDxgi);
      // Success is reported before the first frame, so an unchanging screen does not use up the
      // startup wait. If the starter has given up, the loop is skipped and no error is recorded.
      if (startup->send(std::uint32_t{0})) {
        log_line(LogLevel::Info, "capture.start",
                              fmt::format("session={} backend=DXGI awaiting_first_frame=true", session.session_id));
        // Three independent ways to end: the handle's stop flag, the end of the session and the
        // cancelling of this generation.
        while (!stop->load() && session.is_running() && context.generation->keep_running.load()) {
          auto outcome = acquire_composed_frame(*duplicator, remote_control::remote_control_active_flag().load());
          if (!outcome) {
            // Lost access is expected when the desktop or display mode changes. It ends this
            // thread, but DXGI stays the first choice for the restart.
            access_lost = outcome.error().hr == win::kDxgiErrorAccessLost;
            error = win::hresult_text(outcome.error().hr);
            break;
          }
          if (std::holds_alternative<NoNewFrame>(*outcome)) {
            // An unchanged screen still goes through the held frame, and a failure there ends the
            // capture. The result of the refresh that follows is ignored.
            if (auto sent = send_held_frame(*handler, *duplicator->device, *duplicator->context); !sent) {
              error = sent.error().text();
              break;
            }
            (void)refresh_still_frame(*handler, *duplicator->device);
            continue;
          }
          auto& texture = std::get<std::shared_ptr<win::Texture2D>>(*outcome);
          if (auto handled = handle_captured_frame(*handler, *duplicator->device, *duplicator->context, *texture,
                                                   duplicator->frame_width, duplicator->frame_height);
              !handled) {
            error = handled.error().text();
            break;
          }
        }
      }
    }
  }
  if (error) {
    // After a successful start the report below is refused by the channel, so this flag is what
    // steers the next restart to the other backend.
    if (!access_lost) session.prefer_dxgi.store(false);
    (void)startup->send(fail(*error));
    log_line(LogLevel::Warn, "capture.dxgi",
                          fmt::format("session={} capture stopped access_lost={} error={}", session.session_id,
                                      flag_text(access_lost), *error));
  }
  startup->close();
  // Comes last because the supervisor takes it as the sign to replace this thread.
  context.generation->ended.store(true);
}

}  // namespace pexolan::capture
