// Key codes between the system's keyboard records and an X server with the evdev
// keymap (X key code = Linux input key code + 8): scan codes of set 1, with the E0
// prefix as the extended flag, and the virtual keys the US layout gives them.
#pragma once

#include <cstdint>
#include <optional>

namespace pexolan::win {

// The X key code of a scan code; none for a scan code that has no key.
std::optional<std::uint8_t> x_keycode_for_scan(std::uint16_t scan, bool extended);

// The scan code (and whether it carries the E0 prefix) of an X key code; none for a
// key code that no scan code names.
struct ScanCode {
  std::uint16_t scan = 0;
  bool extended = false;
  bool operator==(const ScanCode&) const = default;
};
std::optional<ScanCode> scan_for_x_keycode(std::uint8_t keycode);

// Whether a virtual key is one of the keys whose scan code carries the E0 prefix
// (arrows, the navigation block, right Control and Alt, the Windows keys, ...).
bool extended_virtual_key(std::uint16_t vk);

// The virtual key of a scan code on the US layout; 0 when none.
std::uint16_t virtual_key_for_scan(ScanCode code);

// The X key symbol of a Unicode code point: Latin-1 characters are their own
// symbol, others 0x01000000 + the code point; none for controls and surrogates.
std::optional<std::uint32_t> keysym_for_code_point(char32_t c);

// The Unicode character an X key symbol types: the Latin-1 symbols, the Euro sign
// and the symbols of the Unicode range; none for the others (functions, modifiers,
// dead keys, the legacy symbols of other scripts).
std::optional<char32_t> code_point_for_keysym(std::uint32_t keysym);

}  // namespace pexolan::win
