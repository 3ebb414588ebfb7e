// Data protection bound to the current user, in the shape of CryptProtectData /
// CryptUnprotectData called with user scope and no prompt.
//
// Blobs are sealed with AES-256-GCM under a random key that belongs to the user: a
// 0600 file "pexolan/dpapi-user.key" in the user's local application data folder
// (LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share), created on first use.
// The key lives outside the application's data directory, so a copied data folder
// (the portable layout keeps it beside the executable) cannot be opened elsewhere.
//
// Blob layout: "PXDP", version byte 1, 12-byte nonce, ciphertext, 16-byte tag; the
// first five bytes are authenticated as associated data.
//
// Error texts read "<system message> (0xHHHHHHHH)": an HRESULT in eight upper-case
// hexadecimal digits, or the HRESULT alone when there is no message.
#pragma once

#include "common/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::win {

// HRESULTs the stand-in reports.
inline constexpr std::uint32_t kHresultInvalidData = 0x8007000D;   // ERROR_INVALID_DATA
inline constexpr std::uint32_t kHresultBadKeyState = 0x8009000B;   // NTE_BAD_KEY_STATE
inline constexpr std::uint32_t kHresultPathNotFound = 0x80070003;  // ERROR_PATH_NOT_FOUND
inline constexpr std::uint32_t kHresultAccessDenied = 0x80070005;  // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t kHresultFail = 0x80004005;          // E_FAIL

// "<message> (0xHHHHHHHH)", or "0xHHHHHHHH" for an empty message.
std::string dpapi_error_text(std::string_view message, std::uint32_t hresult);

// The user's key file: <local application data>/pexolan/dpapi-user.key; empty when
// no such folder can be named.
std::optional<std::filesystem::path> user_key_path();

// The user's protection key, loaded (or created) once per use.
//
// Failing to open the key means protection is unavailable, which is not the same as
// a blob that does not open: callers keep their files when open() fails, and treat
// only unprotect() failures as unreadable data.
class UserDataProtector {
 public:
  static constexpr std::size_t kKeySize = 32;

  // The current user's key at user_key_path().
  static Result<UserDataProtector> open();
  // The key in `key_file`: read when present, else created (race-safe: written to a
  // private temporary file and published with link(2), so concurrent first uses
  // end up with one key). The file must be a regular file of exactly kKeySize bytes,
  // owned by the calling user and closed to group and others.
  static Result<UserDataProtector> open(const std::filesystem::path& key_file);

  UserDataProtector(UserDataProtector&& other) noexcept;
  UserDataProtector& operator=(UserDataProtector&& other) noexcept;
  UserDataProtector(const UserDataProtector&) = delete;
  UserDataProtector& operator=(const UserDataProtector&) = delete;
  ~UserDataProtector();

  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) const;
  // Fails for a blob of another key (another user), a damaged or truncated blob and
  // an unknown layout version.
  Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob) const;

 private:
  UserDataProtector() = default;
  std::array<std::uint8_t, kKeySize> key_{};
};

// One-call forms with the current user's key.
Result<std::vector<std::uint8_t>> crypt_protect_data(std::span<const std::uint8_t> plain);
Result<std::vector<std::uint8_t>> crypt_unprotect_data(std::span<const std::uint8_t> blob);

}  // namespace pexolan::win
