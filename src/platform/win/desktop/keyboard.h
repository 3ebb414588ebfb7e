// Keyboard state and the time of the last user input.
#pragma once

#include "platform/win/machine/machine.h"

#include <cstdint>

namespace pexolan::win {

inline constexpr int kVkShift = 0x10;
inline constexpr int kVkControl = 0x11;
inline constexpr int kVkMenu = 0x12;
inline constexpr int kVkLShift = 0xA0;
inline constexpr int kVkRShift = 0xA1;
inline constexpr int kVkLControl = 0xA2;
inline constexpr int kVkRControl = 0xA3;
inline constexpr int kVkLMenu = 0xA4;
inline constexpr int kVkRMenu = 0xA5;

// GetAsyncKeyState: the high bit (0x8000) is set while the key is down; 0 for a key
// outside 1..254 and when the call fails.
std::int16_t get_async_key_state(Machine& machine, int virtual_key);
// GetLastInputInfo: the tick count of the last user input.
WinResult<std::uint32_t> get_last_input_info(Machine& machine);

}  // namespace pexolan::win
