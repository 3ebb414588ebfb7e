#include "platform/win/desktop/x_keys.h"

#include "platform/win/desktop/input.h"

#include <array>
#include <utility>

namespace pexolan::win {

namespace {

// Scan codes with the E0 prefix and their X key codes.
constexpr std::array<std::pair<std::uint16_t, std::uint8_t>, 19> kExtended{{
    {0x1C, 104},  // keypad Enter
    {0x1D, 105},  // right Control
    {0x35, 106},  // keypad /
    {0x37, 107},  // Print Screen
    {0x38, 108},  // right Alt
    {0x45, 77},   // Num Lock
    {0x47, 110},  // Home
    {0x48, 111},  // Up
    {0x49, 112},  // Page Up
    {0x4B, 113},  // Left
    {0x4D, 114},  // Right
    {0x4F, 115},  // End
    {0x50, 116},  // Down
    {0x51, 117},  // Page Down
    {0x52, 118},  // Insert
    {0x53, 119},  // Delete
    {0x5B, 133},  // left Windows key
    {0x5C, 134},  // right Windows key
    {0x5D, 135},  // Menu key
}};

// Scan codes without the prefix whose key code is not the scan code + 8.
constexpr std::array<std::pair<std::uint16_t, std::uint8_t>, 9> kPlainOther{{
    {0x54, 107},  // Print Screen as the system's table names it
    {0x70, 101},  // Katakana/Hiragana
    {0x73, 97},   // the Brazilian / key
    {0x76, 202},  // F24
    {0x79, 100},  // Henkan
    {0x7B, 102},  // Muhenkan
    {0x7D, 132},  // Yen
    {0x7E, 129},  // the Brazilian keypad . key
    {0x59, 0},    // (no key)
}};

}  // namespace

std::optional<std::uint8_t> x_keycode_for_scan(std::uint16_t scan, bool extended) {
  if (extended) {
    for (const auto& [s, k] : kExtended)
      if (s == scan) return k;
    return std::nullopt;
  }
  for (const auto& [s, k] : kPlainOther)
    if (s == scan) return k == 0 ? std::nullopt : std::optional<std::uint8_t>(k);
  if (scan >= 0x01 && scan <= 0x58) return static_cast<std::uint8_t>(scan + 8);
  if (scan >= 0x64 && scan <= 0x6E) return static_cast<std::uint8_t>(183 + (scan - 0x64) + 8);  // F13..F23
  return std::nullopt;
}

std::optional<ScanCode> scan_for_x_keycode(std::uint8_t keycode) {
  for (const auto& [s, k] : kExtended)
    if (k == keycode && s != 0x45) return ScanCode{s, true};
  for (std::uint16_t scan = 1; scan < 0x80; ++scan) {
    if (x_keycode_for_scan(scan, false) == keycode) return ScanCode{scan, false};
  }
  return std::nullopt;
}

bool extended_virtual_key(std::uint16_t vk) {
  switch (vk) {
    case 0x21: case 0x22: case 0x23: case 0x24:  // Page Up, Page Down, End, Home
    case 0x25: case 0x26: case 0x27: case 0x28:  // arrows
    case 0x2C: case 0x2D: case 0x2E:             // Print Screen, Insert, Delete
    case 0x5B: case 0x5C: case 0x5D:             // Windows keys, Menu key
    case 0x6F:                                   // keypad /
    case 0x90:                                   // Num Lock
    case 0xA3: case 0xA5:                        // right Control, right Alt
      return true;
    default:
      return false;
  }
}

std::uint16_t virtual_key_for_scan(ScanCode code) {
  for (std::uint16_t vk = 1; vk < 0xFF; ++vk) {
    if (map_virtual_key(vk, kMapVkToVsc) == code.scan && extended_virtual_key(vk) == code.extended) return vk;
  }
  return 0;
}

std::optional<std::uint32_t> keysym_for_code_point(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
  if (c <= 0xFF) return static_cast<std::uint32_t>(c);
  return 0x01000000u + static_cast<std::uint32_t>(c);
}

std::optional<char32_t> code_point_for_keysym(std::uint32_t keysym) {
  constexpr std::uint32_t kEuroSign = 0x20AC;
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return static_cast<char32_t>(keysym);
  if (keysym == kEuroSign) return U'\u20AC';
  if (keysym >= 0x01000100 && keysym <= 0x0110FFFF) {
    const char32_t c = keysym - 0x01000000u;
    if (c >= 0xD800 && c <= 0xDFFF) return std::nullopt;
    return c;
  }
  return std::nullopt;
}

}  // namespace pexolan::win
