// Base64 (RFC 4648, standard and URL-safe alphabets) and lower-case hex.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan {

enum class Base64Alphabet { Standard, UrlSafe };
enum class Base64Padding {
  Canonical,  // encoder writes "=", decoder requires canonical padding
  None,       // encoder writes none, decoder refuses any "="
};

std::string base64_encode(std::span<const std::uint8_t> bytes,
                          Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Canonical);
std::string base64_encode(std::string_view bytes,
                          Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Canonical);
// Appends the encoded form to `out`. Encoding a text piece by piece gives the whole
// text's encoding when every piece but the last is a multiple of 3 bytes long.
void base64_append(std::span<const std::uint8_t> bytes, std::string& out,
                   Base64Alphabet alphabet = Base64Alphabet::Standard,
                   Base64Padding padding = Base64Padding::Canonical);

// Strict decoding: no white space, non-zero trailing bits refused. Errors are the
// decoder's texts: "Invalid symbol {byte}, offset {index}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {index}.", "Invalid padding".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                Base64Alphabet alphabet = Base64Alphabet::Standard,
                                                Base64Padding padding = Base64Padding::Canonical);

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);
// Accepts either case; an odd length or a non-hex character fails.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);
bool is_hex_text(std::string_view text, std::size_t length);

}  // namespace pexolan
