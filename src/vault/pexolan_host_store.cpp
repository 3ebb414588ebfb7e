// The device vault file: reading, writing, creation and quarantine.
#include "common/file_replace.h"
#include "common/token.h"
#include "common/utf8.h"
#include "platform/win/system/dpapi.h"
#include "platform/win/system/system_info.h"
#include "vault/pexolan_host.h"
#include "vault/pexolan_host_detail.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <utility>

namespace pexolan::vault {

namespace fs = std::filesystem;

namespace detail {

// Keeps the device vault as one protected file and hands it out as a DeviceVault. Loading reads
// the file, unprotects it, parses the JSON and checks the device id; empty or damaged content is
// moved aside and a fresh vault is created and saved in its place. Saving runs the other way, from
// JSON through protection to a file replacement. Loading and creating also set the process-wide
// minimize-to-tray flag, while saving leaves it alone.
VaultMutex& vault_mutex() {
  static VaultMutex mutex;
  return mutex;
}

// The guard is moved out to the caller, and the lock lasts as long as that guard lives. The load
// and save functions below do not take it themselves.
Result<VaultMutex::Guard> lock_vault() {
  auto guard = vault_mutex().lock();
  if (!guard) return fail(kVaultLockPoisoned);
  return std::move(*guard);
}

}  // namespace detail

namespace {

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Appends to the whole file name and keeps the extension, so "vault.json" with ".tmp" gives
// "vault.json.tmp" in the same folder.
fs::path sibling(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

OrderedJson optional_text_json(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The name has to be valid UTF-8, because the strict dump in serialize_device_vault would
// otherwise fail and no vault could be created. Trimming serves only the test for blank names; the
// name itself is returned untrimmed.
std::string fresh_alias() {
  const std::optional<std::string> name = win::physical_dns_host_name();
  if (!name || !is_valid_utf8(*name) || detail::trim_white_space(*name).empty()) return kDefaultAlias;
  return *name;
}

Result<DeviceVault> create_device_vault(const fs::path& path, const FileFaultHook& faults) {
  std::array<std::uint8_t, 8> random{};
  if (auto r = fill_random(random); !r) return r.error();
  std::uint64_t value = 0;
  // Puts the bytes together with the lowest first, so 01 followed by seven zero bytes gives 1.
  for (std::size_t i = 0; i < random.size(); ++i) value |= std::uint64_t{random[i]} << (8 * i);
  DeviceVault vault;
  // The remainder runs from 0 to 899999999, so the id runs from 100000000 to 999999999: nine
  // digits with no leading zero, as is_valid_device_id expects. A random value of 1 gives
  // "100000001".
  vault.device_id = fmt::format("{}", value % 900'000'000ULL + 100'000'000ULL);
  vault.alias = fresh_alias();
  // A vault that could not be stored is not returned, so the caller never works with an identity
  // that would be gone at the next start. The flag below then also keeps its old value.
  if (auto r = save_device_vault(path, vault, faults); !r) return r.error();
  minimize_to_tray_flag().store(true, std::memory_order_relaxed);
  return vault;
}

// Moves a damaged vault aside; a failure is ignored, the save of the fresh vault then
// replaces the damaged file.
void quarantine(const fs::path& path) { (void)quarantine_file(path); }

}  // namespace

// True until a vault is loaded. Relaxed access is enough because the flag stands alone and no
// other data is published through it.
std::atomic<bool>& minimize_to_tray_flag() {
  static std::atomic<bool> flag{true};
  return flag;
}

// Accepts exactly nine ASCII digits, a leading zero included, although create_device_vault does
// not produce one.
bool is_valid_device_id(std::string_view id) {
  if (id.size() != 9) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> serialize_device_vault(const DeviceVault& vault) {
  OrderedJson out = OrderedJson::object();
  out["deviceId"] = vault.device_id;
  out["alias"] = vault.alias;
  out["publicKeySpki"] = optional_text_json(vault.public_key_spki);
  out["privateKeyPkcs8"] = optional_text_json(vault.private_key_pkcs8);
  out["unattendedEnabled"] = vault.unattended_enabled;
  out["alwaysAllowTrusted"] = vault.always_allow_trusted;
  out["autoTrustOnPassword"] = vault.auto_trust_on_password;
  out["requirePasswordForTrusted"] = vault.require_password_for_trusted;
  out["minimizeToTray"] = vault.minimize_to_tray;
  out["lanDiscoverable"] = vault.lan_discoverable;
  out["passwordSalt"] = optional_text_json(vault.password_salt);
  out["passwordHash"] = optional_text_json(vault.password_hash);
  out["trustedControllers"] = serialize_trusted_controllers(vault.trusted_controllers);
  out["recentPeers"] = serialize_recent_peers(vault.recent_peers);
  try {
    // Writes compact JSON on one line with non-ASCII text left as it is. In strict mode invalid
    // UTF-8 throws instead of being replaced, and the catch turns that into an error, so altered
    // text is not stored.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

Result<DeviceVault> parse_device_vault(std::string_view text) {
  auto document = parse_json_document(text);
  if (!document) return document.error();
  constexpr JsonErrorPosition where = JsonErrorPosition::Append;
  DeviceVault vault;
  // Minimum and maximum are both 14, so the array form needs a value for every field, nulls
  // included. That form is matched by position, so the order of the declarations below is part of
  // the format, and a new field changes both numbers.
  auto r = read_vault_record(*document, "DeviceVault", 14, 14, where, [&](RecordReader& reader) {
    reader.required("deviceId", vault.device_id)
        .required("alias", vault.alias)
        .optional("publicKeySpki", vault.public_key_spki)
        .optional("privateKeyPkcs8", vault.private_key_pkcs8)
        .required("unattendedEnabled", vault.unattended_enabled)
        .required("alwaysAllowTrusted", vault.always_allow_trusted)
        .required("autoTrustOnPassword", vault.auto_trust_on_password)
        .required("requirePasswordForTrusted", vault.require_password_for_trusted)
        .required("minimizeToTray", vault.minimize_to_tray)
        .required("lanDiscoverable", vault.lan_discoverable)
        .optional("passwordSalt", vault.password_salt)
        .optional("passwordHash", vault.password_hash)
        .required_with("trustedControllers",
                       [&](const JsonNode& value) -> Result<void> {
                         // Passing the same position mode on lets errors inside the lists also
                         // carry their line and column.
                         auto list = deserialize_trusted_controllers(value, where);
                         if (!list) return list.error();
                         vault.trusted_controllers = std::move(*list);
                         return ok();
                       })
        .required_with("recentPeers", [&](const JsonNode& value) -> Result<void> {
          auto list = deserialize_recent_peers(value, where);
          if (!list) return list.error();
          vault.recent_peers = std::move(*list);
          return ok();
        });
  });
  if (!r) return r.error();
  return vault;
}

Result<DeviceVault> load_or_create_device_vault(const fs::path& path, const FileFaultHook& faults) {
  // An entry whose attributes cannot be read is reported, not replaced: creating a
  // vault over it would lose the stored identity and trust lists.
  auto state = path_state(path);
  if (!state) return state.error();
  if (*state == PathState::Missing) return create_device_vault(path, faults);

  auto bytes = read_regular_file(path, kMaxDeviceVaultFileBytes);
  // A read error is returned with the file left in place; only content that was read and found
  // unusable is moved aside.
  if (!bytes) return bytes.error();
  if (bytes->empty()) {
    quarantine(path);
    return create_device_vault(path, faults);
  }
  // Protection that is unavailable (no key folder, unreadable key) says nothing about
  // the file: it stays, and the error is returned.
  auto protector = win::UserDataProtector::open();
  if (!protector) return protector.error();
  auto plain = protector->unprotect(text_bytes(*bytes));
  // Once the protector has opened, a failure to unprotect is put down to the file, so it is
  // treated as damage.
  if (!plain) {
    quarantine(path);
    return create_device_vault(path, faults);
  }
  auto vault = parse_device_vault(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  // Done before the result is checked, so the plain text is cleared on the failing path as well.
  OPENSSL_cleanse(plain->data(), plain->size());  // it holds the private key
  // The parse result is tested first, so the id is read only when there is a vault. The parser's
  // message is dropped, since the caller gets a fresh vault instead.
  if (!vault || !is_valid_device_id(vault->device_id)) {
    quarantine(path);
    return create_device_vault(path, faults);
  }
  minimize_to_tray_flag().store(vault->minimize_to_tray, std::memory_order_relaxed);
  return std::move(*vault);
}

// Every step that can fail before the replacement returns early, so an error in serializing or
// protecting leaves the existing file untouched.
Result<void> save_device_vault(const fs::path& path, const DeviceVault& vault, const FileFaultHook& faults) {
  auto text = serialize_device_vault(vault);
  if (!text) return text.error();
  auto protector = win::UserDataProtector::open();
  if (!protector) return protector.error();
  auto blob = protector->protect(text_bytes(*text));
  // Clears the readable JSON, private key included, before the blob is checked, so both outcomes
  // are covered.
  OPENSSL_cleanse(text->data(), text->size());
  if (!blob) return blob.error();
  return replace_file(path, sibling(path, ".tmp"), *blob, faults);
}

}  // namespace pexolan::vault
