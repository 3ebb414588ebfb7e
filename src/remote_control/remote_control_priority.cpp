// Host priority: the low-level hooks that stamp real local input, the busy decision,
// the host monitor thread and its command.
#include "common/panic.h"
#include "platform/win/desktop/cursor.h"
#include "platform/win/desktop/hooks.h"
#include "platform/win/desktop/input.h"
#include "platform/win/desktop/keyboard.h"
#include "platform/win/desktop/thread_messages.h"
#include "remote_control/remote_control.h"
#include "remote_control/remote_control_priority.h"
#include "system/windows_service.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace pexolan::remote_control {

namespace {

constexpr std::uint64_t kBusyMs = 1500;
constexpr std::uint64_t kElevationCheckMs = 150;

std::uint64_t elapsed_since(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

void stamp(RemoteControl& host) { host.local_input_stamp_ms.store(host.now_ms()); }

// Whether a mouse move counts as real local input (the move tracker).
bool local_move_counts(RemoteControl& host, win::Point p) {
  // Injected moves were already left out by host_mouse_hook. The hook runs before the cursor
  // moves, so the position read here is where the move starts. A move counts when it lands more
  // than 5 pixels from there or from the anchor, so jitter is ignored but slow travel adds up:
  // with the anchor at 100, going to 103 does not count, and going on to 106 does, being 6 from
  // the anchor.
  auto c = win::get_cursor_pos(host.machine());
  auto tracker = host.mouse_move_tracker.lock();
  if (!tracker) return false;
  std::optional<MouseMoveTracker>& record = **tracker;
  if (!record) {
    const win::Point seed = c ? *c : p;
    record = MouseMoveTracker{seed.x, seed.y, seed.x, seed.y};
  }
  win::Point reference{record->last_x, record->last_y};
  if (c) {
    // The cursor is not where the last tracked move left it, so something else moved it, such as
    // injected input. The anchor restarts there, so that this distance is not taken for local
    // movement.
    if (std::abs(c->x - record->last_x) >= 2 || std::abs(c->y - record->last_y) >= 2) {
      record->anchor_x = c->x;
      record->anchor_y = c->y;
    }
    reference = *c;
  }
  record->last_x = p.x;
  record->last_y = p.y;
  return std::abs(p.x - reference.x) > 5 || std::abs(p.y - reference.y) > 5 || std::abs(p.x - record->anchor_x) > 5 ||
         std::abs(p.y - record->anchor_y) > 5;
}

// Sends the pending releases no controller holds any more; true when they are done.
bool resend_pending_releases(RemoteControl& host, RemoteControlState& state) {
  // A key or button that some controller holds again is left out, since releasing it would cut
  // that press short.
  auto held_key = [&](std::uint16_t vk) {
    for (const auto& [id, keys] : state.held_keys) {
      if (keys.contains(vk)) return true;
    }
    return false;
  };
  auto held_button = [&](const std::string& name) {
    for (const auto& [id, buttons] : state.held_buttons) {
      if (buttons.contains(name)) return true;
    }
    return false;
  };
  std::vector<win::InputRecord> records;
  for (std::uint16_t vk : state.pending_key_releases) {
    if (!held_key(vk)) records.push_back(key_up_record(host.machine(), vk));
  }
  for (const auto& name : state.pending_button_releases) {
    if (held_button(name)) continue;
    if (auto r = build_mouse_button_inputs(name, false, std::nullopt)) records.push_back(*r);
  }
  if (records.empty()) return true;
  // Injected input goes to the desktop of the calling thread, so the thread first attaches to the
  // one receiving input. Success means at least one record was inserted.
  auto local = [&] {
    (void)system::attach_input_desktop(host.machine());
    return win::send_input(host.machine(), records, static_cast<int>(win::kInputRecordSize)).inserted != 0;
  };
  if (local()) return true;
  // Local injection failed. The helper is tried just when an elevated controller exists and this
  // process is not elevated itself; a refusal there ends the attempt, while an unavailable helper
  // leads to one more local try.
  if (state.elevated_controllers.empty()) return false;
  if (is_process_elevated(host.machine())) return local();
  switch (forward_inputs_to_helper(host, records)) {
    case HelperDelivery::Delivered: return true;
    case HelperDelivery::Refused: return false;
    case HelperDelivery::Unavailable: return local();
  }
  return false;
}

// Takes the current input tick and cursor as the new baseline for detection without hooks, so that
// earlier activity is not counted. A tick of 0 means unknown.
void reseed_fallback(RemoteControl& host, RemoteControlState& state) {
  auto tick = win::get_last_input_info(host.machine());
  state.last_input_tick = tick ? *tick : 0;
  auto pos = win::get_cursor_pos(host.machine());
  state.cursor_anchor = pos ? std::optional<CursorPoint>(CursorPoint{pos->x, pos->y}) : std::nullopt;
}

// Gives control to the host and releases the controllers. Without hooks, the baseline is read
// after the releases, as input injected by them could otherwise look like fresh local input at the
// next check.
void take_over(RemoteControl& host, RemoteControlState& state) {
  state.actor_controller_id = "host";
  release_all_controllers(host, state);
  if (!host.hooks_installed.load()) {
    if (auto pos = win::get_cursor_pos(host.machine())) state.cursor_anchor = CursorPoint{pos->x, pos->y};
    auto tick = win::get_last_input_info(host.machine());
    state.last_input_tick = tick ? *tick : 0;
  }
}

}  // namespace

OrderedJson host_priority_state_json(bool host_busy, const std::string& cursor_shape, bool elevation_blocked,
                                     bool enabled) {
  OrderedJson out = OrderedJson::object();
  out["hostBusy"] = host_busy;
  out["cursorShape"] = cursor_shape;
  out["elevationBlocked"] = elevation_blocked;
  out["hostPriorityEnabled"] = enabled;
  return out;
}

// Stamps key presses made at the host itself; injected ones are recognised by the system's flags
// or this program's marker. The event goes on to the next hook in each case, so nothing is
// swallowed.
std::int64_t host_keyboard_hook(RemoteControl& host, int code, std::uint64_t wparam, std::int64_t lparam) {
  if (code >= 0 && host.remote_control_active.load() && (wparam == win::kWmKeyDown || wparam == win::kWmSysKeyDown)) {
    const auto& data = win::keyboard_hook_data(lparam);
    if ((data.flags & (win::kLlkhfInjected | win::kLlkhfLowerIlInjected)) == 0 &&
        data.extra_info != kInjectedInputMarker) {
      stamp(host);
    }
  }
  return win::call_next_hook_ex(host.machine(), code, wparam, lparam);
}

std::int64_t host_mouse_hook(RemoteControl& host, int code, std::uint64_t wparam, std::int64_t lparam) {
  if (code >= 0 && host.remote_control_active.load() && wparam >= 0x200 && wparam <= 0x20E) {
    const auto& data = win::mouse_hook_data(lparam);
    if ((data.flags & (win::kLlmhfInjected | win::kLlmhfLowerIlInjected)) == 0 &&
        data.extra_info != kInjectedInputMarker) {
      switch (wparam) {
        case win::kWmLButtonDown:
        case win::kWmRButtonDown:
        case win::kWmMButtonDown:
        case win::kWmXButtonDown:
        case win::kWmMouseWheel:
        case win::kWmMouseHWheel:
          stamp(host);
          break;
        case win::kWmMouseMove:
          if (local_move_counts(host, data.pt)) stamp(host);
          break;
        default:
          break;
      }
    }
  }
  return win::call_next_hook_ex(host.machine(), code, wparam, lparam);
}

// Body of the hook thread. Windows calls low-level hooks through the message loop of the thread
// that installed them, so this thread must keep taking messages for as long as the hooks live.
void host_priority_hooks(RemoteControl& host, std::shared_ptr<std::atomic<bool>> stop,
                         std::promise<HookThreadReply> reply) {
  win::Machine& machine = host.machine();
  // The peek below creates the thread's message queue, so a quit message posted to this id after
  // the reply is not lost.
  const std::uint32_t thread_id = win::get_current_thread_id();
  (void)win::peek_message(machine, win::kPmNoRemove);
  auto mouse = win::set_windows_hook_ex(
      machine, win::kWhMouseLl,
      [&host](int code, std::uint64_t wparam, std::int64_t lparam) { return host_mouse_hook(host, code, wparam, lparam); },
      0);
  auto keyboard = win::set_windows_hook_ex(
      machine, win::kWhKeyboardLl,
      [&host](int code, std::uint64_t wparam, std::int64_t lparam) {
        return host_keyboard_hook(host, code, wparam, lparam);
      },
      0);
  // With one hook missing, part of the local input would go unseen, so this counts as not
  // installed, the other hook is removed below and check_host_busy falls back to polling.
  const bool installed = mouse && keyboard && !stop->load();
  host.hooks_installed.store(installed);
  reply.set_value(HookThreadReply{thread_id, installed});
  if (installed) {
    while (true) {
      auto msg = win::get_message(machine);
      if (!msg || msg->message == win::kWmQuit || stop->load()) break;
    }
  }
  host.hooks_installed.store(false);
  if (mouse) (void)win::unhook_windows_hook_ex(machine, *mouse);
  if (keyboard) (void)win::unhook_windows_hook_ex(machine, *keyboard);
}

bool check_host_busy(RemoteControl& host, RemoteControlState& state) {
  return check_host_busy(host, state, host.now_ms());
}

// Decides whether local input currently holds off the controllers; the caller must hold the state
// lock. With hooks it compares stamps, without them it polls the last input tick and the cursor.
// Either way, fresh local input extends busy_until_ms and calls take_over.
bool check_host_busy(RemoteControl& host, RemoteControlState& state, std::uint64_t now) {
  if (state.elevation_blocked || elapsed_since(now, state.last_elevation_check_ms) >= kElevationCheckMs) {
    state.last_elevation_check_ms = now;
    const bool blocked = is_foreground_elevated(host.machine());
    const bool was = state.elevation_blocked;
    state.elevation_blocked = blocked;
    // Releases still pending from the blocked time are sent once the block ends; the lists stay if
    // that fails.
    if (was && !blocked && (!state.pending_key_releases.empty() || !state.pending_button_releases.empty())) {
      if (resend_pending_releases(host, state)) {
        state.pending_key_releases.clear();
        state.pending_button_releases.clear();
      }
    }
  }
  if (!host.host_priority_enabled.load()) {
    // Marks input stamped while priority is off as seen, so turning it on again does not make the
    // host busy at once.
    state.seen_local_input_ms = host.local_input_stamp_ms.load();
    state.busy_until_ms = 0;
    if (state.host_busy) {
      state.host_busy = false;
      reseed_fallback(host, state);
    }
    return false;
  }
  if (host.hooks_installed.load()) {
    const std::uint64_t s = host.local_input_stamp_ms.load();
    if (s > state.seen_local_input_ms) {
      state.seen_local_input_ms = s;
      // Capped at the largest value, as a wrapped sum would lie in the past.
      const std::uint64_t until = s > UINT64_MAX - kBusyMs ? UINT64_MAX : s + kBusyMs;
      // An old stamp is ignored: one from 10,000 read at 11,600 had its busy time end at 11,500.
      if (until > now) {
        state.busy_until_ms = std::max(state.busy_until_ms, until);
        take_over(host, state);
      }
    }
  } else {
    auto tick_result = win::get_last_input_info(host.machine());
    const std::uint32_t tick = tick_result ? *tick_result : 0;
    const std::uint32_t prev = state.last_input_tick;
    if (prev == 0 || tick != prev) state.last_input_tick = tick;
    bool took_over = false;
    if (auto q = win::get_cursor_pos(host.machine())) {
      if (state.cursor_anchor) {
        if (std::abs(q->x - state.cursor_anchor->x) > 5 || std::abs(q->y - state.cursor_anchor->y) > 5) {
          state.cursor_anchor = CursorPoint{q->x, q->y};
          state.busy_until_ms = now + kBusyMs;
          take_over(host, state);
          took_over = true;
        }
      } else {
        state.cursor_anchor = CursorPoint{q->x, q->y};
      }
    }
    if (!took_over && prev != 0 && tick != prev) {
      state.busy_until_ms = now + kBusyMs;
      take_over(host, state);
    }
  }
  const bool busy = now < state.busy_until_ms;
  if (!busy && state.host_busy && !host.hooks_installed.load()) reseed_fallback(host, state);
  state.host_busy = busy;
  return busy;
}

// Loop of the monitor thread: at each wake it decides busy and drafts the cursor update under the
// state lock, then sends after releasing it, so a slow receiver does not hold the lock. It ends
// when the sleep returns false, the state cannot be locked or the session is inactive; each exit
// sends the inactive cursor state.
void host_cursor_monitor(RemoteControl& host, std::shared_ptr<std::atomic<bool>> finished, std::uint64_t wakes) {
  struct Emitted {
    bool busy = false;
    bool blocked = false;
    bool enabled = false;
    std::optional<std::string> shape;  // none: nothing sent yet
  } last;
  last.enabled = host.host_priority_enabled.load();
  CursorSyncMemory cursor_memory;
  while (true) {
    if (!host.monitor_sleep(wakes)) break;
    bool busy = false;
    std::string shape;
    bool blocked = false;
    CursorSyncDraft draft;
    {
      auto guard = host.state.lock();
      if (!guard) break;
      RemoteControlState& state = **guard;
      if (!state.active) {
        state.monitor_running = false;
        break;
      }
      busy = check_host_busy(host, state);
      draft = build_cursor_sync(host, state, busy);
      shape = state.cursor_shape;
      blocked = state.elevation_blocked;
    }
    const bool enabled = host.host_priority_enabled.load();
    if (!last.shape || busy != last.busy || blocked != last.blocked || enabled != last.enabled || shape != *last.shape) {
      host.emit_to_main("remote-control-host-priority", host_priority_state_json(busy, shape, blocked, enabled));
      last = Emitted{busy, blocked, enabled, shape};
    }
    publish_cursor_sync(host, std::move(draft), cursor_memory);
  }
  emit_inactive_cursor_sync(host);
  finished->store(true);
}

// Returns the setting now in force. Turning it off clears the busy state and reports that at once
// instead of at the next wake; turning it on just sets the flag, which the monitor reads.
Result<bool> set_remote_control_host_priority_enabled(RemoteControl& host, std::string_view window, bool enabled) {
  if (window != "main") return fail("Only the main window can manage remote control priority");
  // Stored before the state lock is taken, so a check that runs after the reset below finds
  // priority off and cannot make the host busy again.
  host.host_priority_enabled.store(enabled);
  if (enabled) return true;
  std::string shape;
  bool blocked = false;
  {
    auto guard = host.state.lock();
    if (!guard) return fail(std::string(kLockPoisoned));
    RemoteControlState& state = **guard;
    state.busy_until_ms = 0;
    state.host_busy = false;
    state.seen_local_input_ms = host.local_input_stamp_ms.load();
    shape = state.cursor_shape;
    blocked = state.elevation_blocked;
  }
  host.emit_to_main("remote-control-host-priority", host_priority_state_json(false, shape, blocked, false));
  return false;
}

}  // namespace pexolan::remote_control
