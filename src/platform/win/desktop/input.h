// Synthetic input (SendInput), the low-level hook events that input raises, and the
// keyboard's virtual-key to scan-code table.
//
// An input record is the 40-byte INPUT structure of 64-bit Windows, kept as its
// bytes, so that it can cross a process boundary unchanged:
//   0  type (u32: 0 mouse, 1 keyboard), 4 gap
//   8  mouse: dx i32, dy i32, mouseData u32, dwFlags u32, time u32, gap 4, dwExtraInfo u64
//   8  keyboard: wVk u16, wScan u16, dwFlags u32, time u32, gap 4, dwExtraInfo u64, 8 unused
//
// The machine applies accepted records as the system would (the cursor moves, keys
// go down and up, the last-input tick advances), passes each one through the
// low-level hooks with the injected flag set, and keeps the batches for tests to read.
// Hardware events (Machine::hardware_*) take the same road without the injected flag.
#pragma once

#include "platform/win/machine/machine.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace pexolan::win {

inline constexpr std::size_t kInputRecordSize = 40;
using InputRecord = std::array<std::uint8_t, kInputRecordSize>;

inline constexpr std::uint32_t kInputMouse = 0;
inline constexpr std::uint32_t kInputKeyboard = 1;

inline constexpr std::uint32_t kMouseEventMove = 0x0001;
inline constexpr std::uint32_t kMouseEventLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseEventLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseEventRightDown = 0x0008;
inline constexpr std::uint32_t kMouseEventRightUp = 0x0010;
inline constexpr std::uint32_t kMouseEventMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseEventMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseEventXDown = 0x0080;
inline constexpr std::uint32_t kMouseEventXUp = 0x0100;
inline constexpr std::uint32_t kMouseEventWheel = 0x0800;
inline constexpr std::uint32_t kMouseEventHWheel = 0x1000;
inline constexpr std::uint32_t kMouseEventVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseEventAbsolute = 0x8000;
inline constexpr std::uint32_t kXButton1 = 1;
inline constexpr std::uint32_t kXButton2 = 2;

inline constexpr std::uint32_t kKeyEventExtendedKey = 0x0001;
inline constexpr std::uint32_t kKeyEventKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyEventUnicode = 0x0004;
inline constexpr std::uint32_t kKeyEventScanCode = 0x0008;

// The fields of a record, decoded (the ones of the other type stay 0).
struct InputFields {
  std::uint32_t type = kInputMouse;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t mouse_data = 0;
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;
  bool operator==(const InputFields&) const = default;
};

InputRecord mouse_input(std::int32_t dx, std::int32_t dy, std::uint32_t mouse_data, std::uint32_t flags,
                        std::uint64_t extra_info);
InputRecord keyboard_input(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags, std::uint64_t extra_info);
InputFields decode_input(const InputRecord& record);
// Where absolute coordinates 0..65535 of a mouse record point in `area` (the primary
// monitor, or the virtual screen with MOUSEEVENTF_VIRTUALDESK).
Point absolute_input_point(const Rect& area, std::int32_t x, std::int32_t y);
InputRecord encode_input(const InputFields& fields);

// SendInput: the number of records inserted, all or 0. 0 with ERROR_INVALID_PARAMETER
// for a record size other than 40 or an unknown type, with ERROR_ACCESS_DENIED while
// the foreground window belongs to a process of higher integrity than this one
// (the system protects it from lower-integrity input), or with an injected fault.
struct SendInputResult {
  std::uint32_t inserted = 0;
  std::uint32_t error = 0;  // the last error when nothing was inserted
};
SendInputResult send_input(Machine& machine, std::span<const InputRecord> records, int record_size);

inline constexpr std::uint32_t kMapVkToVsc = 0;
// MapVirtualKeyW with MAPVK_VK_TO_VSC on a US layout (scan code set 1): 0 for a key
// without a scan code or another map type.
std::uint32_t map_virtual_key(std::uint32_t code, std::uint32_t map_type);

// ---- Low-level hook events ----

inline constexpr std::uint64_t kWmKeyDown = 0x0100;
inline constexpr std::uint64_t kWmKeyUp = 0x0101;
inline constexpr std::uint64_t kWmSysKeyDown = 0x0104;
inline constexpr std::uint64_t kWmSysKeyUp = 0x0105;
inline constexpr std::uint64_t kWmMouseMove = 0x0200;
inline constexpr std::uint64_t kWmLButtonDown = 0x0201;
inline constexpr std::uint64_t kWmLButtonUp = 0x0202;
inline constexpr std::uint64_t kWmRButtonDown = 0x0204;
inline constexpr std::uint64_t kWmRButtonUp = 0x0205;
inline constexpr std::uint64_t kWmMButtonDown = 0x0207;
inline constexpr std::uint64_t kWmMButtonUp = 0x0208;
inline constexpr std::uint64_t kWmMouseWheel = 0x020A;
inline constexpr std::uint64_t kWmXButtonDown = 0x020B;
inline constexpr std::uint64_t kWmXButtonUp = 0x020C;
inline constexpr std::uint64_t kWmMouseHWheel = 0x020E;

inline constexpr std::uint32_t kLlkhfExtended = 0x01;
inline constexpr std::uint32_t kLlkhfLowerIlInjected = 0x02;
inline constexpr std::uint32_t kLlkhfInjected = 0x10;
inline constexpr std::uint32_t kLlkhfAltDown = 0x20;
inline constexpr std::uint32_t kLlkhfUp = 0x80;
inline constexpr std::uint32_t kLlmhfInjected = 0x01;
inline constexpr std::uint32_t kLlmhfLowerIlInjected = 0x02;

inline constexpr int kHcAction = 0;

// What a keyboard hook's lparam points at.
struct KbdLlHookStruct {
  std::uint32_t vk_code = 0;
  std::uint32_t scan_code = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;
};

// What a mouse hook's lparam points at.
struct MsLlHookStruct {
  Point pt;
  std::uint32_t mouse_data = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;
};

inline const KbdLlHookStruct& keyboard_hook_data(std::int64_t lparam) {
  return *reinterpret_cast<const KbdLlHookStruct*>(static_cast<std::intptr_t>(lparam));
}
inline const MsLlHookStruct& mouse_hook_data(std::int64_t lparam) {
  return *reinterpret_cast<const MsLlHookStruct*>(static_cast<std::intptr_t>(lparam));
}

// CallNextHookEx: every low-level hook of the machine sees each event (the machine
// calls them in turn), so passing on gives 0; a hook that returns non-zero itself
// swallows the event.
std::int64_t call_next_hook_ex(Machine& machine, int code, std::uint64_t wparam, std::int64_t lparam);

// A hardware event as the machine's user makes it (Machine::hardware_input).
//
// Mouse motion comes in three forms: MouseMove puts the cursor at `point`;
// MouseDelta is a relative device's report, `point` holding the motion (dx, dy);
// MouseAbsolute is an absolute device's report (a tablet), `point` holding
// coordinates 0..65535 over the primary monitor. Each raises the low-level mouse hook
// at the cursor's new place and, unless a hook swallows it, moves the cursor and
// reaches the raw-input sink (raw_input.h) as the device reported it (MouseMove as
// the relative motion it made).
struct HardwareEvent {
  enum class Kind : std::uint8_t { KeyDown, KeyUp, MouseMove, ButtonDown, ButtonUp, Wheel, HWheel, MouseDelta,
                                   MouseAbsolute };
  Kind kind = Kind::KeyDown;
  std::uint8_t vk = 0;       // keys
  Point point;               // mouse motion, as above; other mouse events: ignored
  std::uint8_t button = 0;   // 0 left, 1 right, 2 middle, 3 x1, 4 x2
  std::int32_t wheel = 0;    // wheels: the amount
  // Flags and extra info the hook sees: another program's injected input carries the
  // injected flags; the defaults are the user's own input.
  std::uint32_t hook_flags = 0;
  std::uint64_t extra_info = 0;
};

}  // namespace pexolan::win
