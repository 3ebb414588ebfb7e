// A private data directory and user key folder for one vault test.
#pragma once

#include "fixtures.h"
#include "platform/win/system/dpapi.h"
#include "vault/vault_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::vault::testing {

// Gives one test a temporary tree of its own and points LOCALAPPDATA into it for as long as the
// object lives. The path helpers all derive from that one root, with vault data under data and the
// user's key folder beside it. Tests write or read blobs through the protect and unprotect
// helpers, or take a VaultEnv whose data directory is the sandbox's.
class VaultSandbox {
 public:
  VaultSandbox() : env_("LOCALAPPDATA", (tmp_.path() / "user-local").string()) {
    std::filesystem::create_directories(data_dir());
  }

  std::filesystem::path root() const { return tmp_.path(); }
  std::filesystem::path data_dir() const { return tmp_.path() / "data"; }
  std::filesystem::path user_local() const { return tmp_.path() / "user-local"; }
  std::filesystem::path key_file() const { return user_local() / "pexolan" / "dpapi-user.key"; }
  std::filesystem::path vault_path() const { return data_dir() / "device.vault"; }
  std::filesystem::path rooms() const { return data_dir() / "rooms"; }

  VaultEnv vault_env(FileFaultHook faults = {}) const {
    VaultEnv env;
    // The lambda captures a copy of the path, not this, so the returned environment does not refer
    // back to the sandbox object.
    std::filesystem::path dir = data_dir();
    env.data_dir = [dir]() -> Result<std::filesystem::path> { return dir; };
    env.file_faults = std::move(faults);
    return env;
  }

  // The user's protection, as the vault uses it.
  static std::vector<std::uint8_t> protect(std::string_view text) {
    auto blob = win::crypt_protect_data({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    EXPECT_TRUE(blob) << blob.error().text();
    // After a failure the EXPECT has already marked the test, and the caller goes on with an empty
    // blob.
    return blob ? *blob : std::vector<std::uint8_t>{};
  }
  // Protection under a key that is not the user's (another user's blob).
  std::vector<std::uint8_t> protect_foreign(std::string_view text) const {
    auto other = win::UserDataProtector::open(tmp_.path() / "other-user" / "dpapi-user.key");
    EXPECT_TRUE(other) << other.error().text();
    auto blob = other->protect({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return blob ? *blob : std::vector<std::uint8_t>{};
  }
  static std::string unprotect_file(const std::filesystem::path& path) {
    std::string bytes = pexolan::testing::read_file(path);
    auto plain = win::crypt_unprotect_data({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_TRUE(plain) << plain.error().text();
    return plain ? std::string(plain->begin(), plain->end()) : std::string();
  }
  static void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    pexolan::testing::write_file(path, std::string(bytes.begin(), bytes.end()));
  }

 private:
  // Must stay declared before env_, whose initializer calls tmp_.path(). Destruction runs in
  // reverse, so the variable's guard goes before the directory's.
  pexolan::testing::TempDir tmp_;
  pexolan::testing::ScopedEnv env_;
};

}  // namespace pexolan::vault::testing
