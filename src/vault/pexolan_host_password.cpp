// The unattended password: a salted PBKDF2-HMAC-SHA256 hash in the vault.
#include "common/encoding.h"
#include "common/panic.h"
#include "common/token.h"
#include "vault/pexolan_host.h"
#include "vault/pexolan_host_detail.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace pexolan::vault {

namespace fs = std::filesystem;

namespace {

// In bytes before encoding; the vault stores the salt as base64 text, 24 characters for these 16
// bytes.
constexpr std::size_t kSaltSize = 16;
// Both limits count bytes and are inclusive. Two letters of two bytes each already reach the
// minimum of 4.
constexpr std::size_t kMinPasswordBytes = 4;
constexpr std::size_t kMaxPasswordBytes = 128;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The same password and salt give the same key, which is what verification relies on. The
// iteration count is part of the result: if it changes, hashes already stored no longer match.
std::array<std::uint8_t, 32> derive_password_key(std::span<const std::uint8_t> password,
                                                 std::span<const std::uint8_t> salt) {
  // An empty span may hold a null pointer. This byte supplies a valid address instead, and the
  // length passed with it is 0, so the byte does not enter the key.
  static constexpr unsigned char kEmpty[1] = {0};
  std::array<std::uint8_t, 32> key{};
  const char* pass = password.empty() ? reinterpret_cast<const char*>(kEmpty)
                                      : reinterpret_cast<const char*>(password.data());
  const unsigned char* salt_bytes = salt.empty() ? kEmpty : salt.data();
  // Cannot fail for these parameters; OpenSSL reports only allocation failures here.
  if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), salt_bytes, static_cast<int>(salt.size()),
                        static_cast<int>(kPasswordIterations), EVP_sha256(), static_cast<int>(key.size()),
                        key.data()) != 1) {
    panic("PBKDF2 key derivation failed");
  }
  return key;
}

namespace detail {

// Set, with the vault lock held: the saved vault.
Result<DeviceVault> set_password_locked(const fs::path& path, std::string_view password,
                                        const FileFaultHook& faults) {
  auto vault = load_or_create_device_vault(path, faults);
  if (!vault) return vault.error();
  // An empty password means removal: salt and hash go together, and the vault is saved below as
  // usual.
  if (password.empty()) {
    vault->password_salt.reset();
    vault->password_hash.reset();
  } else {
    if (password.size() < kMinPasswordBytes || password.size() > kMaxPasswordBytes) {
      // Returns before the save, so a refused password leaves the stored one in force.
      return fail(kPasswordLengthMessage);
    }
    // A new salt is drawn at each set, so setting the same password twice gives different hashes.
    std::array<std::uint8_t, kSaltSize> salt{};
    if (auto r = fill_random(salt); !r) return r.error();
    std::array<std::uint8_t, 32> key = derive_password_key(as_bytes(password), salt);
    vault->password_salt = base64_encode(salt);
    vault->password_hash = base64_encode(key);
    OPENSSL_cleanse(key.data(), key.size());
  }
  if (auto r = save_device_vault(path, *vault, faults); !r) return r.error();
  return std::move(*vault);
}

Result<bool> verify_password_locked(const fs::path& path, std::string_view candidate,
                                    const FileFaultHook& faults) {
  auto vault = load_or_create_device_vault(path, faults);
  if (!vault) return vault.error();
  // With access off or no password stored the answer is false, before any decoding or key
  // derivation.
  if (!vault->unattended_enabled || !vault->password_salt || !vault->password_hash) return false;
  auto salt = base64_decode(*vault->password_salt);
  if (!salt) return salt.error();
  auto stored = base64_decode(*vault->password_hash);
  if (!stored) return stored.error();
  std::array<std::uint8_t, 32> key = derive_password_key(as_bytes(candidate), *salt);
  // The size is tested first, so a stored hash that is not 32 bytes long gives false rather than
  // an error.
  const bool same = stored->size() == key.size() && constant_time_equal(*stored, key);
  OPENSSL_cleanse(key.data(), key.size());
  return same;
}

}  // namespace detail

}  // namespace pexolan::vault
