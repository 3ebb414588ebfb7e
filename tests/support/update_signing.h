// Update packages signed as the publisher signs them (scripts/sign-update), with
// Ed25519 keys that openssl makes for the test in a folder of its own.
#pragma once

#include "platform/win/system/trust.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace pexolan::testing {

class UpdateSigner {
 public:
  // Keys are made in `folder` on first use, one per name.
  explicit UpdateSigner(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The raw public key of the named key.
  win::UpdatePublicKey key(const std::string& name = "good");
  // Signs `payload` into `out` with the named key; the package's bytes.
  std::string sign(const std::filesystem::path& payload, const std::string& kind, const std::string& version,
                   const std::filesystem::path& out, const std::string& platform = "linux-x86_64",
                   const std::string& key_name = "good");

 private:
  std::filesystem::path pem(const std::string& name);
  std::filesystem::path folder_;
  std::map<std::string, win::UpdatePublicKey> keys_;
};

// The package with the footer's statement length set to `length`.
std::string with_footer_length(std::string package, std::uint32_t length);
// The package with one bit of the byte at `at` turned over.
std::string flipped(std::string package, std::size_t at);

}  // namespace pexolan::testing
