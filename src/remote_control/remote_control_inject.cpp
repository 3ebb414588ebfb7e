// The input injection engine: one remote event into SendInput records.
#include "platform/win/desktop/cursor.h"
#include "platform/win/desktop/desktop.h"
#include "platform/win/desktop/input.h"
#include "platform/win/desktop/keyboard.h"
#include "remote_control/gamepad.h"
#include "remote_control/remote_control_capture.h"
#include "remote_control/remote_control_engine.h"
#include "common/log.h"
#include "common/utf8.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <span>

namespace pexolan::remote_control {

namespace {

using win::InputRecord;

// Applied also covers events that need no record, such as a zero delta or an unknown button name.
// Refused is decided before the event's own records are sent. Failed means a send returned false,
// and it alone makes the caller test whether an elevated window is in front.
enum class Outcome { Applied, Refused, Failed };

struct Dispatch {
  Outcome outcome = Outcome::Applied;
  // Set when a pointer move was part of the batch; the caller then reads the cursor position back
  // if no hooks are installed.
  bool moved_pointer = false;
  bool skip_counters = false;  // a key-up that released typed text
  // Makes the reply carry the stored elevation_blocked instead of the per-event value. The two
  // differ when a ready helper has set the per-event value to false while the stored flag is still
  // true.
  bool refused_with_stored = false;
};

// The point must already be in the 0 to 65535 range that absolute coordinates use. The virtual
// desktop flag spreads that range over the whole span of monitors, not just the primary one.
InputRecord move_record(CursorPoint p) {
  return win::mouse_input(p.x, p.y, 0, win::kMouseEventMove | win::kMouseEventVirtualDesk | win::kMouseEventAbsolute,
                          kInjectedInputMarker);
}

// With the Unicode flag Windows takes the UTF-16 unit from the scan code field and expects a
// virtual key of 0, so the unit goes in the second argument.
InputRecord unicode_record(std::uint16_t unit, bool up) {
  return win::keyboard_input(0, unit, win::kKeyEventUnicode | (up ? win::kKeyEventKeyUp : 0u), kInjectedInputMarker);
}

// A failed read stores 0 rather than keeping the old tick.
void refresh_last_input_tick(RemoteControl& host, RemoteControlState& state) {
  auto tick = win::get_last_input_info(host.machine());
  state.last_input_tick = tick ? *tick : 0;
}

// The UTF-16 units of a text that is exactly one character (one unit or a surrogate
// pair), kept in place: every key event asks for them.
struct CharacterUnits {
  std::array<std::uint16_t, 2> unit{};
  std::size_t count = 0;
  bool ascii = false;
  std::span<const std::uint16_t> units() const { return std::span(unit.data(), count); }
};

// Gives nothing for empty text, invalid UTF-8 or more than one character. A named key such as
// "Enter" fails because its first sequence is 1 byte long and the text is 5.
std::optional<CharacterUnits> single_character_units(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const Utf8Sequence seq = decode_utf8_sequence(text, 0);
  if (!seq.valid || seq.length != text.size()) return std::nullopt;
  CharacterUnits out;
  out.ascii = seq.code_point < 0x80;
  if (seq.code_point >= 0x10000) {
    const char32_t v = seq.code_point - 0x10000;
    // Splits the 20 bits above 0x10000 into a high and a low surrogate. U+1F600 gives v = 0xF600,
    // so the high unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
    out.unit = {static_cast<std::uint16_t>(0xD800 + (v >> 10)), static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF))};
    out.count = 2;
  } else {
    out.unit[0] = static_cast<std::uint16_t>(seq.code_point);
    out.count = 1;
  }
  return out;
}

// Reads a decimal number with an optional plus sign, so "5", "+5" and "05" all give 5. The limit
// of 9 digits keeps the largest result, 999999999, within 32 bits, so the loop cannot overflow.
std::optional<unsigned> parse_function_number(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  unsigned n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

// Sends one event's records in one batch. With `collect`, records are gathered there
// instead; with `ahead`, those gathered go out in front of the next batch.
struct Sender {
  RemoteControl& host;
  bool via_helper;
  std::vector<InputRecord>* collect = nullptr;
  std::vector<InputRecord>* ahead = nullptr;
  // Gathering into collect counts as success, so apply_key updates its held and typed state for a
  // replayed key just as it does after a real send.
  bool send(std::span<const InputRecord> records) const {
    if (collect != nullptr) {
      collect->insert(collect->end(), records.begin(), records.end());
      return true;
    }
    if (ahead == nullptr || ahead->empty()) return send_input_batch(host, via_helper, records);
    // The explicit clear leaves the caller's vector definitely empty after the move. The caller
    // tests it later to see whether waiting keys still have to go out, and would otherwise risk
    // sending them twice.
    std::vector<InputRecord> batch = std::move(*ahead);
    ahead->clear();
    batch.insert(batch.end(), records.begin(), records.end());
    return send_input_batch(host, via_helper, batch);
  }
};

// A point that cannot be mapped refuses the event, since a move has nothing else to send. Compare
// apply_wheel and apply_button, which go on without a position.
Dispatch apply_move(RemoteControl& host, RemoteControlState& state, const std::optional<std::string>& session,
                    const MouseMove& e, const Sender& sender, std::uint64_t now) {
  auto point = map_normalized_point_to_desktop(host, state, session, e.x, e.y, now);
  if (!point) return {Outcome::Refused};
  const InputRecord r = move_record(*point);
  if (!sender.send(std::span(&r, 1))) return {Outcome::Failed};
  return {Outcome::Applied, true};
}

// Sends a relative move, so the absolute flag is left out. Each axis is limited by itself: (25000,
// 3) becomes (10000, 3). A delta of zero on both axes is accepted without a record and does not
// count as a pointer move.
Dispatch apply_delta(const MouseDelta& e, const Sender& sender) {
  const std::int32_t dx = std::clamp(e.dx, -10000, 10000);
  const std::int32_t dy = std::clamp(e.dy, -10000, 10000);
  if (dx == 0 && dy == 0) return {Outcome::Applied};
  const InputRecord r = win::mouse_input(dx, dy, 0, win::kMouseEventMove, kInjectedInputMarker);
  if (!sender.send(std::span(&r, 1))) return {Outcome::Failed};
  return {Outcome::Applied, true};
}

// Puts an optional move, a vertical and a horizontal wheel record into one batch, the move first
// so that the wheel acts where the viewer points. If the point cannot be mapped, the wheel turns
// at the present cursor position. Non-finite deltas are refused at the start, because a NaN passes
// through the clamp and has no defined conversion to an integer.
Dispatch apply_wheel(RemoteControl& host, RemoteControlState& state, const std::optional<std::string>& session,
                     const MouseWheel& e, const Sender& sender, std::uint64_t now) {
  if (!std::isfinite(e.delta_x) || !std::isfinite(e.delta_y)) return {Outcome::Refused, false, false, true};
  std::vector<InputRecord> records;
  bool moved = false;
  if (e.x && e.y) {
    if (auto point = map_normalized_point_to_desktop(host, state, session, *e.x, *e.y, now)) {
      records.push_back(move_record(*point));
      moved = true;
    }
  }
  // A browser counts scrolling down as positive and Windows counts it as negative, hence the minus
  // sign. A delta of 100 becomes -120, one wheel notch, and the clamp limits the result to 1440
  // either way. The later cast to unsigned keeps the bits, so -120 travels as 0xFFFFFF88.
  const auto vertical = static_cast<std::int32_t>(std::round(std::clamp(e.delta_y, -1200.0, 1200.0) * -1.2));
  if (vertical != 0) {
    records.push_back(win::mouse_input(0, 0, static_cast<std::uint32_t>(vertical), win::kMouseEventWheel,
                                       kInjectedInputMarker));
  }
  // Both sides count rightward as positive, so the sign stays. Small deltas can vanish: 0.4 gives
  // 0.48, which rounds to 0 and adds no record.
  const auto horizontal = static_cast<std::int32_t>(std::round(std::clamp(e.delta_x, -1200.0, 1200.0) * 1.2));
  if (horizontal != 0) {
    records.push_back(win::mouse_input(0, 0, static_cast<std::uint32_t>(horizontal), win::kMouseEventHWheel,
                                       kInjectedInputMarker));
  }
  // The list can be empty here, when both deltas round to 0 and no point was mapped. The call
  // still sends any keys waiting in ahead.
  if (!sender.send(records)) return {Outcome::Failed};
  return {Outcome::Applied, moved};
}

// Sends one button change and keeps two sets in step with it: held_buttons, by controller, for
// what a later release-all must let go, and pending_button_releases for releases whose send
// failed. Position and button share one record, so nothing can move the pointer between them.
Dispatch apply_button(RemoteControl& host, RemoteControlState& state, const std::string& id,
                      const std::optional<std::string>& session, const MouseButton& e, const Sender& sender,
                      std::uint64_t now) {
  std::optional<CursorPoint> point;
  if (e.x && e.y) point = map_normalized_point_to_desktop(host, state, session, *e.x, *e.y, now);
  auto record = build_mouse_button_inputs(e.button, e.down, point);
  // An unknown button name is accepted and ignored, leaving both sets untouched.
  if (!record) return {Outcome::Applied};
  const bool sent = sender.send(std::span(&*record, 1));
  if (e.down) {
    if (sent) {
      // A press that went out cancels a release still owed for the same button, which would
      // otherwise contradict the new press.
      state.pending_button_releases.erase(e.button);
      state.held_buttons[id].insert(e.button);
    } else if (auto held = state.held_buttons.find(id); held != state.held_buttons.end()) {
      held->second.erase(e.button);
    }
  } else {
    // The button leaves the held set whether or not the send worked. After a failure the debt
    // moves to pending_button_releases, so it is not lost.
    if (auto held = state.held_buttons.find(id); held != state.held_buttons.end()) held->second.erase(e.button);
    if (!sent) state.pending_button_releases.insert(e.button);
  }
  if (!sent) return {Outcome::Failed};
  return {Outcome::Applied, point.has_value()};
}

// The key's character is typed as itself (the Unicode path), not by a key of the host.
bool takes_unicode_path(const Key& e, const std::optional<CharacterUnits>& units) {
  // Ctrl, Alt or Meta forces a real key press, because a shortcut needs the key and not its
  // character. Otherwise "é" is typed as text for being non-ASCII, ";" on Semicolon because that
  // key varies with the layout, and "a" with an unmapped code for want of a key. "a" on KeyA
  // presses the host's key.
  const bool modified = e.ctrl_key.value_or(false) || e.alt_key.value_or(false) || e.meta_key.value_or(false);
  return !modified && units && (!units->ascii || is_layout_dependent_code(e.code) || !key_code_to_virtual_key(e.code));
}

// For deciding on an event before apply_key sees it. A key named "Dead" is more than one
// character, so it never qualifies.
bool takes_unicode_path(const Key& e) { return takes_unicode_path(e, single_character_units(e.key)); }

// These keys may join a waiting dead key without ending the wait. CapsLock is not among them, so
// pressing it ends the wait.
bool is_modifier_code(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft",
                                                "AltRight",  "MetaLeft",   "MetaRight",   "OSLeft",       "OSRight"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

// More than this many keys held behind a dead key are pressed as they came.
constexpr std::size_t kDeadKeyPendingLimit = 16;

// Declared early because hold_behind_dead_key replays waiting keys through it, while its body
// comes after that function.
Dispatch apply_key(RemoteControl& host, RemoteControlState& state, const std::string& id, const Key& e,
                   const Sender& sender);

// A dead key of a viewer whose browser composes: the browser gives the composed
// character with the key after it, which the host must type as it is rather than
// compose once more with a dead key of its own (which would swallow it). So a dead
// key waits, with the modifiers pressed or let go after it, for the controller's next
// character key: when that key types its character as itself, the dead key is
// dropped; when it presses a key of the host (the controller did not compose), the
// dead key is pressed first, in the order the keys came. True: `e` waits too.
bool hold_behind_dead_key(RemoteControl& host, RemoteControlState& state, const std::string& id,
                          const RemoteInputEvent& event, const Sender& sender, std::vector<InputRecord>& ahead) {
  const auto* e = std::get_if<Key>(&event);
  auto pending = state.dead_key_pending.find(id);
  if (pending == state.dead_key_pending.end() && e != nullptr && !e->down && e->key == "Dead") {
    // The release of a dead key: dropped when its press was (let go after the composed key).
    const auto mapped = key_code_to_virtual_key(e->code);
    const auto held = state.held_keys.find(id);
    // The held set shows whether the press was replayed to the host. If it was, the release must
    // go through as well; if not, or if the code maps to no key, the release is swallowed.
    return !mapped || held == state.held_keys.end() || !held->second.contains(mapped->first);
  }
  // Only the press of a dead key can open a queue here, since a release without one has returned
  // above. Once a queue exists it also takes dead key releases and modifiers in both directions.
  if (e != nullptr && (e->key == "Dead" || (pending != state.dead_key_pending.end() && is_modifier_code(e->code)))) {
    auto& keys = pending != state.dead_key_pending.end() ? pending->second : state.dead_key_pending[id];
    // The 17th key finds 16 entries and falls through. It is not a composed character, so the
    // whole queue, dead keys included, is replayed in front of it.
    if (keys.size() < kDeadKeyPendingLimit) {
      keys.push_back(*e);
      return true;
    }
  }
  if (pending == state.dead_key_pending.end()) return false;
  // A key let go meanwhile does not end the composition.
  if (e != nullptr && !e->down && e->key != "Dead" && !is_modifier_code(e->code)) return false;
  // Any event that is not a key, a mouse move included, counts as not composed and so has the dead
  // key pressed first.
  const bool composed = e != nullptr && e->down && takes_unicode_path(*e);
  // The queue is taken out and erased before the replay, which ends the wait for this controller.
  const std::vector<Key> keys = std::move(pending->second);
  state.dead_key_pending.erase(pending);
  const Sender collecting{sender.host, sender.via_helper, &ahead};
  for (const Key& key : keys) {
    // Say Quote goes down and up as "Dead". If "é" on KeyE follows, both entries are skipped and
    // only the character is typed. If a plain "e" follows, Quote down and up are gathered in ahead
    // and leave in the same batch, before the E key. Waiting modifiers are replayed in both cases,
    // so that Shift, for instance, ends in its true state.
    if (!(composed && key.key == "Dead")) (void)apply_key(host, state, id, key, collecting);
  }
  return false;
}

// Tries three ways in order. A release first looks for text that its press typed and lets go of
// exactly that. Then a character may be typed as Unicode units, remembered in typed_text under
// controller and code. What remains is sent as a virtual key, remembered in held_keys.
// release_all_remote_inputs relies on both records, so each press that is sent must enter one of
// them.
Dispatch apply_key(RemoteControl& host, RemoteControlState& state, const std::string& id, const Key& e,
                   const Sender& sender) {
  // The limits count bytes, not characters. They also bound the code string, which becomes part of
  // a typed_text key.
  if (e.code.size() > 64 || e.key.size() > 32) return {Outcome::Refused, false, false, true};
  if (!e.down) {
    // The lookup uses the physical code and not the character, because the character can change
    // while the key is down: with Shift let go first, a press of "?" may end with a release of
    // "/". The stored units release what was really pressed.
    auto typed = state.typed_text.find(std::make_pair(id, e.code));
    if (typed != state.typed_text.end()) {
      const std::vector<std::uint16_t> units = std::move(typed->second);
      state.typed_text.erase(typed);
      std::vector<InputRecord> records;
      for (std::uint16_t unit : units) records.push_back(unicode_record(unit, true));
      if (!sender.send(records)) return {Outcome::Failed};
      // Refreshed here because skip_counters makes the caller return before its own refresh.
      refresh_last_input_tick(host, state);
      return {Outcome::Applied, false, true};
    }
  }
  const auto units = single_character_units(e.key);
  const auto mapped = key_code_to_virtual_key(e.code);
  if (takes_unicode_path(e, units)) {
    std::array<InputRecord, 2> records;
    // A surrogate pair goes out as two records in the same direction and the same batch, so the
    // halves stay together.
    for (std::size_t i = 0; i < units->count; ++i) records[i] = unicode_record(units->unit[i], !e.down);
    const bool sent = sender.send(std::span(records.data(), units->count));
    if (e.down && sent) {
      const auto typed = units->units();
      // A repeated press overwrites the entry for the same key, so one release is enough however
      // often the key repeated.
      state.typed_text[std::make_pair(id, e.code)].assign(typed.begin(), typed.end());
    }
    if (!e.down) state.typed_text.erase(std::make_pair(id, e.code));
    return {sent ? Outcome::Applied : Outcome::Failed};
  }
  std::uint16_t vk = 0;
  bool extended = false;
  // A virtual key from the viewer wins over the code. Only the code can tell the two Enter keys
  // apart: NumpadEnter maps to 0x0D with the extended flag, while a bare 0x0D from the viewer is
  // sent without it.
  if (e.vk && *e.vk >= 1 && *e.vk <= 254) {
    vk = *e.vk;
    extended = is_extended_virtual_key(vk);
  } else if (mapped) {
    vk = mapped->first;
    extended = mapped->second;
  } else {
    // A key that neither carries a usable virtual key nor has a known code is accepted and
    // ignored.
    return {Outcome::Applied};
  }
  // The scan code is filled in too, for programs that read it instead of the virtual key.
  const auto scan = static_cast<std::uint16_t>(win::map_virtual_key(vk, win::kMapVkToVsc));
  const InputRecord r = win::keyboard_input(
      vk, scan, (extended ? win::kKeyEventExtendedKey : 0u) | (e.down ? 0u : win::kKeyEventKeyUp), kInjectedInputMarker);
  const bool sent = sender.send(std::span(&r, 1));
  // Same bookkeeping as for buttons, but by virtual key: a sent press becomes held and cancels an
  // owed release, and a failed release becomes owed.
  if (e.down) {
    if (sent) {
      state.pending_key_releases.erase(vk);
      state.held_keys[id].insert(vk);
    } else if (auto held = state.held_keys.find(id); held != state.held_keys.end()) {
      held->second.erase(vk);
    }
  } else {
    if (auto held = state.held_keys.find(id); held != state.held_keys.end()) held->second.erase(vk);
    if (!sent) state.pending_key_releases.insert(vk);
  }
  return {sent ? Outcome::Applied : Outcome::Failed};
}

// Gathers latency from the start of the event up to this call and logs a summary once both limits
// are met. With 250 events in 2 seconds nothing is logged yet; counting goes on until 5000 ms have
// passed since the last log, and then the counters start again from zero.
void performance_step(RemoteControlState& state, std::chrono::steady_clock::time_point start, std::uint64_t now) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto latency = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  state.applied_count += 1;
  state.latency_sum_us += latency;
  state.latency_max_us = std::max(state.latency_max_us, latency);
  // A wall clock that was set back gives 0 here instead of a huge unsigned difference.
  const std::uint64_t since = now > state.last_perf_log_ms ? now - state.last_perf_log_ms : 0;
  if (state.applied_count >= 250 && since >= 5000) {
    log_line(LogLevel::Info, "remote_control.perf",
                          fmt::format("host_apply count={} busy_dropped={} avg_us={} max_us={}", state.applied_count,
                                      state.busy_dropped, state.latency_sum_us / std::max<std::uint64_t>(state.applied_count, 1),
                                      state.latency_max_us));
    state.applied_count = 0;
    state.busy_dropped = 0;
    state.latency_sum_us = 0;
    state.latency_max_us = 0;
    state.last_perf_log_ms = now;
  }
}

}  // namespace

OrderedJson remote_input_result_json(const RemoteInputResult& result) {
  OrderedJson out = OrderedJson::object();
  out["accepted"] = result.accepted;
  out["hostBusy"] = result.host_busy;
  out["elevationBlocked"] = result.elevation_blocked;
  return out;
}

// Splits at the first colon: "a:b:c" gives "a" and "b:c". Without a colon, or with nothing on one
// side of it, as in ":b" or "a:", the whole id is kept as the peer and the media id is "default".
NativePeerKey split_controller_id(std::string_view controller_id) {
  const auto colon = controller_id.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == controller_id.size()) {
    return {std::string(controller_id), "default"};
  }
  return {std::string(controller_id.substr(0, colon)), std::string(controller_id.substr(colon + 1))};
}

// Makes an owned string of the id once, since the state is keyed by strings.
RemoteInputResult apply_remote_input_event(RemoteControl& host, RemoteControlState& state, std::string_view controller_id,
                                           const std::optional<std::string>& session_id, const RemoteInputEvent& event,
                                           const NativePeerKeyView* native) {
  return apply_controller_input_event(host, state, std::string(controller_id), session_id, event, native);
}

// Carries one event from a controller through to the reply. Release-all and gamepad events are
// dealt with first and skip the rest. Other events pass the helper choice, the busy check and the
// dead key queue, and are then dispatched by type. The outcome decides what is recorded: counters
// and cursor state after success, the elevation flag after a failed direct send.
RemoteInputResult apply_controller_input_event(RemoteControl& host, RemoteControlState& state,
                                               const std::string& id, const std::optional<std::string>& session_id,
                                               const RemoteInputEvent& event, const NativePeerKeyView* native) {
  const auto start = std::chrono::steady_clock::now();
  // Placed before the busy check so that held keys and buttons can be let go while the host is
  // busy. The flags are read after the release, which may just have changed elevation_blocked.
  if (std::holds_alternative<ReleaseAll>(event)) {
    release_all_remote_inputs(host, state, id);
    return {true, state.host_busy, state.elevation_blocked};
  }
  if (std::holds_alternative<GamepadState>(event) || std::holds_alternative<GamepadDisconnect>(event)) {
    // Declared at this level so that it outlives the view built from it below. It stays unused
    // when the caller supplies the peer and media ids.
    NativePeerKey split;
    NativePeerKeyView key;
    if (native) {
      key = *native;
    } else {
      split = split_controller_id(id);
      key = NativePeerKeyView{split.peer_id, split.media_id};
    }
    if (const auto* pad = std::get_if<GamepadState>(&event)) {
      send_gamepad_state(host, key.peer_id, key.media_id, pad->pad_index,
                         GamepadReport{pad->buttons, pad->left_trigger, pad->right_trigger, pad->thumb_lx,
                                       pad->thumb_ly, pad->thumb_rx, pad->thumb_ry});
    } else {
      send_gamepad_disconnect(host, key.peer_id, key.media_id, std::get<GamepadDisconnect>(event).pad_index);
    }
    return {true, false, false};
  }

  bool via_helper = false;
  // Starts from the block found by an earlier failure. A ready helper clears it for this reply
  // only; the stored flag stays as it is.
  bool reported = state.elevation_blocked;
  if (state.elevated_controllers.contains(id)) {
    via_helper = is_elevated_input_helper_ready(host);
    if (via_helper) reported = false;
  }
  // One wall-clock reading serves the whole event.
  const std::uint64_t now = host.now_ms();
  // Checked before the session, the acting controller and the dead key queue are touched, so a
  // dropped event changes none of them here.
  if (check_host_busy(host, state, now)) {
    state.busy_dropped += 1;
    return {false, true, reported};
  }
  if (session_id) state.session_id = *session_id;
  const bool mouse = !std::holds_alternative<Key>(event);
  // Key events do not change the acting controller; mouse events do, even if they are refused
  // later.
  if (mouse) state.actor_controller_id = id;
  if ((std::holds_alternative<MouseMove>(event) || std::holds_alternative<MouseDelta>(event)) &&
      state.cursor_hidden_since_ms) {
    state.hidden_pointer_moved = true;
  }

  std::vector<InputRecord> ahead;
  const Sender sender{host, via_helper, nullptr, &ahead};
  // A waiting key is reported as accepted although nothing was sent, and it does not enter the
  // latency counters.
  if (hold_behind_dead_key(host, state, id, event, sender, ahead)) return {true, false, reported};
  Dispatch d;
  if (const auto* e = std::get_if<MouseMove>(&event)) {
    d = apply_move(host, state, session_id, *e, sender, now);
  } else if (const auto* e = std::get_if<MouseDelta>(&event)) {
    d = apply_delta(*e, sender);
  } else if (const auto* e = std::get_if<MouseWheel>(&event)) {
    d = apply_wheel(host, state, session_id, *e, sender, now);
  } else if (const auto* e = std::get_if<MouseButton>(&event)) {
    d = apply_button(host, state, id, session_id, *e, sender, now);
  } else {
    d = apply_key(host, state, id, std::get<Key>(event), sender);
  }
  // Keys that waited behind a dead key go out even when this event sent nothing.
  if (!ahead.empty() && !sender.send({}) && d.outcome == Outcome::Applied) d.outcome = Outcome::Failed;

  switch (d.outcome) {
    case Outcome::Applied:
      if (d.skip_counters) return {true, false, reported};
      // Without hooks this path has to note the input itself. The position is read back rather
      // than computed, because Windows may limit a move at the screen edge or scale a relative
      // one.
      if (!host.hooks_installed.load()) {
        refresh_last_input_tick(host, state);
        if (d.moved_pointer) {
          if (auto pos = win::get_cursor_pos(host.machine())) state.cursor_anchor = CursorPoint{pos->x, pos->y};
        }
      }
      performance_step(state, start, now);
      return {true, false, reported};
    case Outcome::Failed: {
      // A failure of the helper says nothing about the foreground window, so the elevation flag is
      // neither tested nor changed.
      if (via_helper) return {false, false, false};
      // Windows does not let a process inject into a window of higher integrity, so a failed
      // direct send is checked against the foreground. The answer is stored either way: a failure
      // with an ordinary window in front clears an earlier block.
      const bool blocked = is_foreground_elevated(host.machine());
      state.elevation_blocked = blocked;
      return {false, false, blocked};
    }
    case Outcome::Refused:
      break;
  }
  return {false, false, d.refused_with_stored ? state.elevation_blocked : reported};
}

// Collects key-up and button-up records for everything this controller holds and sends them as one
// batch. The held state is erased while it is collected, so a second call finds nothing to do. If
// the send fails, buttons and virtual keys move to the pending sets.
void release_all_remote_inputs(RemoteControl& host, RemoteControlState& state, std::string_view controller_id) {
  const std::string id(controller_id);
  // What waited behind a dead key was never pressed.
  state.dead_key_pending.erase(id);
  std::vector<InputRecord> records;
  std::set<std::string> buttons;
  if (auto held = state.held_buttons.find(id); held != state.held_buttons.end()) {
    buttons = std::move(held->second);
    state.held_buttons.erase(held);
  }
  std::vector<std::string> released_buttons;
  for (const auto& name : buttons) {
    if (auto r = build_mouse_button_inputs(name, false, std::nullopt)) {
      records.push_back(*r);
      // Only names that produced a record are listed, so an unknown name cannot reach the pending
      // set.
      released_buttons.push_back(name);
    }
  }
  std::set<std::uint16_t> keys;
  if (auto held = state.held_keys.find(id); held != state.held_keys.end()) {
    keys = std::move(held->second);
    state.held_keys.erase(held);
  }
  for (std::uint16_t vk : keys) records.push_back(key_up_record(host.machine(), vk));
  // typed_text is ordered by controller and then by code, so one controller's entries lie next to
  // each other. The search starts before its first code and the loop ends at the next controller.
  // The erase returns the following entry, which keeps the iterator valid.
  for (auto it = state.typed_text.lower_bound(std::make_pair(id, std::string()));
       it != state.typed_text.end() && it->first.first == id;) {
    for (std::uint16_t unit : it->second) records.push_back(unicode_record(unit, true));
    it = state.typed_text.erase(it);
  }
  // With nothing held, neither the input tick nor the elevation flag is touched.
  if (records.empty()) return;
  if (send_input_batch(host, state.elevated_controllers.contains(id), records)) {
    refresh_last_input_tick(host, state);
    return;
  }
  state.elevation_blocked = is_foreground_elevated(host.machine());
  state.pending_button_releases.insert(released_buttons.begin(), released_buttons.end());
  state.pending_key_releases.insert(keys.begin(), keys.end());
}

// The ids are gathered first because each release erases entries from the very maps that are
// walked here. The set also keeps a controller found in several maps from being released twice.
void release_all_controllers(RemoteControl& host, RemoteControlState& state) {
  std::set<std::string> ids;
  for (const auto& [id, set] : state.held_buttons) ids.insert(id);
  for (const auto& [id, set] : state.held_keys) ids.insert(id);
  for (const auto& [key, units] : state.typed_text) ids.insert(key.first);
  for (const auto& id : ids) release_all_remote_inputs(host, state, id);
}

// For callers that do not already hold a wall-clock reading.
std::optional<CursorPoint> map_normalized_point_to_desktop(RemoteControl& host, RemoteControlState& state,
                                                           const std::optional<std::string>& session_id, double x,
                                                           double y) {
  return map_normalized_point_to_desktop(host, state, session_id, x, y, host.now_ms());
}

// Goes from a fraction of the shared source to a pixel of that source, then to a virtual desktop
// pixel, then to the 0 to 65535 scale of absolute mouse input. The source and desktop geometry
// come from a short-lived cache, so a stream of moves does not query the system each time.
std::optional<CursorPoint> map_normalized_point_to_desktop(RemoteControl& host, RemoteControlState& state,
                                                           const std::optional<std::string>& session_id, double x,
                                                           double y, std::uint64_t now) {
  // The finite test is needed because a NaN fails every comparison and would pass the range
  // checks. Both ends, 0 and 1, are valid.
  if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || x > 1 || y < 0 || y > 1 || !session_id) return std::nullopt;
  GeometryCache& cache = state.geometry_cache;
  const std::uint64_t age = now > cache.fetched_at_ms ? now - cache.fetched_at_ms : 0;
  // Window geometry is trusted for less than 120 ms and other sources for less than 500 ms, as a
  // window can be dragged at any moment. A different session forces a new read. If that read
  // fails, the old entry stays in place but is not used.
  if (!(cache.session_id && *cache.session_id == *session_id && age < (cache.is_window ? 120u : 500u))) {
    auto source = host.options().session_source ? host.options().session_source(*session_id) : std::nullopt;
    if (!source) return std::nullopt;
    auto rect = capture_source_rect(host.machine(), *source);
    if (!rect) return std::nullopt;
    GeometryCache fresh;
    fresh.session_id = *session_id;
    fresh.left = rect->left;
    fresh.top = rect->top;
    fresh.width = rect->width;
    fresh.height = rect->height;
    fresh.virtual_x = win::get_system_metrics(host.machine(), win::kSmXVirtualScreen);
    fresh.virtual_y = win::get_system_metrics(host.machine(), win::kSmYVirtualScreen);
    fresh.virtual_width = win::get_system_metrics(host.machine(), win::kSmCxVirtualScreen);
    fresh.virtual_height = win::get_system_metrics(host.machine(), win::kSmCyVirtualScreen);
    // Keeps the divisors below at 1 or more, even if the system reports a size of 0.
    if (fresh.virtual_width < 3) fresh.virtual_width = 2;
    if (fresh.virtual_height < 3) fresh.virtual_height = 2;
    fresh.fetched_at_ms = now;
    fresh.is_window = source->size() >= 7 && source->starts_with("window:");
    cache = fresh;
  }
  // Counting to the last pixel makes 1.0 land on it and not one past it: a width of 1920 gives
  // pixels 0 to 1919. An empty source gives 0.
  const std::int64_t w1 = std::max<std::int64_t>(std::int64_t{cache.width} - 1, 0);
  const std::int64_t h1 = std::max<std::int64_t>(std::int64_t{cache.height} - 1, 0);
  const auto px = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::round(x * static_cast<double>(w1))), 0, w1);
  const auto py = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::round(y * static_cast<double>(h1))), 0, h1);
  const std::int64_t vw1 = std::int64_t{cache.virtual_width} - 1;
  const std::int64_t vh1 = std::int64_t{cache.virtual_height} - 1;
  // The sums wrap as 32-bit values, the products and quotients are 64-bit.
  const auto sx = static_cast<std::int32_t>(static_cast<std::uint32_t>(cache.left) + static_cast<std::uint32_t>(px) -
                                            static_cast<std::uint32_t>(cache.virtual_x));
  const auto sy = static_cast<std::int32_t>(static_cast<std::uint32_t>(cache.top) + static_cast<std::uint32_t>(py) -
                                            static_cast<std::uint32_t>(cache.virtual_y));
  // Adding half the divisor rounds to the nearest step. For x = 0.5 on a 1920 wide source at left
  // 0, px is 960. With a desktop starting at -1920 and 3840 wide, sx is 2880, and (2880 * 65535 +
  // 1919) / 3839 gives 49164.
  const std::int64_t X = (std::int64_t{sx} * 65535 + vw1 / 2) / vw1;
  const std::int64_t Y = (std::int64_t{sy} * 65535 + vh1 / 2) / vh1;
  // A source that reaches beyond the virtual desktop can give values outside the scale; they are
  // held at its edge.
  return CursorPoint{static_cast<std::int32_t>(std::clamp<std::int64_t>(X, 0, 65535)),
                     static_cast<std::int32_t>(std::clamp<std::int64_t>(Y, 0, 65535))};
}

// Builds one record for a press or release, or nothing for an unknown name. Both X buttons share
// the same flags, so the data field has to say which one is meant. A point adds the absolute move
// flags to the same record; without it the zero coordinates have no effect, because no move flag
// is set.
std::optional<InputRecord> build_mouse_button_inputs(std::string_view button, bool down,
                                                     std::optional<CursorPoint> point) {
  std::uint32_t flags = 0;
  std::uint32_t data = 0;
  if (button == "left") {
    flags = down ? win::kMouseEventLeftDown : win::kMouseEventLeftUp;
  } else if (button == "right") {
    flags = down ? win::kMouseEventRightDown : win::kMouseEventRightUp;
  } else if (button == "middle") {
    flags = down ? win::kMouseEventMiddleDown : win::kMouseEventMiddleUp;
  } else if (button == "x1" || button == "back") {
    flags = down ? win::kMouseEventXDown : win::kMouseEventXUp;
    data = win::kXButton1;
  } else if (button == "x2" || button == "forward") {
    flags = down ? win::kMouseEventXDown : win::kMouseEventXUp;
    data = win::kXButton2;
  } else {
    return std::nullopt;
  }
  if (point) {
    return win::mouse_input(point->x, point->y, data,
                            flags | win::kMouseEventMove | win::kMouseEventVirtualDesk | win::kMouseEventAbsolute,
                            kInjectedInputMarker);
  }
  return win::mouse_input(0, 0, data, flags, kInjectedInputMarker);
}

// Maps a browser key code to a virtual key and its extended flag, by pattern for letters, digits
// and function keys and by table for the rest. "KeyA" gives 0x41, "Numpad5" gives 0x65 and "F5"
// gives 0x6F + 5 = 0x74. Names match exactly, including case.
std::optional<std::pair<std::uint16_t, bool>> key_code_to_virtual_key(std::string_view code) {
  using R = std::pair<std::uint16_t, bool>;
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') return R{code[3], false};
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') return R{code[5], false};
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
    return R{static_cast<std::uint16_t>(0x60 + (code[6] - '0')), false};
  }
  if (code.starts_with('F') && code.size() > 1) {
    if (auto n = parse_function_number(code.substr(1)); n && *n >= 1 && *n <= 24) {
      return R{static_cast<std::uint16_t>(0x6F + *n), false};
    }
  }
  struct Entry {
    std::string_view code;
    std::uint16_t vk;
    bool extended;
  };
  // The flag separates keys that share a virtual key, as Enter and NumpadEnter do with 0x0D. The
  // other extended entries must agree with is_extended_virtual_key, which key releases rely on.
  static constexpr Entry kTable[] = {
      {"Backspace", 0x08, false},    {"Tab", 0x09, false},           {"Enter", 0x0D, false},
      {"Pause", 0x13, false},        {"CapsLock", 0x14, false},      {"Escape", 0x1B, false},
      {"Space", 0x20, false},        {"PageUp", 0x21, true},         {"PageDown", 0x22, true},
      {"End", 0x23, true},           {"Home", 0x24, true},           {"ArrowLeft", 0x25, true},
      {"ArrowUp", 0x26, true},       {"ArrowRight", 0x27, true},     {"ArrowDown", 0x28, true},
      {"PrintScreen", 0x2C, true},   {"Insert", 0x2D, true},         {"Delete", 0x2E, true},
      {"MetaLeft", 0x5B, true},      {"OSLeft", 0x5B, true},         {"MetaRight", 0x5C, true},
      {"OSRight", 0x5C, true},       {"ContextMenu", 0x5D, true},    {"NumpadMultiply", 0x6A, false},
      {"NumpadAdd", 0x6B, false},    {"NumpadSubtract", 0x6D, false}, {"NumpadDecimal", 0x6E, false},
      {"NumpadDivide", 0x6F, true},  {"NumLock", 0x90, true},        {"NumpadEnter", 0x0D, true},
      {"ScrollLock", 0x91, false},   {"ShiftLeft", 0xA0, false},     {"ShiftRight", 0xA1, false},
      {"ControlLeft", 0xA2, false},  {"AltLeft", 0xA4, false},       {"ControlRight", 0xA3, true},
      {"AltRight", 0xA5, true},      {"Semicolon", 0xBA, false},     {"Equal", 0xBB, false},
      {"Comma", 0xBC, false},        {"Minus", 0xBD, false},         {"Period", 0xBE, false},
      {"Slash", 0xBF, false},        {"Backquote", 0xC0, false},     {"IntlRo", 0xC1, false},
      {"NumpadComma", 0xC2, false},  {"BracketLeft", 0xDB, false},   {"Backslash", 0xDC, false},
      {"BracketRight", 0xDD, false}, {"Quote", 0xDE, false},         {"IntlBackslash", 0xE2, false},
  };
  for (const auto& entry : kTable) {
    if (entry.code == code) return R{entry.vk, entry.extended};
  }
  return std::nullopt;
}

// Punctuation keys whose character differs between keyboard layouts, so the viewer's character is
// typed instead of the host's key being pressed. Letters and digits are left out and are pressed
// as keys.
bool is_layout_dependent_code(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"Equal",     "Comma",     "Minus",       "Slash",        "Quote",
                                                "Period",    "IntlRo",    "Semicolon",   "Backquote",    "Backslash",
                                                "BracketLeft", "BracketRight", "IntlBackslash"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

// Recovers the extended flag when only the virtual key is known, as for a viewer's vk or an entry
// in held_keys. It agrees with the table above except for 0x0D, which counts as not extended here.
bool is_extended_virtual_key(std::uint16_t vk) {
  return (vk >= 0x21 && vk <= 0x28) || vk == 0x2C || vk == 0x2D || vk == 0x2E || vk == 0x5B || vk == 0x5C ||
         vk == 0x5D || vk == 0x6F || vk == 0x90 || vk == 0xA3 || vk == 0xA5;
}

// Rebuilds a release from the virtual key alone, since held_keys stores neither scan code nor
// flags.
InputRecord key_up_record(win::Machine&, std::uint16_t vk) {
  return win::keyboard_input(vk, static_cast<std::uint16_t>(win::map_virtual_key(vk, win::kMapVkToVsc)),
                             win::kKeyEventKeyUp | (is_extended_virtual_key(vk) ? win::kKeyEventExtendedKey : 0u),
                             kInjectedInputMarker);
}

}  // namespace pexolan::remote_control
