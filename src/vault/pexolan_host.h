// The device vault: this installation's identity, key pair, host settings,
// unattended-password hash and trust lists, in one file protected for the current
// user ("device.vault" in the data directory), and the four commands that are the
// web UI's only road to it, plus the two commands of the password exchange, through
// which a viewer proves it knows the unattended password without sending it.
//
// Nothing is cached: every operation loads the file afresh under the process-wide
// vault lock, changes what it changes, saves and answers.
//
// Commands (asynchronous tasks; file work on the blocking pool; no window guard, any
// window may call them; a missing or ill-typed argument is refused by the dispatcher
// with "invalid args `<key>` for command `<name>`: <reader text>"):
//
//   command                     | JSON arguments                       | result
//   ----------------------------+--------------------------------------+------------------
//   load_device_vault           | none                                 | DeviceVaultView
//   update_device_vault         | patch: VaultUpdatePayload (required; | DeviceVaultView
//                               |   decode_vault_update_payload)       |
//   set_unattended_password     | password: string (required)          | DeviceVaultView
//   verify_unattended_password  | password: string (required)          | true / false
//   start_password_exchange     | context, proverId, verifierId, share | {exchangeId, share,
//                               |   (strings, required)                |  confirm} / false
//   finish_password_exchange    | exchangeId, confirm (strings,        | true / false
//                               |   required)                          |
#pragma once

#include "common/json.h"
#include "common/json_record.h"
#include "common/result.h"
#include "common/runtime.h"
#include "platform/win/machine/clock.h"
#include "vault/pexolan_host_records.h"
#include "vault/pexolan_host_spake2plus.h"
#include "vault/vault_files.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::vault {

inline constexpr const char* kDeviceVaultFileName = "device.vault";
inline constexpr const char* kDefaultAlias = "Este Computador";
inline constexpr const char* kVaultLockPoisoned = "Vault lock poisoned";
inline constexpr const char* kPasswordLengthMessage = "A senha deve ter entre 4 e 128 caracteres.";
inline constexpr std::size_t kMaxTrustedControllers = 100;
inline constexpr std::size_t kMaxRecentPeers = 200;
inline constexpr std::uint32_t kPasswordIterations = 60000;

// The vault record; fields in the order of the file's keys and of the array form.
struct DeviceVault {
  std::string device_id;  // "deviceId": nine ASCII digits
  std::string alias;
  std::optional<std::string> public_key_spki;   // "publicKeySpki"
  std::optional<std::string> private_key_pkcs8;  // "privateKeyPkcs8"
  bool unattended_enabled = true;                // "unattendedEnabled"
  bool always_allow_trusted = true;              // "alwaysAllowTrusted"
  bool auto_trust_on_password = true;            // "autoTrustOnPassword"
  bool require_password_for_trusted = false;     // "requirePasswordForTrusted"
  bool minimize_to_tray = true;                  // "minimizeToTray"
  bool lan_discoverable = true;                  // "lanDiscoverable"
  std::optional<std::string> password_salt;      // "passwordSalt": base64 of 16 bytes
  std::optional<std::string> password_hash;      // "passwordHash": base64 of 32 bytes
  std::vector<TrustedControllerRecord> trusted_controllers;
  std::vector<RecentPeerRecord> recent_peers;
  bool operator==(const DeviceVault&) const = default;
};

// ---- Process-wide state ---------------------------------------------------------------

// Closing the main window hides it to the tray while this is true. True at start;
// every vault load sets it from the stored setting, a fresh vault sets it true, and an
// update carrying minimizeToTray sets it at once. Relaxed ordering suffices.
std::atomic<bool>& minimize_to_tray_flag();

// ---- The file --------------------------------------------------------------------------

// The vault as compact JSON: all fourteen keys in order, absent optionals as null.
Result<std::string> serialize_device_vault(const DeviceVault& vault);
// Reads the vault's JSON text (object or 14-element array form); errors carry their
// document position.
Result<DeviceVault> parse_device_vault(std::string_view text);
// Exactly nine ASCII digits.
bool is_valid_device_id(std::string_view id);

// Loads the vault at `path`, or creates and saves a fresh one when the file is missing
// or damaged (a damaged file is first moved to "device.vault.corrupt"). A file that
// exists but cannot be read, or protection that is unavailable, is an error and
// leaves everything as it is. The caller holds the vault lock.
Result<DeviceVault> load_or_create_device_vault(const std::filesystem::path& path,
                                                const FileFaultHook& faults = {});
// Replaces the file with `vault` through "device.vault.tmp". The caller holds the lock.
Result<void> save_device_vault(const std::filesystem::path& path, const DeviceVault& vault,
                               const FileFaultHook& faults = {});

// ---- Unattended password --------------------------------------------------------------

// PBKDF2-HMAC-SHA256, 60,000 iterations, 32 bytes.
std::array<std::uint8_t, 32> derive_password_key(std::span<const std::uint8_t> password,
                                                 std::span<const std::uint8_t> salt);

// ---- Patch and view --------------------------------------------------------------------

// The patch of update_device_vault; every field optional, null meaning no change.
struct VaultUpdatePayload {
  std::optional<std::string> alias;
  std::optional<std::string> public_key_spki;
  std::optional<std::string> private_key_pkcs8;
  std::optional<bool> unattended_enabled;
  std::optional<bool> always_allow_trusted;
  std::optional<bool> auto_trust_on_password;
  std::optional<bool> require_password_for_trusted;
  std::optional<bool> minimize_to_tray;
  std::optional<bool> lan_discoverable;
  std::optional<std::vector<TrustedControllerRecord>> trusted_controllers;
  std::optional<std::vector<RecentPeerRecord>> recent_peers;
};

// The `patch` argument: an object, or an array of exactly eleven values. The error is
// the reader's text that the dispatcher puts after "invalid args `patch` ...".
Result<VaultUpdatePayload> decode_vault_update_payload(const JsonNode& patch);
Result<VaultUpdatePayload> decode_vault_update_payload(const Json& patch);

// Applies the patch field by field; sets minimize_to_tray_flag when the patch carries
// minimizeToTray. Cannot fail.
void apply_vault_patch(DeviceVault& vault, const VaultUpdatePayload& patch);
// The alias rule of the patch: trimmed of Unicode white space, cut to 64 scalar
// values; nullopt when nothing remains (the alias is then left as it is).
std::optional<std::string> normalize_alias(std::string_view alias);

// DeviceVaultView: the vault without the hash, plus hasPassword and the salt the viewer
// needs for the password exchange ("passwordSalt", null without a password); 14 keys.
OrderedJson build_vault_view(const DeviceVault& vault);

// ---- Command bodies (blocking; each takes the vault lock) ----------------------------

Result<OrderedJson> load_device_vault_blocking(const std::filesystem::path& vault_path,
                                               const FileFaultHook& faults = {});
Result<OrderedJson> update_device_vault_blocking(const std::filesystem::path& vault_path,
                                                 const VaultUpdatePayload& patch,
                                                 const FileFaultHook& faults = {});
// Empty clears the password; 4 to 128 UTF-8 bytes set it; other lengths fail.
Result<OrderedJson> set_unattended_password_blocking(const std::filesystem::path& vault_path,
                                                     std::string_view password,
                                                     const FileFaultHook& faults = {});
Result<bool> verify_unattended_password_blocking(const std::filesystem::path& vault_path,
                                                 std::string_view candidate,
                                                 const FileFaultHook& faults = {});

// ---- Password exchange ----------------------------------------------------------------
//
// SPAKE2+ with this host as the verifier (vault/pexolan_host_spake2plus.h). Start
// answers the viewer's share X with Y and confirmV and keeps the expected confirmP;
// finish compares the viewer's confirmP with it. An exchange is forgotten at its first
// finish, whatever the answer, or 30 s after its start; at most 16 are open at once and
// a start beyond that is refused (dropping the oldest instead would let a flood of
// starts cancel a real viewer's exchange, and would make nothing safer).

inline constexpr std::size_t kMaxOpenPasswordExchanges = 16;
inline constexpr std::chrono::seconds kPasswordExchangeLifetime{30};
inline constexpr std::size_t kMaxExchangeContextBytes = 16 * 1024;
inline constexpr std::size_t kMaxExchangeIdentityBytes = 256;
inline constexpr const char* kTooManyPasswordExchanges =
    "Too many password exchanges are open; try again in a few seconds";

// The open exchanges: a process-wide state, registered at start-up.
class PasswordExchanges {
 public:
  explicit PasswordExchanges(std::shared_ptr<const win::MonotonicClock> clock = std::make_shared<win::SystemClock>());

  // Keeps `expected_confirm` under a new random id and answers the id; fails with
  // kTooManyPasswordExchanges when 16 unexpired exchanges are open.
  Result<std::string> open(const spake2plus::Key& expected_confirm);
  // Forgets the exchange and answers whether `confirm` is its expected confirmation
  // (constant-time); false for an unknown, finished or expired id.
  bool finish(std::string_view exchange_id, std::span<const std::uint8_t> confirm);
  // Unexpired exchanges (for tests).
  std::size_t open_count();

 private:
  struct Entry {
    win::MonotonicClock::time_point started;
    spake2plus::Key expected_confirm;
  };
  void forget_expired_locked(win::MonotonicClock::time_point now);

  std::shared_ptr<const win::MonotonicClock> clock_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> open_;  // guarded by mutex_
};

struct PasswordExchangeStart {
  std::string context;      // UTF-8, at most 16 KiB
  std::string prover_id;    // the viewer's device id
  std::string verifier_id;  // this host's device id
  std::string share;        // base64 of X
};

// Start: malformed arguments fail with a clear text; unattended access off, no
// password, or a stored key of the wrong size answers false (as verification does);
// the vault's own failures answer their texts.
Result<OrderedJson> start_password_exchange_blocking(const std::filesystem::path& vault_path,
                                                     PasswordExchanges& exchanges,
                                                     const PasswordExchangeStart& request,
                                                     const FileFaultHook& faults = {});
// Finish: true or false; a confirmation that is not base64 of 32 bytes fails (the
// exchange is forgotten all the same).
Result<bool> finish_password_exchange_blocking(PasswordExchanges& exchanges, std::string_view exchange_id,
                                               std::string_view confirm);

// ---- Commands ----------------------------------------------------------------------------

// The vault path in the data directory (created); the data directory's error text.
Result<std::filesystem::path> device_vault_path(const VaultEnv& env);

asio::awaitable<Result<OrderedJson>> load_device_vault(Runtime& runtime, VaultEnv env);
asio::awaitable<Result<OrderedJson>> update_device_vault(Runtime& runtime, VaultUpdatePayload patch,
                                                         VaultEnv env);
asio::awaitable<Result<OrderedJson>> set_unattended_password(Runtime& runtime, std::string password,
                                                             VaultEnv env);
asio::awaitable<Result<Json>> verify_unattended_password(Runtime& runtime, std::string password,
                                                         VaultEnv env);
// `exchanges` must outlive the task.
asio::awaitable<Result<OrderedJson>> start_password_exchange(Runtime& runtime, PasswordExchanges& exchanges,
                                                             PasswordExchangeStart request, VaultEnv env);
asio::awaitable<Result<Json>> finish_password_exchange(Runtime& runtime, PasswordExchanges& exchanges,
                                                       std::string exchange_id, std::string confirm);

}  // namespace pexolan::vault
