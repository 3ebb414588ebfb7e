// Start and stop of capture sessions and the commands that act on one session.
#include "capture/screen_sources.h"

#include "platform/win/machine/clock.h"
#include "platform/win/system/environment.h"
#include "platform/win/machine/machine.h"
#include "platform/win/desktop/thread_messages.h"
#include "platform/win/desktop/window.h"
#include "remote_control/remote_control_helper.h"
#include "common/ascii.h"
#include "common/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace pexolan::capture {

namespace {

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// An unset variable equals no value, so callers treat unset and unrecognized settings alike.
bool env_is(std::string_view name, std::string_view value) {
  const auto found = win::env_var(name);
  return found && *found == value;
}

std::uint64_t millis_since(const win::MonotonicClock& clock, std::chrono::steady_clock::time_point start) {
  // Truncates to whole milliseconds: 1999 microseconds give 1.
  return micros_since(start, clock.now()) / 1000;
}

// The returned pointer leads into the map, so it is good only while the caller holds the table
// lock and the entry stays in place.
Result<CaptureSession*> find_session(CaptureSessionTable::Map& sessions, std::string_view session_id) {
  const auto found = sessions.find(session_id);
  if (found == sessions.end()) return fail("Capture session is no longer active");
  return &found->second;
}

// Polls a capture thread's finished flag every 20 ms for up to 600 ms; joins it when
// it finished, otherwise hands it to `reaper`, which joins it once it has ended.
void join_thread_with_deadline(CaptureThreadReaper& reaper, std::thread thread, const SharedFlag& finished) {
  constexpr auto kPoll = std::chrono::milliseconds(20);
  constexpr int kPolls = 30;
  // Without a flag the end cannot be observed, so the loop runs its full length and the thread
  // goes to the reaper.
  for (int i = 0; i < kPolls && !(finished && finished->load()); ++i) std::this_thread::sleep_for(kPoll);
  if (finished && finished->load()) {
    thread.join();
  } else {
    reaper.adopt(std::move(thread), finished);
  }
}

// Hands a thread the session no longer keeps to the table's reaper.
void release_session_thread(CaptureSessionTable& table, std::optional<SessionThread>& thread) {
  if (!thread) return;
  table.reaper().adopt(std::move(thread->thread), thread->finished);
  // Emptying the slot makes a second call do nothing.
  thread.reset();
}

// Puts a thread started for `state` into the session's entry, or, when the session
// has left the table or stopped meanwhile, hands it to the reaper.
void keep_session_thread(CaptureSessionTable& table, const SharedSession& state, std::optional<SessionThread> thread,
                         std::optional<SessionThread> CaptureSession::*slot) {
  if (!thread) return;
  if (auto sessions = table.lock()) {
    auto& map = **sessions;
    // Being present under the id is not enough: a concurrent start may have put another session
    // there, so the state object must be the same one and still running.
    if (auto entry = map.find(state->session_id);
        entry != map.end() && entry->second.state == state && state->is_running()) {
      // A thread already in the slot goes to the reaper first, because overwriting a joinable
      // std::thread terminates the process.
      release_session_thread(table, entry->second.*slot);
      entry->second.*slot = std::move(thread);
      return;
    }
  }
  // Also reached when the table cannot be locked. Stopping the state tells the thread that its
  // session is over before the reaper takes charge of it.
  state->stop();
  release_session_thread(table, thread);
}

}  // namespace

// Fills in defaults and pulls frame rate and quality into range instead of rejecting them: 240 fps
// becomes 120 and quality 10 becomes 50. A missing width or height becomes 0.
CaptureSettings settle_capture_settings(const StartCaptureArgs& args) {
  CaptureSettings settings;
  settings.frame_rate = args.target_fps ? std::clamp<std::uint32_t>(*args.target_fps, 15, 120) : 60;
  settings.width = args.target_width.value_or(0);
  settings.height = args.target_height.value_or(0);
  settings.capture_mouse = args.capture_mouse.value_or(true);
  settings.jpeg_quality =
      static_cast<std::uint8_t>(args.quality ? std::clamp<std::uint32_t>(*args.quality, 50, 98) : 90);
  return settings;
}

// An explicit "nvenc" or "generic" overrides the NVENC environment variable. Any other preference
// counts as none, and then only the value "0" turns NVENC off. The MF variable applies whatever
// the preference says.
EncoderWishes encoder_wishes(const std::optional<std::string>& preference) {
  EncoderWishes wishes;
  if (preference && *preference == "nvenc") {
    wishes.nvenc_requested = true;
  } else if (preference && *preference == "generic") {
    wishes.nvenc_requested = false;
  } else {
    wishes.nvenc_requested = !env_is("KIMBRASK_NATIVE_NVENC", "0");
  }
  wishes.mf_requested = !env_is("KIMBRASK_NATIVE_MF", "0");
  return wishes;
}

// Replaces any session with the same id, then registers the new state before starting its threads,
// since keep_session_thread looks for the entry. True covers a started backend, a minimized window
// being waited for and the GDI route. False means the session was stopped or replaced while its
// backend was starting.
Result<bool> start_capture_session(CaptureSessionTable& table, StartCaptureArgs args) {
  if (args.session_id.empty() || args.session_id.size() > kMaxSessionIdBytes) {
    return fail("Invalid capture session");
  }
  // Trimming serves this test only; the id is used further on as it was given.
  if (trim_ascii_space(args.source_id).empty()) return fail("sourceId cannot be empty");
  table.ensure_video_bridge_thread();
  (void)stop_capture_session(table, args.session_id);
  const bool is_default = args.session_id == kDefaultSessionId;
  // Must follow the stop above, which clears the pointer source when it leaves the table empty.
  if (is_default) remote_control::set_pointer_capture_source(args.source_id);

  const CaptureSettings settings = settle_capture_settings(args);
  FrameSender sender = [&] {
    // The default session sends on the table's own channel; each other session gets a new one.
    if (is_default) return table.default_frame_channel();
    auto [tx, rx] = broadcast::channel<FrameChannelMessage>(kFrameChannelCapacity);
    return std::move(tx);  // the first receiver goes at once
  }();
  const EncoderWishes wishes = encoder_wishes(args.encoder_preference);
  log_line(
      LogLevel::Info, "capture.start",
      fmt::format("session={} source={} requested={}x{}@{} cursor={} jpeg_quality={} preference={} "
                  "nvenc_requested={} mf_requested={}",
                  args.session_id, args.source_id, settings.width, settings.height, settings.frame_rate,
                  bool_text(settings.capture_mouse), settings.jpeg_quality,
                  args.encoder_preference.value_or("auto"), bool_text(wishes.nvenc_requested),
                  bool_text(wishes.mf_requested)));

  const CaptureBackends& backends = table.backends();
  // The environment variable decides if it names a backend. Otherwise DXGI is preferred unless the
  // probe confirms the border setting; a missing or failed probe counts as unsupported and so
  // leads to DXGI.
  bool prefer_dxgi = true;
  if (env_is("KIMBRASK_CAPTURE_BACKEND", "dxgi")) {
    prefer_dxgi = true;
  } else if (env_is("KIMBRASK_CAPTURE_BACKEND", "wgc")) {
    prefer_dxgi = false;
  } else {
    const auto border = backends.is_border_setting_supported ? backends.is_border_setting_supported(*table.machine())
                                                             : Result<bool>(fail("no probe"));
    prefer_dxgi = !(border && *border);
  }

  CaptureSessionSetup setup;
  setup.session_id = args.session_id;
  setup.source_id = args.source_id;
  setup.settings = settings;
  setup.wishes = wishes;
  setup.legacy_pacing = env_is("KIMBRASK_LEGACY_VIDEO_PACING", "1");
  setup.prefer_dxgi = prefer_dxgi;
  setup.feedback_token = std::move(args.feedback_token);
  setup.machine = table.machine();
  setup.clock = table.clock();
  auto state = std::make_shared<CaptureSessionState>(std::move(setup));
  // `setup` has been moved from, so the clock and start time come from the state.
  const auto& clock = state->clock;
  const auto start_time = state->session_start;

  {
    // The lock is confined to this block because keep_session_thread below locks the table itself.
    auto sessions = table.lock();
    if (!sessions) return sessions.error();
    CaptureSession session;
    session.state = state;
    session.frame_channel = sender;
    auto& map = **sessions;
    if (auto existing = map.find(args.session_id); existing != map.end()) {
      // A concurrent start put a session here since the stop above: its threads
      // must end too, not run on unseen.
      table.retire(existing->second);
      existing->second = std::move(session);
    } else {
      map.emplace(args.session_id, std::move(session));
    }
  }

  // Started only now that the entry exists; without it keep_session_thread would stop the new
  // state.
  keep_session_thread(table, state, start_capture_pacer_thread(state, sender), &CaptureSession::pacer_thread);

  CaptureThreadContext context;
  context.session = state;
  context.frame_sender = sender;
  context.reaper = table.shared_reaper();

  auto started = backends.start_capture_backend
                     ? backends.start_capture_backend(args.source_id, settings.capture_mouse, context)
                     : Result<CaptureBackendHandle>(fail("No capture backend"));
  if (started) {
    CaptureBackendHandle handle = std::move(*started);
    // The supervisor gets this context, so it must carry the generation of the backend that
    // actually started. The context's own value remains if the handle has none.
    context.generation = handle.generation ? handle.generation : context.generation;
    bool stored = false;
    if (auto sessions = table.lock()) {
      auto& map = **sessions;
      // Starting the backend ran without the lock, so the session may have been stopped or
      // replaced meanwhile and is looked up again.
      if (auto entry = map.find(args.session_id);
          entry != map.end() && entry->second.state == state && state->is_running()) {
        // Publishes the id that request_capture_refresh posts to. Other kinds leave it unset and
        // are reached through the flag alone.
        if (handle.kind == CaptureBackendHandle::Kind::Wgc) state->capture_thread_id.store(handle.thread_id);
        entry->second.capture_thread = std::move(handle);
        stored = true;
      }
    }
    // The handle was not moved into an entry on this path, so it is still whole and can be stopped
    // here. Clearing keep_running first tells that generation to end.
    if (!stored) {
      if (context.generation) context.generation->keep_running.store(false);
      stop_capture_thread(table.reaper(), table.machine(), std::move(handle));
      return false;
    }
    if (backends.spawn_capture_supervisor) {
      keep_session_thread(table, state, backends.spawn_capture_supervisor(table, context),
                          &CaptureSession::supervisor_thread);
    }
    log_line(LogLevel::Info, "capture.start",
                          fmt::format("session={} backend=GPU startup_ms={} awaiting_first_frame=true",
                                      args.session_id, millis_since(*clock, start_time)));
    return true;
  }

  const std::string error = started.error().text();
  // Only a definite yes leads to waiting. A screen source, an unreadable id or a window that is
  // gone gives no value and goes on to the GDI fallback.
  if (auto minimized = is_minimized_window_source(*table.machine(), args.source_id); minimized && *minimized) {
    log_line(LogLevel::Info, "capture.start",
                          fmt::format("session={} WGC waiting for minimized window error={}", args.session_id, error));
    // No capture thread is stored on this path; the supervisor is started with the context and the
    // start still counts as successful.
    if (backends.spawn_capture_supervisor) {
      keep_session_thread(table, state, backends.spawn_capture_supervisor(table, std::move(context)),
                          &CaptureSession::supervisor_thread);
    }
    return true;
  }
  log_line(LogLevel::Warn, "capture.start",
                        fmt::format("session={} WGC start failed; fallback=gdi error={}", args.session_id, error));
  // Drops the context's references to the session, the sender and the reaper, which the GDI route
  // does not need.
  context = CaptureThreadContext{};
  // Stored before the GDI thread starts, so the stats name the right backend from its first frame.
  state->stats->capture_backend.store(kBackendGdi);
  log_line(
      LogLevel::Warn, "capture.start",
      fmt::format("session={} backend=gdi encoder=libjpeg-turbo/JPEG reason=WGC_unavailable_or_start_failed",
                  args.session_id));
  if (backends.start_gdi_fallback) {
    keep_session_thread(table, state, backends.start_gdi_fallback(table, state, sender), &CaptureSession::gdi_thread);
  }
  return true;
}

// Takes the session out under the lock, then logs and retires it with the lock released. An
// unknown id is no error, which lets start_capture_session call this unconditionally.
Result<bool> stop_capture_session(CaptureSessionTable& table, std::string_view session_id) {
  std::optional<CaptureSession> removed;
  {
    auto sessions = table.lock();
    if (!sessions) return sessions.error();
    auto& map = **sessions;
    if (auto found = map.find(session_id); found != map.end()) {
      removed = std::move(found->second);
      map.erase(found);
    }
  }
  if (removed) {
    const CaptureStats& stats = *removed->state->stats;
    log_line(
        LogLevel::Info, "capture.stop",
        fmt::format("session={} source={} images={} nvenc_images={} nvenc_fallbacks={} readback_errors={} "
                    "jpeg_errors={}",
                    session_id, removed->state->source_id, stats.images.load(), stats.nvenc_images.load(),
                    stats.nvenc_fallbacks.load(), stats.readback_errors.load(), stats.jpeg_errors.load()));
    table.retire(*removed);
  }
  // Lets go of the removed entry, with its channel sender and state reference, before the table is
  // locked again.
  removed.reset();
  bool empty = false;
  {
    // Looks again under a new lock because another session may have been added or removed since
    // the first block.
    auto sessions = table.lock();
    if (!sessions) return sessions.error();
    empty = (**sessions).empty();
  }
  // The pointer source is cleared only when no session remains, so stopping one of several leaves
  // it as it is.
  if (empty) remote_control::set_pointer_capture_source(std::nullopt);
  return true;
}

// Forces the default session id and drops the token and encoder preference, so the environment
// variable alone decides whether NVENC is requested.
Result<bool> start_native_screen_capture(CaptureSessionTable& table, StartCaptureArgs args) {
  args.session_id = std::string(kDefaultSessionId);
  args.feedback_token.reset();
  args.encoder_preference.reset();
  return start_capture_session(table, std::move(args));
}

Result<bool> stop_native_screen_capture(CaptureSessionTable& table) {
  // The ids are copied first because each stop locks the table itself and erases an entry, which
  // would upset a loop over the map.
  std::vector<std::string> ids;
  {
    auto sessions = table.lock();
    if (!sessions) return sessions.error();
    for (const auto& entry : **sessions) ids.push_back(entry.first);
  }
  for (const auto& id : ids) {
    // The first failure ends the loop, leaving the remaining sessions running.
    if (auto stopped = stop_capture_session(table, id); !stopped) return stopped.error();
  }
  return true;
}

// Without an id the pointer source is cleared. An unknown id is an error and leaves the current
// source unchanged.
Result<void> select_pointer_capture(CaptureSessionTable& table, const std::optional<std::string>& session_id) {
  if (!session_id) {
    remote_control::set_pointer_capture_source(std::nullopt);
    return ok();
  }
  std::string source;
  {
    auto sessions = table.lock();
    if (!sessions) return sessions.error();
    auto session = find_session(**sessions, *session_id);
    if (!session) return session.error();
    // Copied so that the remote-control call below can run after the lock is released.
    source = (*session)->state->source_id;
  }
  remote_control::set_pointer_capture_source(source);
  return ok();
}

Result<void> control_capture_encoder(CaptureSessionTable& table, std::string_view session_id,
                                     std::string_view feedback_token, bool disable) {
  auto sessions = table.lock();
  if (!sessions) return sessions.error();
  auto found = find_session(**sessions, session_id);
  if (!found) return found.error();
  CaptureSessionState& session = *(*found)->state;
  if (auto checked = check_feedback_token(*session.feedback, feedback_token); !checked) return checked;
  if (disable) {
    // The exchange returns the previous value, so repeated disable requests log and count one
    // fallback only.
    if (session.hardware_encode_allowed.exchange(false)) {
      log_line(
          LogLevel::Warn, "capture.encoder",
          fmt::format("session={} native H264 disabled by frontend decoder/transport; fallback=libjpeg-turbo/JPEG",
                      session_id));
      session.stats->nvenc_fallbacks.fetch_add(1);
    }
    return ok();
  }
  // With `disable` false this asks for a fresh frame; it does not switch the encoder back on.
  request_capture_refresh(session);
  return ok();
}

// Zero is accepted only for both sides together, as no fixed size: 0 x 0 passes and 0 x 720 fails.
// Otherwise both sides must be even and in range, so 1280 x 720 passes and 1281 x 720 fails.
bool is_valid_capture_profile(std::uint32_t fps, std::uint32_t width, std::uint32_t height) {
  if (fps < 15 || fps > 120) return false;
  if (width == 0 && height == 0) return true;
  return width >= 320 && width <= 3840 && height >= 180 && height <= 2160 && width % 2 == 0 && height % 2 == 0;
}

Result<void> apply_capture_profile(CaptureFeedback& feedback, std::string_view feedback_token,
                                   std::uint32_t target_fps, std::uint32_t target_width,
                                   std::uint32_t target_height) {
  if (auto checked = check_feedback_token(feedback, feedback_token); !checked) return checked;
  // Checked before the first store, so a rejected profile leaves the feedback untouched. Unlike
  // settle_capture_settings, this rejects values out of range instead of clamping them.
  if (!is_valid_capture_profile(target_fps, target_width, target_height)) return fail("Invalid capture profile");
  feedback.requested_fps.store(target_fps);
  feedback.requested_width.store(target_width);
  feedback.requested_height.store(target_height);
  // Derived again with the current load level, so a reduction already in force carries over to the
  // new target.
  feedback.effective_fps.store(effective_fps_for_level(target_fps, feedback.load_level.load()));
  return ok();
}

// Keeps only the latest report, with the pressure capped and the session's elapsed time added so
// that its age can be told.
Result<void> record_capture_load_report(CaptureFeedback& feedback, std::string_view feedback_token,
                                        std::uint32_t pressure_percent) {
  if (auto checked = check_feedback_token(feedback, feedback_token); !checked) return checked;
  auto report = feedback.load_report.lock();
  if (!report) return fail("Capture feedback lock poisoned");
  **report = LoadReport{std::min(pressure_percent, kMaxPressurePercent), feedback.elapsed_ms()};
  return ok();
}

Result<void> update_capture_profile(CaptureSessionTable& table, std::string_view session_id,
                                    std::string_view feedback_token, std::uint32_t target_fps,
                                    std::uint32_t target_width, std::uint32_t target_height) {
  auto sessions = table.lock();
  if (!sessions) return sessions.error();
  auto session = find_session(**sessions, session_id);
  if (!session) return session.error();
  // Runs with the table still locked, which keeps the session and its feedback in place during the
  // update.
  return apply_capture_profile(*(*session)->state->feedback, feedback_token, target_fps, target_width, target_height);
}

Result<std::uint32_t> report_capture_load(CaptureSessionTable& table, std::string_view session_id,
                                          std::string_view feedback_token, std::uint32_t pressure_percent) {
  auto sessions = table.lock();
  if (!sessions) return sessions.error();
  auto session = find_session(**sessions, session_id);
  if (!session) return session.error();
  CaptureFeedback& feedback = *(*session)->state->feedback;
  if (auto recorded = record_capture_load_report(feedback, feedback_token, pressure_percent); !recorded) {
    return recorded.error();
  }
  // The rate in force at this moment. Recording the report does not change it here, so the answer
  // does not yet reflect the pressure just reported.
  return feedback.effective_fps.load();
}

// Takes no feedback token, unlike the calls that change a session.
Result<CaptureMetrics> read_capture_metrics(CaptureSessionTable& table, std::string_view session_id) {
  auto sessions = table.lock();
  if (!sessions) return sessions.error();
  auto session = find_session(**sessions, session_id);
  if (!session) return session.error();
  return snapshot_capture_metrics(*(*session)->state->stats, *(*session)->state->feedback);
}

// Blocks while the thread winds down: a Wgc thread gets a 30 ms pause, and joining may poll for
// 600 ms more, about 630 ms in all. stop_capture_thread therefore runs this on a thread of its
// own.
void finish_capture_thread(CaptureThreadReaper& reaper, win::Machine& machine, CaptureBackendHandle handle) {
  if (handle.stop) handle.stop->store(true);
  std::thread thread = handle.join_handle ? std::move(*handle.join_handle) : std::thread();
  handle.join_handle.reset();
  // Refers into the by-value parameter, so it stays usable until the function returns.
  const SharedFlag& finished = handle.finished;
  if (handle.kind == CaptureBackendHandle::Kind::Wgc && handle.thread_id != 0) {
    (void)win::post_thread_message(machine, handle.thread_id, win::kWmQuit, 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Windows does not deliver a thread message until the target has a message queue, so the quit
    // is repeated after the pause unless the thread has already finished.
    if (!(finished && finished->load())) (void)win::post_thread_message(machine, handle.thread_id, win::kWmQuit, 0, 0);
  }
  // A handle without a thread leaves nothing to join.
  if (thread.joinable()) join_thread_with_deadline(reaper, std::move(thread), finished);
}

// Ends a backend without making the caller wait: a watcher thread does the blocking part, and the
// reaper takes the watcher too. `reaper` is captured by reference and must outlive that watcher,
// while the machine is kept alive by its shared pointer.
void stop_capture_thread(CaptureThreadReaper& reaper, std::shared_ptr<win::Machine> machine,
                         CaptureBackendHandle handle) {
  // Set here so that the backend can begin to stop before the watcher gets to run.
  if (handle.stop) handle.stop->store(true);
  // Captures are const inside the lambda; going through a shared pointer still lets it move the
  // handle out.
  auto held = std::make_shared<CaptureBackendHandle>(std::move(handle));
  SessionThread watcher = start_session_thread("capture-stop", [&reaper, machine = std::move(machine), held] {
    finish_capture_thread(reaper, *machine, std::move(*held));
  });
  reaper.adopt(std::move(watcher.thread), watcher.finished);
}

void log_encoder_change(CaptureStats& stats, std::string_view session_id, EncoderKind kind, std::uint32_t width,
                        std::uint32_t height, std::uint32_t fps, std::uint64_t elapsed_ms) {
  // Stores the new kind and compares it with the old one in a single step, so one change is logged
  // once even if threads report it together.
  if (stats.encoder.exchange(kind) == kind) return;
  log_line(LogLevel::Info, "capture.encoder",
                        fmt::format("session={} encoder={} output={}x{} fps={} elapsed_ms={} first_successful_frame=true",
                                    session_id, encoder_label(kind), width, height, fps, elapsed_ms));
}

// Accepts decimal digits with one optional leading plus: "+42" gives 42, while "+", "-1" and " 7"
// are invalid. Scanning goes on after an overflow, so a bad character later in the text is
// reported in preference to the size.
Result<std::uint64_t> parse_source_number(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying. With the prefix 1844674407370955161 a final 5 still fits, giving
    // the maximum 18446744073709551615, whereas a final 6 lowers the limit to ...160 and sets the
    // flag.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) too_large = true;
    // May wrap after an overflow, which is well defined for unsigned values; the result is then
    // discarded.
    value = value * 10 + digit;
  }
  if (too_large) return fail("number too large to fit in target type");
  return value;
}

// Has three outcomes: true or false for an existing window, and no value when the id lacks the
// prefix, its number does not parse or the handle names no window. "window:1234" asks about handle
// 1234.
std::optional<bool> is_minimized_window_source(win::Machine& machine, std::string_view source_id) {
  constexpr std::string_view kPrefix = "window:";
  if (!source_id.starts_with(kPrefix)) return std::nullopt;
  const auto number = parse_source_number(source_id.substr(kPrefix.size()));
  if (!number) return std::nullopt;
  const win::Hwnd window{*number};
  if (!win::is_window(machine, window)) return std::nullopt;
  return win::is_iconic(machine, window);
}

}  // namespace pexolan::capture
