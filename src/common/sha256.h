// SHA-256 digests of byte strings.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pexolan {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
// The digest as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace pexolan
