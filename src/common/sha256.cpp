/*
 * Hashes a byte span in one EVP_Digest call and turns the digest into text with hex_lower; the
 * string_view overload only reinterprets its bytes, without a copy, and goes through the span
 * version.
 */
#include "common/sha256.h"

#include "common/encoding.h"

#include <openssl/evp.h>

namespace pexolan {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  const auto digest = sha256(bytes);
  return hex_lower(std::span<const std::uint8_t>(digest));
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace pexolan
