/*
 * Turns input records and scripted hardware events into hook events, offers them to the low-level
 * hooks and applies those that no hook swallowed to the machine's keys, cursor and last input
 * time. send_input handles a batch record by record and hardware_input a single event; both build
 * events under the state's mutex, call hooks without it and take it again to apply the result. The
 * hooks come from lists that low_level_hooks caches and replaces when the hook table changes. An
 * accepted batch is also kept for the sent_input methods and replayed on the desktop backing if
 * there is one.
 */
#include "platform/win/desktop/input.h"

#include "platform/win/desktop/hooks.h"
#include "platform/win/desktop/keyboard.h"
#include "platform/win/desktop/raw_input.h"
#include "platform/win/machine/machine_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>

namespace pexolan::win {

namespace {

// The type of the value decides how many bytes are written, so callers must pass the field's exact
// type.
template <class T>
void put(InputRecord& r, std::size_t offset, T value) {
  std::memcpy(r.data() + offset, &value, sizeof(T));  // little-endian host, as the structure is
}

// The caller names T, whose size decides how many bytes are read; copying avoids any need for the
// offset to be aligned.
template <class T>
T get(const InputRecord& r, std::size_t offset) {
  T value{};
  std::memcpy(&value, r.data() + offset, sizeof(T));
  return value;
}

// Virtual keys of the mouse buttons, as GetAsyncKeyState reports them.
constexpr std::uint8_t kButtonKeys[5] = {0x01, 0x02, 0x04, 0x05, 0x06};

// One event as a hook sees it. The type tells which of key and mouse is filled in and passed on.
struct HookEvent {
  int type = kWhKeyboardLl;
  std::uint64_t wparam = 0;
  KbdLlHookStruct key;
  MsLlHookStruct mouse;
  // A move: what the device reported, for the raw-input sink.
  std::uint16_t raw_flags = kMouseMoveRelative;
  std::int32_t raw_x = 0;
  std::int32_t raw_y = 0;
};

bool alt_held(const detail::MachineState& s) {
  return s.keys_down.test(kVkMenu) || s.keys_down.test(kVkLMenu) || s.keys_down.test(kVkRMenu);
}

bool control_held(const detail::MachineState& s) {
  return s.keys_down.test(kVkControl) || s.keys_down.test(kVkLControl) || s.keys_down.test(kVkRControl);
}

// While Alt is down (its own press included, its release not), a key event carries
// LLKHF_ALTDOWN and, unless Control is down too, comes as a system key.
void mark_alt(const detail::MachineState& s, HookEvent& e, bool up) {
  const std::uint32_t vk = e.key.vk_code;
  const bool is_alt = vk == kVkMenu || vk == kVkLMenu || vk == kVkRMenu;
  // Releasing Alt stays a plain key-up without the Alt flag, even if the other Alt key is still
  // held.
  if (is_alt && up) return;
  // keys_down does not yet show this event, because apply_event runs later; the press of Alt
  // itself therefore has to be recognised by its key code.
  if (!alt_held(s) && !is_alt) return;
  e.key.flags |= kLlkhfAltDown;
  if (!control_held(s)) e.wparam = up ? kWmSysKeyUp : kWmSysKeyDown;
}

// Runs the hooks of the event's type; true when one swallowed it.
bool run_hooks(const std::vector<HookProc>& hooks, HookEvent& event) {
  const std::int64_t lparam =
      event.type == kWhKeyboardLl ? static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(&event.key))
                                  : static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(&event.mouse));
  bool swallowed = false;
  // Each hook is called even after one has swallowed the event, because this loop, not
  // call_next_hook_ex, passes the event along. lparam points into the event itself, so what a hook
  // writes there is what later hooks and apply_event see.
  for (const auto& hook : hooks) {
    if (hook(kHcAction, event.wparam, lparam) != 0) swallowed = true;
  }
  return swallowed;
}

// Buttons from 3 up share the X messages; the caller says which one it is in the high word of
// mouse_data.
std::uint64_t button_message(std::uint8_t button, bool down) {
  switch (button) {
    case 0: return down ? kWmLButtonDown : kWmLButtonUp;
    case 1: return down ? kWmRButtonDown : kWmRButtonUp;
    case 2: return down ? kWmMButtonDown : kWmMButtonUp;
    default: return down ? kWmXButtonDown : kWmXButtonUp;
  }
}

// The hook events of one record: a mouse record raises at most a move and one event
// per button or wheel flag.
// Its slots are left unset until used: a record mostly raises one event, and setting
// all twelve per record would cost more than raising them.
struct EventList {
  // The empty constructor leaves the event unconstructed, and push_back starts its life with
  // construct_at. Only slots below size may be read.
  union Slot {
    Slot() {}
    HookEvent event;
  };
  // Enough for a record with every flag set: one move, eight button changes and two wheels make
  // 11. push_back does not check the bound, and the swallowed array in send_input has the same
  // length, so a new kind of event may mean enlarging both.
  std::array<Slot, 12> slots;
  std::size_t size = 0;
  HookEvent& operator[](std::size_t i) { return slots[i].event; }
  void push_back(const HookEvent& e) { std::construct_at(&slots[size++].event, e); }
  HookEvent* begin() { return &slots[0].event; }
  HookEvent* end() { return begin() + size; }
};
// Nothing destroys the events in an EventList, which is correct only while HookEvent has a trivial
// destructor.
static_assert(std::is_trivially_destructible_v<HookEvent> && std::is_trivially_copyable_v<HookEvent>);

// Where absolute coordinates 0..65535 point: over the primary monitor, or over the
// whole virtual screen.
Point absolute_point(const detail::MachineState& s, std::int32_t x, std::int32_t y, bool virtual_desk) {
  // The virtual screen also serves as the fallback when no monitor is marked primary.
  Rect area = s.virtual_screen();
  if (!virtual_desk) {
    for (const auto& m : s.monitors) {
      if (m.settings.primary) area = m.settings.rect;
    }
  }
  return absolute_input_point(area, x, y);
}

// The hook events one mouse record raises, in the order the system raises them, and
// where the cursor ends up.
void mouse_events(const detail::MachineState& s, const InputFields& f, Point& position, EventList& out) {
  // position is captured by reference, so buttons and wheels in the same record carry the point
  // the cursor was moved to.
  auto add = [&](std::uint64_t message, std::uint32_t data) {
    HookEvent e;
    e.type = kWhMouseLl;
    e.wparam = message;
    e.mouse.pt = position;
    e.mouse.mouse_data = data;
    e.mouse.flags = kLlmhfInjected;
    e.mouse.extra_info = f.extra_info;
    out.push_back(e);
  };
  if (f.flags & kMouseEventMove) {
    if (f.flags & kMouseEventAbsolute) {
      position = absolute_point(s, f.dx, f.dy, (f.flags & kMouseEventVirtualDesk) != 0);
    } else {
      position = Point{position.x + f.dx, position.y + f.dy};
    }
    // Clamped before the event is made, so hooks see a point the cursor can reach. The raw values
    // below stay as the record gave them.
    position = s.clamp_cursor(position);
    add(kWmMouseMove, 0);
    HookEvent& move = out[out.size - 1];
    move.raw_flags = (f.flags & kMouseEventAbsolute)
                         ? static_cast<std::uint16_t>(kMouseMoveAbsolute |
                                                      ((f.flags & kMouseEventVirtualDesk) ? kMouseVirtualDesktop : 0))
                         : kMouseMoveRelative;
    move.raw_x = f.dx;
    move.raw_y = f.dy;
  }
  // The button number goes in the high word, where apply_event looks for it: 1 becomes 0x10000.
  // The wheel amounts below are shifted alike, so -120 (0xFFFFFF88) becomes 0xFF880000 and keeps
  // its sign within the upper 16 bits.
  const std::uint32_t xdata = f.mouse_data << 16;
  if (f.flags & kMouseEventLeftDown) add(kWmLButtonDown, 0);
  if (f.flags & kMouseEventLeftUp) add(kWmLButtonUp, 0);
  if (f.flags & kMouseEventRightDown) add(kWmRButtonDown, 0);
  if (f.flags & kMouseEventRightUp) add(kWmRButtonUp, 0);
  if (f.flags & kMouseEventMiddleDown) add(kWmMButtonDown, 0);
  if (f.flags & kMouseEventMiddleUp) add(kWmMButtonUp, 0);
  if (f.flags & kMouseEventXDown) add(kWmXButtonDown, xdata);
  if (f.flags & kMouseEventXUp) add(kWmXButtonUp, xdata);
  if (f.flags & kMouseEventWheel) add(kWmMouseWheel, f.mouse_data << 16);
  if (f.flags & kMouseEventHWheel) add(kWmMouseHWheel, f.mouse_data << 16);
}

// Applies what a hook event did to the machine at `now` (lock held).
void apply_event(detail::MachineState& s, const HookEvent& e, MonotonicClock::time_point now) {
  if (e.type == kWhKeyboardLl) {
    const bool down = e.wparam == kWmKeyDown || e.wparam == kWmSysKeyDown;
    // Codes outside 1 to 254 do not touch the key table, but they still reach note_system_key and
    // count as input.
    if (e.key.vk_code >= 1 && e.key.vk_code <= 254) s.keys_down.set(e.key.vk_code, down);
    s.note_system_key(e.key.vk_code, down, (e.key.flags & kLlkhfInjected) != 0);
  } else {
    switch (e.wparam) {
      case kWmMouseMove:
        // Clamped again because the lock may have been released for the hooks since the point was
        // worked out, and the monitors may have changed meanwhile.
        s.cursor.position = s.clamp_cursor(e.mouse.pt);
        s.raise_raw_mouse(e.raw_flags, e.raw_x, e.raw_y, e.mouse.extra_info);
        break;
      case kWmLButtonDown: case kWmLButtonUp: s.keys_down.set(kButtonKeys[0], e.wparam == kWmLButtonDown); break;
      case kWmRButtonDown: case kWmRButtonUp: s.keys_down.set(kButtonKeys[1], e.wparam == kWmRButtonDown); break;
      case kWmMButtonDown: case kWmMButtonUp: s.keys_down.set(kButtonKeys[2], e.wparam == kWmMButtonDown); break;
      case kWmXButtonDown: case kWmXButtonUp: {
        // Any high word other than kXButton2 counts as the first X button.
        const std::size_t key = (e.mouse.mouse_data >> 16) == kXButton2 ? kButtonKeys[4] : kButtonKeys[3];
        s.keys_down.set(key, e.wparam == kWmXButtonDown);
        break;
      }
      default: break;
    }
  }
  // Wheel events change nothing else here, but they too count as the latest input.
  s.last_input = now;
}

// A process without an entry counts as 0x2000, so two unlisted processes compare equal and
// send_input lets the input through.
std::uint32_t integrity_of(const detail::MachineState& s, std::uint32_t process_id) REQUIRES(s.mutex) {
  auto found = s.integrity.find(process_id);
  return found == s.integrity.end() ? 0x2000u : found->second;
}

// Joins the batch and appends it with a single write. Errors are ignored: a log that cannot be
// opened or written does not make send_input fail.
void append_log(const std::string& path, std::span<const InputRecord> records) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::vector<std::uint8_t> bytes;
  for (const auto& r : records) bytes.insert(bytes.end(), r.begin(), r.end());
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

// The hook event of one keyboard record. Unicode input reaches the hooks as the
// packet key (0xE7) with the unit as scan code.
HookEvent keyboard_event(const detail::MachineState& s, const InputFields& f) {
  HookEvent e;
  e.type = kWhKeyboardLl;
  const bool up = (f.flags & kKeyEventKeyUp) != 0;
  e.wparam = up ? kWmKeyUp : kWmKeyDown;
  e.key.vk_code = (f.flags & kKeyEventUnicode) ? 0xE7 : f.vk;
  e.key.scan_code = f.scan;
  e.key.flags = kLlkhfInjected | (up ? kLlkhfUp : 0) | ((f.flags & kKeyEventExtendedKey) ? kLlkhfExtended : 0);
  e.key.extra_info = f.extra_info;
  // Must come last, since it adds to the flags and may replace the message set above.
  mark_alt(s, e, up);
  return e;
}

// Keeps an accepted batch for tests, with the time it was accepted at (lock held).
void record_batch(detail::MachineState& s, std::span<const InputRecord> records, MonotonicClock::time_point now) {
  if (s.sent_input.size() >= Machine::kSentInputKept) {
    // Reuse the oldest batch's storage.
    Machine::SentInputBatch reused = std::move(s.sent_input.front());
    s.sent_input.pop_front();
    reused.at = now;
    reused.records.assign(records.begin(), records.end());
    s.sent_input.push_back(std::move(reused));
  } else {
    s.sent_input.push_back({now, std::vector<InputRecord>(records.begin(), records.end())});
  }
  // A running total: it is not reduced when the oldest batch is dropped or when clear_sent_input
  // empties the list.
  s.sent_input_records += records.size();
  if (!s.input_log.empty()) append_log(s.input_log, records);
}

}  // namespace

// Scales to the last pixel rather than the width, so 65535 lands inside the area: at 1920 pixels
// wide, 65535 gives left + 1919 and 32768 gives 959.51, rounded to left + 960. The lower bound of
// 1 keeps an empty area from producing a negative scale.
Point absolute_input_point(const Rect& area, std::int32_t x, std::int32_t y) {
  const double w = std::max(area.width() - 1, 1);
  const double h = std::max(area.height() - 1, 1);
  return Point{area.left + static_cast<std::int32_t>(std::lround(x * w / 65535.0)),
               area.top + static_cast<std::int32_t>(std::lround(y * h / 65535.0))};
}

InputRecord mouse_input(std::int32_t dx, std::int32_t dy, std::uint32_t mouse_data, std::uint32_t flags,
                        std::uint64_t extra_info) {
  InputFields f;
  f.type = kInputMouse;
  f.dx = dx;
  f.dy = dy;
  f.mouse_data = mouse_data;
  f.flags = flags;
  f.extra_info = extra_info;
  return encode_input(f);
}

InputRecord keyboard_input(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags, std::uint64_t extra_info) {
  InputFields f;
  f.type = kInputKeyboard;
  f.vk = vk;
  f.scan = scan;
  f.flags = flags;
  f.extra_info = extra_info;
  return encode_input(f);
}

// The fields after the type start at offset 8 because the structure is aligned for its 8-byte
// extra_info. That alignment also leaves gaps before extra_info, at 20 to 23 for a key and 28 to
// 31 for the mouse, which the zeroed record keeps at 0. Any type other than keyboard gets the
// mouse layout.
InputRecord encode_input(const InputFields& f) {
  InputRecord r{};
  put(r, 0, f.type);
  if (f.type == kInputKeyboard) {
    put(r, 8, f.vk);
    put(r, 10, f.scan);
    put(r, 12, f.flags);
    put(r, 16, f.time);
    put(r, 24, f.extra_info);
  } else {
    put(r, 8, f.dx);
    put(r, 12, f.dy);
    put(r, 16, f.mouse_data);
    put(r, 20, f.flags);
    put(r, 24, f.time);
    put(r, 32, f.extra_info);
  }
  return r;
}

// Reads the offsets that encode_input writes, so the two must change together. Fields belonging to
// the other kind of record keep their defaults.
InputFields decode_input(const InputRecord& r) {
  InputFields f;
  f.type = get<std::uint32_t>(r, 0);
  if (f.type == kInputKeyboard) {
    f.vk = get<std::uint16_t>(r, 8);
    f.scan = get<std::uint16_t>(r, 10);
    f.flags = get<std::uint32_t>(r, 12);
    f.time = get<std::uint32_t>(r, 16);
    f.extra_info = get<std::uint64_t>(r, 24);
  } else {
    f.dx = get<std::int32_t>(r, 8);
    f.dy = get<std::int32_t>(r, 12);
    f.mouse_data = get<std::uint32_t>(r, 16);
    f.flags = get<std::uint32_t>(r, 20);
    f.time = get<std::uint32_t>(r, 24);
    f.extra_info = get<std::uint64_t>(r, 32);
  }
  return f;
}

SendInputResult send_input(Machine& machine, std::span<const InputRecord> records, int record_size) {
  detail::MachineState& s = machine.state();
  // Holding the lists keeps their procedures alive while the lock is released. A hook removed
  // during the batch is therefore still called for the remaining records.
  std::shared_ptr<const std::vector<HookProc>> keyboard_hooks;
  std::shared_ptr<const std::vector<HookProc>> mouse_hooks;
  // Each record's hook events are made under the lock, run through the hooks outside
  // it, and the ones no hook swallowed applied under the lock again (together with
  // making the next record's events). One clock reading serves the batch.
  MutexLock lock(s.mutex);
  if (auto failed = s.enter(Call::SendInput)) return {0, failed->code()};
  if (record_size != static_cast<int>(kInputRecordSize) || records.empty()) return {0, kErrorInvalidParameter};
  bool has_keyboard = false;
  bool has_mouse = false;
  // All types are checked before any event is made, so one bad record refuses the batch with
  // nothing applied.
  for (const auto& r : records) {
    const auto type = get<std::uint32_t>(r, 0);
    if (type != kInputMouse && type != kInputKeyboard) return {0, kErrorInvalidParameter};
    (type == kInputKeyboard ? has_keyboard : has_mouse) = true;
  }
  // Input is refused while the foreground window belongs to a process of higher integrity than the
  // caller's. With no foreground window the check is skipped.
  if (const auto* fg = s.find_window(s.foreground)) {
    if (integrity_of(s, fg->settings.process_id) > integrity_of(s, s.process_id)) return {0, kErrorAccessDenied};
  }
  // Only the hook lists of the record types in the batch are taken.
  if (has_keyboard) keyboard_hooks = s.low_level_hooks(kWhKeyboardLl);
  if (has_mouse) mouse_hooks = s.low_level_hooks(kWhMouseLl);
  const bool hooked = (keyboard_hooks && !keyboard_hooks->empty()) || (mouse_hooks && !mouse_hooks->empty());
  const auto now = s.clock->now();
  // Milliseconds cut to 32 bits, so the value wraps round after about 49.7 days.
  const auto tick =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  // Each record is turned into events only after the one before it was applied. From x = 100, two
  // relative moves of 5 reach 105 and then 110, and an Alt press in one record marks the key in
  // the next.
  for (const auto& r : records) {
    const InputFields f = decode_input(r);
    EventList events;
    if (f.type == kInputKeyboard) {
      events.push_back(keyboard_event(s, f));
    } else {
      // A working copy: the real cursor stays put until apply_event, so a swallowed move leaves it
      // where it was.
      Point position = s.cursor.position;
      mouse_events(s, f, position, events);
    }
    if (hooked) {
      for (auto& e : events) e.key.time = e.mouse.time = tick;
      std::array<bool, 12> swallowed{};
      // Hooks run without the mutex so that they can call back into the machine, whose calls take
      // it themselves.
      lock.unlock();
      // A record raises at most one move, first: its hook still sees the cursor
      // where it was before the record.
      for (std::size_t i = 0; i < events.size; ++i) {
        swallowed[i] = run_hooks(events[i].type == kWhKeyboardLl ? *keyboard_hooks : *mouse_hooks, events[i]);
      }
      lock.lock();
      for (std::size_t i = 0; i < events.size; ++i) {
        if (!swallowed[i]) apply_event(s, events[i], now);
      }
    } else {
      // Without hooks the lock is held throughout, so no other thread sees the batch half applied.
      for (auto& e : events) apply_event(s, e, now);
    }
  }
  // The batch is recorded and reported as sent in full, even if hooks swallowed some of its
  // events.
  record_batch(s, records, now);
  // The copied pointer keeps the backing alive once the lock is released for the replay.
  if (std::shared_ptr<DesktopBacking> backing = s.backing) {
    lock.unlock();
    backing->replay_input(records);
  }
  return {static_cast<std::uint32_t>(records.size()), 0};
}

// Gives the scan code without any mark for extended keys, so keys that share a code cannot be told
// apart: Home and numpad 7 both give 0x47, and both Control keys give 0x1D. Unknown keys and other
// map types give 0.
std::uint32_t map_virtual_key(std::uint32_t code, std::uint32_t map_type) {
  if (map_type != kMapVkToVsc) return 0;
  static constexpr std::uint8_t kLetters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  static constexpr std::uint8_t kNumpad[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
  if (code >= 'A' && code <= 'Z') return kLetters[code - 'A'];
  // The digit row runs from 1 to 9 and then 0, while the key codes start at '0'. So '5' gives 0x02
  // + 4 = 0x06, and '0' needs its own line.
  if (code >= '1' && code <= '9') return 0x02 + (code - '1');
  if (code == '0') return 0x0B;
  if (code >= 0x60 && code <= 0x69) return kNumpad[code - 0x60];
  if (code >= 0x70 && code <= 0x79) return 0x3B + (code - 0x70);  // F1..F10
  // F11 and F12 do not continue the run of F1 to F10: counting on from 0x3B would give 0x45, the
  // code of Num Lock. F24 likewise stands apart from F13 to F23.
  if (code == 0x7A) return 0x57;                                   // F11
  if (code == 0x7B) return 0x58;                                   // F12
  if (code >= 0x7C && code <= 0x86) return 0x64 + (code - 0x7C);  // F13..F23
  if (code == 0x87) return 0x76;                                   // F24
  switch (code) {
    case 0x08: return 0x0E;  // Backspace
    case 0x09: return 0x0F;  // Tab
    case 0x0D: return 0x1C;  // Enter
    case 0x10: case 0xA0: return 0x2A;  // Shift, left Shift
    case 0xA1: return 0x36;  // right Shift
    case 0x11: case 0xA2: case 0xA3: return 0x1D;  // Control
    case 0x12: case 0xA4: case 0xA5: return 0x38;  // Alt
    case 0x13: return 0x45;  // Pause
    case 0x14: return 0x3A;  // Caps Lock
    case 0x1B: return 0x01;  // Escape
    case 0x20: return 0x39;  // Space
    case 0x21: return 0x49;  // Page Up
    case 0x22: return 0x51;  // Page Down
    case 0x23: return 0x4F;  // End
    case 0x24: return 0x47;  // Home
    case 0x25: return 0x4B;  // Left
    case 0x26: return 0x48;  // Up
    case 0x27: return 0x4D;  // Right
    case 0x28: return 0x50;  // Down
    case 0x2C: return 0x54;  // Print Screen
    case 0x2D: return 0x52;  // Insert
    case 0x2E: return 0x53;  // Delete
    case 0x5B: return 0x5B;  // left Windows key
    case 0x5C: return 0x5C;  // right Windows key
    case 0x5D: return 0x5D;  // Menu key
    case 0x6A: return 0x37;  // Numpad *
    case 0x6B: return 0x4E;  // Numpad +
    case 0x6D: return 0x4A;  // Numpad -
    case 0x6E: return 0x53;  // Numpad .
    case 0x6F: return 0x35;  // Numpad /
    case 0x90: return 0x45;  // Num Lock
    case 0x91: return 0x46;  // Scroll Lock
    case 0xBA: return 0x27;  // ;
    case 0xBB: return 0x0D;  // =
    case 0xBC: return 0x33;  // ,
    case 0xBD: return 0x0C;  // -
    case 0xBE: return 0x34;  // .
    case 0xBF: return 0x35;  // /
    case 0xC0: return 0x29;  // `
    case 0xC1: return 0x73;  // Brazilian /
    case 0xC2: return 0x7E;  // Brazilian numpad .
    case 0xDB: return 0x1A;  // [
    case 0xDC: return 0x2B;  // backslash
    case 0xDD: return 0x1B;  // ]
    case 0xDE: return 0x28;  // '
    case 0xE2: return 0x56;  // the extra key next to left Shift
    default: return 0;
  }
}

// run_hooks already calls every hook in the list, so nothing is left to forward. The 0 means that
// a hook returning this result does not swallow the event.
std::int64_t call_next_hook_ex(Machine&, int, std::uint64_t, std::int64_t) { return 0; }

// ---- Machine: input scripting ----

void Machine::hardware_input(const HardwareEvent& event) {
  detail::MachineState& s = *state_;
  // The event and the hook list outlive the block below, because the hooks run after its lock is
  // gone.
  HookEvent e;
  std::shared_ptr<const std::vector<HookProc>> hooks;
  {
    MutexLock lock(s.mutex);
    const std::uint32_t now = s.tick_count();
    switch (event.kind) {
      case HardwareEvent::Kind::KeyDown:
      case HardwareEvent::Kind::KeyUp: {
        const bool up = event.kind == HardwareEvent::Kind::KeyUp;
        e.type = kWhKeyboardLl;
        e.wparam = up ? kWmKeyUp : kWmKeyDown;
        e.key.vk_code = event.vk;
        e.key.scan_code = map_virtual_key(event.vk, kMapVkToVsc);
        e.key.flags = event.hook_flags | (up ? kLlkhfUp : 0);
        e.key.time = now;
        e.key.extra_info = event.extra_info;
        mark_alt(s, e, up);
        break;
      }
      default: {
        e.type = kWhMouseLl;
        // Buttons and wheels happen where the cursor is; the move cases below replace the point.
        e.mouse.pt = s.cursor.position;
        e.mouse.flags = event.hook_flags;
        e.mouse.time = now;
        e.mouse.extra_info = event.extra_info;
        switch (event.kind) {
          case HardwareEvent::Kind::MouseMove:
            e.wparam = kWmMouseMove;
            e.mouse.pt = s.clamp_cursor(event.point);
            // The device motion is taken from the clamped point: from x = 10, a move to -50 that
            // is clamped to 0 reports -10. A MouseDelta instead reports its full motion, even
            // where the edge stops the cursor.
            e.raw_x = e.mouse.pt.x - s.cursor.position.x;
            e.raw_y = e.mouse.pt.y - s.cursor.position.y;
            break;
          case HardwareEvent::Kind::MouseDelta:
            e.wparam = kWmMouseMove;
            e.mouse.pt = s.clamp_cursor(Point{s.cursor.position.x + event.point.x, s.cursor.position.y + event.point.y});
            e.raw_x = event.point.x;
            e.raw_y = event.point.y;
            break;
          case HardwareEvent::Kind::MouseAbsolute: {
            e.wparam = kWmMouseMove;
            e.mouse.pt = s.clamp_cursor(absolute_point(s, event.point.x, event.point.y, false));
            e.raw_flags = kMouseMoveAbsolute;
            e.raw_x = event.point.x;
            e.raw_y = event.point.y;
            break;
          }
          case HardwareEvent::Kind::ButtonDown:
          case HardwareEvent::Kind::ButtonUp:
            e.wparam = button_message(event.button, event.kind == HardwareEvent::Kind::ButtonDown);
            // Button 3 is the first X button and 4 the second, placed in the high word as
            // apply_event expects.
            if (event.button >= 3) e.mouse.mouse_data = (event.button == 4 ? kXButton2 : kXButton1) << 16;
            break;
          case HardwareEvent::Kind::Wheel:
            e.wparam = kWmMouseWheel;
            // Made unsigned before the shift, so that a backward turn keeps its bit pattern: -120
            // becomes 0xFF880000.
            e.mouse.mouse_data = static_cast<std::uint32_t>(event.wheel) << 16;
            break;
          default:
            e.wparam = kWmMouseHWheel;
            e.mouse.mouse_data = static_cast<std::uint32_t>(event.wheel) << 16;
            break;
        }
        break;
      }
    }
    hooks = s.low_level_hooks(e.type);
  }
  // A swallowed event leaves the keys, the cursor and the last input time untouched.
  if (run_hooks(*hooks, e)) return;
  MutexLock lock(s.mutex);
  // The clock is read again, since the hooks may have taken a while.
  apply_event(s, e, s.clock->now());
}

std::vector<Machine::SystemKeyEvent> Machine::system_key_events() const {
  MutexLock lock(state_->mutex);
  return {state_->system_keys.begin(), state_->system_keys.end()};
}

void Machine::clear_system_key_events() {
  MutexLock lock(state_->mutex);
  state_->system_keys.clear();
}

// Copies the records while the lock is held, so the result does not change with later input.
// sent_input_batches also gives the times.
std::vector<std::vector<InputRecord>> Machine::sent_input() const {
  MutexLock lock(state_->mutex);
  std::vector<std::vector<InputRecord>> batches;
  batches.reserve(state_->sent_input.size());
  for (const auto& batch : state_->sent_input) batches.push_back(batch.records);
  return batches;
}

std::vector<Machine::SentInputBatch> Machine::sent_input_batches() const {
  MutexLock lock(state_->mutex);
  return {state_->sent_input.begin(), state_->sent_input.end()};
}

void Machine::clear_sent_input() {
  MutexLock lock(state_->mutex);
  state_->sent_input.clear();
}

std::uint64_t Machine::sent_input_records() const {
  MutexLock lock(state_->mutex);
  return state_->sent_input_records;
}

namespace detail {

// Returns the cached list until hooks_version moves on; the caller must hold the mutex. A change
// builds a new vector instead of editing the old one, because another thread may be walking that
// one without the lock. The result may be empty but is not null, which hardware_input relies on.
std::shared_ptr<const std::vector<HookProc>> MachineState::low_level_hooks(int type) const {
  HookList& list = type == kWhKeyboardLl ? keyboard_hook_list : mouse_hook_list;
  if (list.version != hooks_version || !list.procs) {
    auto procs = std::make_shared<std::vector<HookProc>>();
    // Walks the hook table backwards, so the last entry's procedure is called first.
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
      if (it->second.type == type) procs->push_back(it->second.proc);
    }
    list.procs = std::move(procs);
    list.version = hooks_version;
  }
  return list.procs;
}

}  // namespace detail

}  // namespace pexolan::win
