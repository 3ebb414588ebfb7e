// Random bytes from the kernel and the 64-hex-character local secrets made of them.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <span>
#include <string>

namespace pexolan {

// Fills `out` from getrandom(2); no weaker fallback.
Result<void> fill_random(std::span<std::uint8_t> out);

// 32 random bytes as 64 lower-case hex characters.
Result<std::string> random_token_hex();

// Compares two secrets in time independent of where they differ.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace pexolan
