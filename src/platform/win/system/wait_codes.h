// The results of the kernel's waits (WaitForSingleObject, WaitForMultipleObjects).
#pragma once

#include <cstdint>

namespace pexolan::win {

inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitTimeout = 0x102;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;

}  // namespace pexolan::win
