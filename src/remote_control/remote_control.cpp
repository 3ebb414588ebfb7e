// Host remote-control commands, the native data-channel entry and the stop at exit.
#include "remote_control/remote_control.h"

#include "common/panic.h"
#include "platform/win/desktop/cursor.h"
#include "platform/win/desktop/keyboard.h"
#include "remote_control/gamepad.h"
#include "remote_control/remote_control_capture.h"
#include "remote_control/remote_control_elevation.h"
#include "remote_control/remote_control_priority.h"
#include "remote_control/remote_control_stream_window.h"
#include "common/log.h"

#include <fmt/format.h>

#include <future>

namespace pexolan::remote_control {

namespace {

Error poisoned() { return fail(std::string(kLockPoisoned)); }

// The two parts are joined without escaping: peer "p1" and media "cam" give "p1:cam". A peer id
// that itself holds a colon can therefore produce ids that begin like another peer's, which
// remove_peer_elevated_controllers has to allow for.
std::string controller_of(std::string_view peer, std::string_view media) {
  std::string id;
  id.reserve(peer.size() + 1 + media.size());
  id.append(peer).append(":").append(media);
  return id;
}

// The callback is optional; a host without one is simply left as it is.
void refresh_cursor_modes(RemoteControl& host) {
  if (host.options().refresh_capture_cursor_modes) host.options().refresh_capture_cursor_modes();
}

// The slot stays locked from the emptiness check until the record is stored, including the wait
// for the thread's answer, so two switch-ons at once cannot start two hook threads. The new thread
// must therefore answer before it ever takes hook_thread_slot, or both sides would wait for each
// other.
void start_hook_thread(RemoteControl& host) {
  auto slot = host.hook_thread_slot.lock();
  if (!slot || (*slot)->has_value()) return;
  {
    // Both coordinate pairs start at the present pointer position. If it cannot be read the
    // tracker is emptied, so no position from an earlier activation survives into this one.
    auto pos = win::get_cursor_pos(host.machine());
    if (auto tracker = host.mouse_move_tracker.lock()) {
      **tracker = pos ? std::optional<MouseMoveTracker>(MouseMoveTracker{pos->x, pos->y, pos->x, pos->y})
                      : std::nullopt;
    }
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto reply = std::make_shared<std::promise<HookThreadReply>>();
  auto answer = reply->get_future();
  std::thread thread = spawn_thread("remote-control-hooks", [&host, stop, finished, reply] {
    // The flag is set by a destructor so that it goes up however the hook function leaves, and
    // only after that function has ended.
    struct Finish {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Finish() { flag->store(true); }
    } finish{finished};
    host_priority_hooks(host, stop, std::move(*reply));
  });
  HookThreadReply got;
  try {
    // Blocks until the hook thread answers. A promise destroyed unanswered makes get() throw
    // future_error, which is how a thread that gave up early shows itself here.
    got = answer.get();
  } catch (const std::future_error&) {
    // The thread ended without replying: let it go; the next switch-on tries again.
    stop->store(true);
    // A std::thread destroyed while still joinable terminates the process, so it must be joined
    // before this early return.
    thread.join();
    return;
  }
  // An answer of installed=false is logged as a warning, but the thread is still recorded, so that
  // stop_host_priority_hooks can find it and end it.
  log_line(got.installed ? LogLevel::Info : LogLevel::Warn, "remote_control",
                        fmt::format("host hardware priority hooks active={}", got.installed));
  **slot = HookThreadRecord{stop, finished, std::move(thread), got.thread_id};
}

}  // namespace

// With prefix "p1:" this removes "p1:cam" but keeps "p10:cam". An empty prefix matches every entry
// and empties the set.
void remove_prefixed_entries(std::set<std::string>& entries, std::string_view prefix) {
  std::erase_if(entries, [&](const std::string& entry) { return std::string_view(entry).starts_with(prefix); });
}

// Example: peer "a" is removed while a peer "a:b" is known. "a:cam" goes, but "a:b:cam" stays
// because it also begins with "a:b:". Should "a" itself have a known media "b:cam", that same id
// is an exact match and goes after all.
void remove_peer_elevated_controllers(RemoteControlState& state, std::string_view peer_id) {
  const std::string prefix = std::string(peer_id) + ":";
  std::set<std::string> own;        // exact ids of this peer's known media
  std::set<std::string> others;     // other known peers whose ids begin with this peer's prefix
  for (const auto& [key, permissions] : state.native_peers) {
    if (key.peer_id == peer_id) {
      own.insert(controller_of(key.peer_id, key.media_id));
    } else if (std::string_view(key.peer_id).starts_with(prefix)) {
      others.insert(key.peer_id + ":");
    }
  }
  std::erase_if(state.elevated_controllers, [&](const std::string& entry) {
    // The exact match comes first because an id of this peer may also begin with another peer's
    // prefix, and the loop below would then keep it.
    if (own.contains(entry)) return true;
    if (!std::string_view(entry).starts_with(prefix)) return false;
    for (const auto& other : others) {
      if (std::string_view(entry).starts_with(other)) return false;  // that peer's controller
    }
    // Ids with no matching native_peers entry are removed too; elevation can be granted to an id
    // that was never registered as a native peer.
    return true;
  });
}

Result<RemoteInputResult> apply_remote_control_input(RemoteControl& host, std::string_view window,
                                                     std::string_view controller_id,
                                                     const std::optional<std::string>& session_id,
                                                     const RemoteInputEvent& event) {
  if (window != "main") return fail("Only the main window can apply remote control input");
  if (controller_id.empty() || controller_id.size() > kMaxControllerIdBytes) return fail("Invalid controller ID");
  auto guard = host.state.lock();
  if (!guard) return poisoned();
  // Input that arrives while remote control is off gets a default result, not an error.
  if (!(*guard)->active) return RemoteInputResult{};
  return apply_remote_input_event(host, **guard, controller_id, session_id, event);
}

// Switching on again while already on resets the tracked state, but starts no second thread: the
// filled hook slot and monitor_running prevent that. The hook thread is started or stopped before
// the state lock is taken, and the monitor is started after it is released.
Result<void> set_remote_control_active(RemoteControl& host, std::string_view window, bool active,
                                       EventEmitter emitter) {
  if (window != "main") return fail("Only the main window can manage host remote control");
  host.remote_control_active.store(active);
  refresh_cursor_modes(host);
  if (active) {
    // The emitter is remembered before the hook and monitor threads start, so it is already in
    // place when they run.
    host.remember_emitter(emitter);
    host.local_input_stamp_ms.store(0);
    start_hook_thread(host);
  } else {
    stop_host_priority_hooks(host);
  }
  bool start_monitor = false;
  {
    auto guard = host.state.lock();
    if (!guard) return poisoned();
    RemoteControlState& s = **guard;
    s.active = active;
    if (active) {
      // The current tick and pointer position become the new baseline; a failed read gives 0 or no
      // anchor rather than a leftover value.
      auto tick = win::get_last_input_info(host.machine());
      s.last_input_tick = tick ? *tick : 0;
      auto pos = win::get_cursor_pos(host.machine());
      s.cursor_anchor = pos ? std::optional<CursorPoint>(CursorPoint{pos->x, pos->y}) : std::nullopt;
      s.host_busy = s.elevation_blocked = false;
      s.seen_local_input_ms = s.busy_until_ms = s.last_elevation_check_ms = 0;
      s.pending_key_releases.clear();
      s.pending_button_releases.clear();
      auto seen = capture_cursor_shape(host.machine());
      s.cursor_shape = seen ? seen->name : "default";
      s.image_cursor_handle = s.frames_cursor_handle = s.last_image_capture_ms = s.frame_index = s.last_frame_switch_ms = 0;
      s.animation_frames.clear();
      s.current_image_id.clear();
      s.sent_image_ids.clear();
      s.cursor_hidden_since_ms.reset();
      s.hidden_pointer_moved = false;
      // The flag is tested and claimed under the lock, so of two concurrent switch-ons only one
      // goes on to create the monitor.
      if (!s.monitor_running) {
        s.monitor_running = true;
        start_monitor = true;
      }
    } else {
      // Held inputs are released first, while the session, the actor and the pending releases are
      // still as the controllers left them.
      release_all_controllers(host, s);
      // Registrations do not survive a switch-off: after the next switch-on a peer's frames are
      // refused until set_remote_control_native_peer registers it again.
      s.native_peers.clear();
      s.host_busy = s.elevation_blocked = false;
      s.busy_until_ms = s.last_elevation_check_ms = 0;
      s.pending_key_releases.clear();
      s.pending_button_releases.clear();
      s.session_id.reset();
      s.actor_controller_id.reset();
      s.geometry_cache.session_id.reset();
      s.image_cursor_handle = s.frames_cursor_handle = s.frame_index = s.last_frame_switch_ms = 0;
      s.animation_frames.clear();
      s.sent_image_ids.clear();
      s.cursor_hidden_since_ms.reset();
      s.hidden_pointer_moved = false;
    }
  }
  if (active) {
    if (start_monitor) {
      auto finished = std::make_shared<std::atomic<bool>>(false);
      // Read here, before the thread exists, so that the value belongs to the switch-on and not to
      // whenever the thread first gets to run.
      const std::uint64_t wakes = host.monitor_wakes();
      std::thread monitor = spawn_thread("remote-control-monitor",
                                         [&host, finished, wakes] { host_cursor_monitor(host, finished, wakes); });
      host.adopt_monitor_thread(std::move(monitor), finished);
    }
    return ok();
  }
  host.remember_emitter(std::move(emitter));
  // Native frames are applied under the state lock and refused once active is false, so from the
  // block above until the next switch-on none can bring a pad back after this removal.
  remove_all_gamepads(host);
  emit_inactive_cursor_sync(host);
  return ok();
}

// Only an absent id means every controller; an empty string is passed on as an id. Registrations
// and permissions are not edited here, and the active flag is not consulted.
Result<void> release_remote_control_inputs(RemoteControl& host, std::string_view window,
                                           const std::optional<std::string>& controller_id) {
  if (window != "main") return fail("Only the main window can release remote control inputs");
  auto guard = host.state.lock();
  if (!guard) return poisoned();
  if (controller_id) {
    release_all_remote_inputs(host, **guard, *controller_id);
  } else {
    release_all_controllers(host, **guard);
  }
  return ok();
}

Result<void> set_remote_control_native_peer(RemoteControl& host, std::string_view window,
                                            const NativePeerUpdate& update) {
  if (window != "main") return fail("Only the main window can manage remote control peers");
  if (update.peer_id.empty() || update.peer_id.size() > kMaxControllerIdBytes ||
      update.media_id.size() > kMaxMediaIdBytes) {
    return fail("Invalid remote control peer or media ID");
  }
  const bool gamepad_enabled = update.gamepad_enabled.value_or(true);
  {
    auto guard = host.state.lock();
    if (!guard) return poisoned();
    RemoteControlState& s = **guard;
    if (update.media_id.empty()) {
      // This must run before the entries below are erased, because it reads the peer's own media
      // ids from native_peers.
      remove_peer_elevated_controllers(s, update.peer_id);
      std::erase_if(s.native_peers, [&](const auto& entry) { return entry.first.peer_id == update.peer_id; });
    } else if (!update.authorized) {
      s.native_peers.erase(NativePeerKey{update.peer_id, update.media_id});
      s.elevated_controllers.erase(controller_of(update.peer_id, update.media_id));
    } else {
      // The whole entry is replaced, so a permission or session id from an earlier update does not
      // linger.
      s.native_peers[NativePeerKey{update.peer_id, update.media_id}] =
          NativePeerPermissions{update.session_id, update.mouse_enabled, update.keyboard_enabled, gamepad_enabled};
    }
  }
  // A media that stays authorized but loses gamepad permission has its pads removed here, since
  // its own GamepadDisconnect frames are refused from now on. The pad calls are made after the
  // state lock has been released.
  if (update.authorized && !gamepad_enabled) {
    remove_controller_gamepads(host, update.peer_id, update.media_id);
  } else if (!update.authorized && update.media_id.empty()) {
    remove_peer_gamepads(host, update.peer_id);
  } else if (!update.authorized) {
    remove_controller_gamepads(host, update.peer_id, update.media_id);
  }
  return ok();
}

bool handle_native_input_frame(RemoteControl& host, std::string_view peer_id, std::string_view media_id,
                               std::string_view session_id, bool datagram, RemoteInputSequenceFilter& filter,
                               std::span<const std::uint8_t> message) {
  RemoteInputFrameView frame;
  if (!parse_remote_input_frame(message, frame)) return false;
  // A frame may name the channel's own media or "default". Anything else is refused before it
  // reaches the sequence filter.
  if (frame.media_id != media_id && frame.media_id != "default") return false;
  // The filter runs before the active, registration and permission checks, so a frame refused by
  // those has already passed through it.
  if (!accept_remote_input_sequence(filter, datagram, frame.seq, frame.event)) return false;
  auto guard = host.state.lock();
  if (!guard) return false;
  RemoteControlState& s = **guard;
  if (!s.active) return false;
  // The frame's media is looked up first, then the channel's. On channel "cam1", a frame for
  // "default" tries (peer, "default") and then (peer, "cam1"). The key keeps whichever matched,
  // and the controller id below is built from it.
  NativePeerKeyView key{peer_id, frame.media_id};
  auto entry = s.native_peers.find(key);
  if (entry == s.native_peers.end()) {
    key.media_id = media_id;
    entry = s.native_peers.find(key);
    if (entry == s.native_peers.end()) return false;
  }
  const NativePeerPermissions& allowed = entry->second;
  const RemoteInputEvent& event = frame.event;
  bool permitted = true;
  if (std::holds_alternative<Key>(event)) {
    permitted = allowed.keyboard_enabled;
  } else if (std::holds_alternative<GamepadState>(event) || std::holds_alternative<GamepadDisconnect>(event)) {
    // Disconnecting a pad needs the same permission as moving it.
    permitted = allowed.gamepad_enabled;
  } else if (!std::holds_alternative<ReleaseAll>(event)) {
    // ReleaseAll needs no permission, so a peer whose rights were withdrawn can still let go of
    // what it holds. Every event kind not named in this chain counts as mouse input; a new kind
    // needs its own branch if that is wrong for it.
    permitted = allowed.mouse_enabled;
  }
  if (!permitted) return false;
  // The peer's own session when it has one (read in place), else the channel's.
  std::optional<std::string> channel_session;
  if (!allowed.session_id) channel_session.emplace(session_id);
  // This may refer into the map entry, so it is valid only while the state lock is held and the
  // entry is not erased.
  const std::optional<std::string>& session = allowed.session_id ? allowed.session_id : channel_session;
  const std::string controller = controller_of(key.peer_id, key.media_id);
  return apply_controller_input_event(host, s, controller, session, event, &key).accepted;
}

Result<bool> is_remote_control_elevation_ready(RemoteControl& host, std::string_view window) {
  if (window != "main") return fail("Only the main window can inspect administrator remote control");
  return is_elevated_input_helper_ready(host);
}

Result<void> set_remote_control_controller_elevation(RemoteControl& host, std::string_view window,
                                                     std::string_view controller_id, bool enabled) {
  if (window != "main") return fail("Only the main window can manage administrator remote control");
  if (controller_id.empty() || controller_id.size() > kMaxControllerIdBytes) return fail("Invalid controller ID");
  // Only granting needs the helper; elevation can be withdrawn when the helper is not ready.
  if (enabled && !is_elevated_input_helper_ready(host)) return fail("Windows administrator consent is required first");
  auto guard = host.state.lock();
  if (!guard) return poisoned();
  if (enabled) {
    (*guard)->elevated_controllers.insert(std::string(controller_id));
  } else {
    (*guard)->elevated_controllers.erase(std::string(controller_id));
  }
  log_line(LogLevel::Info, "remote_control",
                        fmt::format("controller elevation controller_id={} enabled={}", controller_id, enabled));
  return ok();
}

// The record is taken out under the slot lock and the thread is stopped after the lock is
// released. A second call finds the slot empty and has nothing to stop.
void stop_host_priority_hooks(RemoteControl& host) {
  host.hooks_installed.store(false);
  std::optional<HookThreadRecord> record;
  {
    auto slot = host.hook_thread_slot.lock();
    if (!slot) return;
    // Moving from an optional leaves it holding a value, so the reset that follows is needed;
    // otherwise start_hook_thread would take the slot for occupied and never start again.
    record = std::move(**slot);
    (*slot)->reset();
  }
  if (record) stop_hook_thread(host.hook_threads(), std::move(*record));
}

void shutdown_remote_control(RemoteControl& host) {
  host.remote_control_active.store(false);
  stop_immersive_capture(host);
  // The emitter sends through the application, which may be going away after this.
  join_immersive_emitters(host, kImmersiveEmitterDeadline);
  // Pads are removed before the worker is stopped, because a stopped worker accepts no more
  // messages.
  remove_all_gamepads(host);
  stop_gamepad_worker(host);
  stop_raw_mouse_lock(host);
  // The exchange lets only one caller see the mark as set, so the pointer's confinement is lifted
  // once and a repeated shutdown leaves the clip alone.
  if (clip_applied().exchange(false)) (void)win::clip_cursor(host.machine(), std::nullopt);
  stop_host_priority_hooks(host);
  // A poisoned lock skips only this block; the helper and the monitor threads are still stopped.
  if (auto guard = host.state.lock()) {
    RemoteControlState& s = **guard;
    // Clearing the flag and the peers under the same lock as the release means no native frame can
    // press something again after it.
    s.active = false;
    s.native_peers.clear();
    // Released while the elevated controllers are still known, so that their key-ups
    // still reach an elevated window through the helper.
    release_all_controllers(host, s);
    s.elevated_controllers.clear();
  }
  stop_elevated_input_helper(host);
  // The monitor leaves now that remote control is off; once it has, nothing emits
  // through the application any more, which may be going away after this.
  host.join_monitor_threads();
}

}  // namespace pexolan::remote_control
