#include "platform/win/desktop/input.h"
#include "platform/win/desktop/x_keys.h"

#include "platform/win/desktop/x_desktop_parts.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace pexolan::win::x11desk {

namespace {

// Characters typed through remapped key codes rotate over this many codes, so that
// a program still reading an earlier character's key finds it mapped.
constexpr std::size_t kSpareKeys = 32;
constexpr KeyCode kPauseKeycode = 127;
constexpr int kWheelStep = 120;

}  // namespace

InputReplay::InputReplay(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {
  Display* d = connection_->get();
  int min_code = 8, max_code = 255;
  XDisplayKeycodes(d, &min_code, &max_code);
  min_keycode_ = min_code;
  int per = 0;
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
  if (map == nullptr) return;
  keysyms_per_keycode_ = per;
  // From the top down: the high codes are the ones no keyboard has.
  for (int code = max_code; code >= min_code && spare_.size() < kSpareKeys; --code) {
    bool empty = true;
    for (int i = 0; i < per; ++i) {
      if (map[(code - min_code) * per + i] != NoSymbol) empty = false;
    }
    if (empty) spare_.push_back(static_cast<KeyCode>(code));
  }
  XFree(map);
}

InputReplay::~InputReplay() {
  std::lock_guard lock(mutex_);
  restore_keys();
}

void InputReplay::restore_keys() {
  if (remapped_.empty() || connection_->dead()) return;
  Display* d = connection_->get();
  std::vector<KeySym> none(static_cast<std::size_t>(keysyms_per_keycode_), NoSymbol);
  for (KeyCode code : remapped_) XChangeKeyboardMapping(d, code, keysyms_per_keycode_, none.data(), 1);
  remapped_.clear();
  XFlush(d);
}

void InputReplay::restore_idle_keys(std::chrono::steady_clock::duration idle) {
  std::lock_guard lock(mutex_);
  if (!remapped_.empty() && std::chrono::steady_clock::now() - last_typed_ >= idle) restore_keys();
}

void InputReplay::type_code_point(char32_t c) {
  auto keysym = keysym_for_code_point(c);
  if (!keysym || spare_.empty()) return;
  Display* d = connection_->get();
  const KeyCode code = spare_[next_spare_++ % spare_.size()];
  // Every level of the code gives the character, whatever modifier is held.
  std::vector<KeySym> syms(static_cast<std::size_t>(keysyms_per_keycode_), static_cast<KeySym>(*keysym));
  XChangeKeyboardMapping(d, code, keysyms_per_keycode_, syms.data(), 1);
  remapped_.insert(code);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  last_typed_ = std::chrono::steady_clock::now();
}

void InputReplay::replay(std::span<const InputRecord> records, const Rect& primary, const Rect& virtual_screen) {
  std::lock_guard lock(mutex_);
  if (connection_->dead()) return;
  Display* d = connection_->get();
  for (const auto& record : records) {
    const InputFields f = decode_input(record);
    if (f.type == kInputKeyboard) {
      const bool up = (f.flags & kKeyEventKeyUp) != 0;
      if (f.flags & kKeyEventUnicode) {
        // A character goes in whole on its key-down: press and release of its code.
        if (up) continue;
        const char16_t unit = static_cast<char16_t>(f.scan);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          pending_high_ = unit;
          continue;
        }
        char32_t c = unit;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          if (pending_high_ == 0) continue;
          c = 0x10000 + ((static_cast<char32_t>(pending_high_) - 0xD800) << 10) + (unit - 0xDC00);
        }
        pending_high_ = 0;
        type_code_point(c);
        continue;
      }
      std::optional<std::uint8_t> code;
      if (f.flags & kKeyEventScanCode) {
        code = x_keycode_for_scan(f.scan, (f.flags & kKeyEventExtendedKey) != 0);
      } else if (f.vk == 0x13) {
        code = kPauseKeycode;
      } else {
        const auto scan = static_cast<std::uint16_t>(map_virtual_key(f.vk, kMapVkToVsc));
        if (scan != 0) code = x_keycode_for_scan(scan, (f.flags & kKeyEventExtendedKey) || extended_virtual_key(f.vk));
      }
      if (code) XTestFakeKeyEvent(d, *code, up ? False : True, CurrentTime);
      continue;
    }
    if (f.flags & kMouseEventMove) {
      if (f.flags & kMouseEventAbsolute) {
        const Rect& area = (f.flags & kMouseEventVirtualDesk) || primary.empty() ? virtual_screen : primary;
        const Point p = absolute_input_point(area, f.dx, f.dy);
        XTestFakeMotionEvent(d, -1, p.x, p.y, CurrentTime);
      } else if (f.dx != 0 || f.dy != 0) {
        XTestFakeRelativeMotionEvent(d, f.dx, f.dy, CurrentTime);
      }
    }
    const auto button = [&](unsigned number, bool down) { XTestFakeButtonEvent(d, number, down, CurrentTime); };
    if (f.flags & kMouseEventLeftDown) button(1, true);
    if (f.flags & kMouseEventLeftUp) button(1, false);
    if (f.flags & kMouseEventRightDown) button(3, true);
    if (f.flags & kMouseEventRightUp) button(3, false);
    if (f.flags & kMouseEventMiddleDown) button(2, true);
    if (f.flags & kMouseEventMiddleUp) button(2, false);
    const unsigned x_button = (f.mouse_data & kXButton2) ? 9 : 8;
    if (f.flags & kMouseEventXDown) button(x_button, true);
    if (f.flags & kMouseEventXUp) button(x_button, false);
    const auto wheel = [&](std::int32_t& rest, unsigned positive, unsigned negative) {
      const std::int64_t sum = std::int64_t{rest} + static_cast<std::int32_t>(f.mouse_data);
      // Bounded whatever the amounts: whole steps are clicked, the remainder kept.
      const auto steps = static_cast<std::int32_t>(std::clamp<std::int64_t>(sum / kWheelStep, -64, 64));
      rest = static_cast<std::int32_t>(sum % kWheelStep);
      for (std::int32_t i = 0; i < std::abs(steps); ++i) {
        button(steps > 0 ? positive : negative, true);
        button(steps > 0 ? positive : negative, false);
      }
    };
    if (f.flags & kMouseEventWheel) wheel(wheel_rest_, 4, 5);
    if (f.flags & kMouseEventHWheel) wheel(hwheel_rest_, 7, 6);
  }
  XFlush(d);
}

}  // namespace pexolan::win::x11desk
