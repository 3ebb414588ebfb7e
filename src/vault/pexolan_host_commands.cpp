// The four device vault commands, their patch and their view.
#include "common/log.h"
#include "common/utf8.h"
#include "common/white_space.h"
#include "vault/pexolan_host.h"
#include "vault/pexolan_host_detail.h"
#include "vault/vault_tasks.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace pexolan::vault {

namespace fs = std::filesystem;

namespace {

// The alias limit counts decoded scalars, so 64 scalars of four bytes each may take 256 bytes. The
// two key limits below count bytes of the text as the patch carries it.
constexpr std::size_t kMaxAliasScalars = 64;
constexpr std::size_t kMaxPublicKeyBytes = 512;
constexpr std::size_t kMaxPrivateKeyBytes = 2048;

// One decoded scalar value: where it starts, how many bytes, its code point. A byte
// that does not start a valid sequence counts as one scalar that is not white space.
struct Scalar {
  std::size_t offset = 0;
  std::size_t size = 1;
  char32_t code = 0xFFFD;
};

// An invalid sequence is given size 1, so a caller that steps by size still moves forward and
// takes up decoding again at the next byte.
Scalar decode_at(std::string_view s, std::size_t i) {
  const Utf8Sequence seq = decode_utf8_sequence(s, i);
  if (!seq.valid) return {i, 1, 0xFFFD};
  return {i, seq.length, seq.code_point};
}

// The entries cover the text without gaps: each starts where the one before it ends. For "aé" they
// are offset 0 with size 1 and offset 1 with size 2. The offset of entry n is therefore the byte
// length of the first n scalars, which normalize_alias uses for its cut.
std::vector<Scalar> scalars_of(std::string_view s) {
  std::vector<Scalar> out;
  for (std::size_t i = 0; i < s.size();) {
    out.push_back(decode_at(s, i));
    i += out.back().size;
  }
  return out;
}

// Absent and empty text both fail, and the limit itself passes: with a limit of 512, a text of 512
// bytes is taken and one of 513 is not.
bool within(const std::optional<std::string>& text, std::size_t max_bytes) {
  return text && !text->empty() && text->size() <= max_bytes;
}

OrderedJson optional_text_value(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Copies from the front and keeps the order. The smaller of n and the list size bounds the end
// iterator, so a short list is copied whole.
template <class T>
std::vector<T> first_n(const std::vector<T>& items, std::size_t n) {
  return std::vector<T>(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(n, items.size())));
}

}  // namespace

namespace detail {

// The result is a view into the caller's text and must not outlive it. The ends are moved scalar
// by scalar, since one white space character can take several bytes. For " é " the scalars start
// at 0, 1 and 3; first becomes 1 and last 2, so the bytes from 1 up to 3 remain.
std::string_view trim_white_space(std::string_view text) {
  const std::vector<Scalar> scalars = scalars_of(text);
  std::size_t first = 0;
  while (first < scalars.size() && is_unicode_white_space(scalars[first].code)) ++first;
  // The bound last > first stops the scan when the text is all white space: first is then already
  // at the end, and the equal indices give an empty view before any entry is read.
  std::size_t last = scalars.size();
  while (last > first && is_unicode_white_space(scalars[last - 1].code)) --last;
  if (first == last) return {};
  const std::size_t begin = scalars[first].offset;
  // The size of the last kept scalar is added because its offset names only its first byte;
  // without it a multi-byte character at the end would be lost.
  const std::size_t end = scalars[last - 1].offset + scalars[last - 1].size;
  return text.substr(begin, end - begin);
}

}  // namespace detail

// Trimming comes before counting, so white space at the ends uses up none of the limit. Empty and
// all-white text give nullopt, which apply_vault_patch takes as "keep the old alias".
std::optional<std::string> normalize_alias(std::string_view alias) {
  const std::string_view trimmed = detail::trim_white_space(alias);
  if (trimmed.empty()) return std::nullopt;
  const std::vector<Scalar> scalars = scalars_of(trimmed);
  if (scalars.size() <= kMaxAliasScalars) return std::string(trimmed);
  // Index 64 is the 65th scalar, and its offset is the byte length of the 64 before it, so the cut
  // never splits a character. For 70 letters of two bytes each the offset is 128, which leaves 64
  // letters.
  return std::string(trimmed.substr(0, scalars[kMaxAliasScalars].offset));
}

// A field that the patch leaves out stays nullopt, and apply_vault_patch then leaves that setting
// alone. Wrong types fail the whole decode, while lengths are not judged here but when the patch
// is applied.
Result<VaultUpdatePayload> decode_vault_update_payload(const JsonNode& patch) {
  constexpr JsonErrorPosition where = JsonErrorPosition::Omit;
  VaultUpdatePayload p;
  // The minimum and maximum are both 11, the number of fields declared below, so a patch in array
  // form is not padded. Array elements carry no names, so the order of the declarations is part of
  // the format; a new field changes both numbers.
  auto r = read_vault_record(patch, "VaultUpdatePayload", 11, 11, where, [&](RecordReader& reader) {
    reader.optional("alias", p.alias)
        .optional("publicKeySpki", p.public_key_spki)
        .optional("privateKeyPkcs8", p.private_key_pkcs8)
        .optional("unattendedEnabled", p.unattended_enabled)
        .optional("alwaysAllowTrusted", p.always_allow_trusted)
        .optional("autoTrustOnPassword", p.auto_trust_on_password)
        .optional("requirePasswordForTrusted", p.require_password_for_trusted)
        .optional("minimizeToTray", p.minimize_to_tray)
        .optional("lanDiscoverable", p.lan_discoverable)
        .optional_with("trustedControllers",
                       [&](const JsonNode& value) -> Result<void> {
                         // The nested list is read with the same position setting as the patch, so
                         // its errors are worded alike. One bad record fails the list and with it
                         // the patch.
                         auto list = deserialize_trusted_controllers(value, where);
                         if (!list) return list.error();
                         p.trusted_controllers = std::move(*list);
                         return ok();
                       })
        .optional_with("recentPeers", [&](const JsonNode& value) -> Result<void> {
          auto list = deserialize_recent_peers(value, where);
          if (!list) return list.error();
          p.recent_peers = std::move(*list);
          return ok();
        });
  });
  if (!r) return r.error();
  return p;
}

Result<VaultUpdatePayload> decode_vault_update_payload(const Json& patch) {
  return decode_vault_update_payload(json_node_from(patch));
}

// Changes the vault in memory only; the caller saves it. Values out of range are passed over
// without an error and the old value stays. The device id and the password salt and hash are not
// touched here: the password has its own command.
void apply_vault_patch(DeviceVault& vault, const VaultUpdatePayload& patch) {
  if (patch.alias) {
    if (auto alias = normalize_alias(*patch.alias)) vault.alias = std::move(*alias);
  }
  // The optional is assigned whole because within has already shown that it holds text. A patch
  // can thus replace a key but not clear it, as empty text does not pass.
  if (within(patch.public_key_spki, kMaxPublicKeyBytes)) vault.public_key_spki = patch.public_key_spki;
  if (within(patch.private_key_pkcs8, kMaxPrivateKeyBytes)) vault.private_key_pkcs8 = patch.private_key_pkcs8;
  // The test asks whether the patch carries the field, not whether it is true: a carried false
  // passes the test and switches the setting off.
  if (patch.unattended_enabled) vault.unattended_enabled = *patch.unattended_enabled;
  if (patch.always_allow_trusted) vault.always_allow_trusted = *patch.always_allow_trusted;
  if (patch.auto_trust_on_password) vault.auto_trust_on_password = *patch.auto_trust_on_password;
  if (patch.require_password_for_trusted) {
    vault.require_password_for_trusted = *patch.require_password_for_trusted;
  }
  if (patch.minimize_to_tray) {
    vault.minimize_to_tray = *patch.minimize_to_tray;
    // The process-wide flag follows the setting at once, before the caller saves the vault. The
    // relaxed store makes only the flag itself atomic, so a reader must not conclude from it that
    // other vault changes are visible or saved.
    minimize_to_tray_flag().store(*patch.minimize_to_tray, std::memory_order_relaxed);
  }
  if (patch.lan_discoverable) vault.lan_discoverable = *patch.lan_discoverable;
  if (patch.trusted_controllers) {
    // The given list replaces the stored one and is not merged with it, so an empty list clears
    // it. Entries past the limit are dropped from the end.
    vault.trusted_controllers = first_n(*patch.trusted_controllers, kMaxTrustedControllers);
  }
  if (patch.recent_peers) vault.recent_peers = first_n(*patch.recent_peers, kMaxRecentPeers);
}

// The password hash stays out of the view; a caller learns only whether there is one. Absent keys
// appear as null, so the set of names is the same for every vault.
OrderedJson build_vault_view(const DeviceVault& vault) {
  OrderedJson out = OrderedJson::object();
  out["deviceId"] = vault.device_id;
  out["alias"] = vault.alias;
  out["publicKeySpki"] = optional_text_value(vault.public_key_spki);
  out["privateKeyPkcs8"] = optional_text_value(vault.private_key_pkcs8);
  out["unattendedEnabled"] = vault.unattended_enabled;
  out["alwaysAllowTrusted"] = vault.always_allow_trusted;
  out["autoTrustOnPassword"] = vault.auto_trust_on_password;
  out["requirePasswordForTrusted"] = vault.require_password_for_trusted;
  out["minimizeToTray"] = vault.minimize_to_tray;
  out["lanDiscoverable"] = vault.lan_discoverable;
  // An empty hash counts as no password, and the salt is then shown as null even if the vault
  // still holds one.
  const bool has_password = vault.password_hash.has_value() && !vault.password_hash->empty();
  out["hasPassword"] = has_password;
  // Not secret: it is what any viewer asking for the password is told.
  out["passwordSalt"] = has_password ? optional_text_value(vault.password_salt) : OrderedJson(nullptr);
  out["trustedControllers"] = serialize_trusted_controllers(vault.trusted_controllers);
  out["recentPeers"] = serialize_recent_peers(vault.recent_peers);
  return out;
}

// ---- Bodies ------------------------------------------------------------------------------

Result<OrderedJson> load_device_vault_blocking(const fs::path& vault_path, const FileFaultHook& faults) {
  // Loading can create the vault file, so even this reading command takes the lock first. The
  // guard lives until the return, which keeps two first loads from creating the file side by side.
  auto guard = detail::lock_vault();
  if (!guard) return guard.error();
  auto vault = load_or_create_device_vault(vault_path, faults);
  if (!vault) return vault.error();
  return build_vault_view(*vault);
}

Result<OrderedJson> update_device_vault_blocking(const fs::path& vault_path, const VaultUpdatePayload& patch,
                                                 const FileFaultHook& faults) {
  // One hold of the lock spans load, patch and save. If it were released in between, another
  // command could save its own change, and this save would then overwrite it with older values.
  auto guard = detail::lock_vault();
  if (!guard) return guard.error();
  auto vault = load_or_create_device_vault(vault_path, faults);
  if (!vault) return vault.error();
  apply_vault_patch(*vault, patch);
  // Saved always, also for a patch that changed nothing.
  if (auto r = save_device_vault(vault_path, *vault, faults); !r) return r.error();
  return build_vault_view(*vault);
}

Result<OrderedJson> set_unattended_password_blocking(const fs::path& vault_path, std::string_view password,
                                                     const FileFaultHook& faults) {
  auto guard = detail::lock_vault();
  if (!guard) return guard.error();
  // The vault returned is the one just saved, so the view needs no second load. An empty password
  // removes the stored one.
  auto vault = detail::set_password_locked(vault_path, password, faults);
  if (!vault) return vault.error();
  return build_vault_view(*vault);
}

Result<bool> verify_unattended_password_blocking(const fs::path& vault_path, std::string_view candidate,
                                                 const FileFaultHook& faults) {
  auto guard = detail::lock_vault();
  if (!guard) return guard.error();
  // A wrong password is the value false; an error means that the lock, the load or the decoding of
  // the stored text failed.
  return detail::verify_password_locked(vault_path, candidate, faults);
}

// ---- Commands ------------------------------------------------------------------------------

Result<fs::path> device_vault_path(const VaultEnv& env) {
  auto dir = env.resolve_data_dir();
  if (!dir) return dir.error();
  return *dir / kDeviceVaultFileName;
}

asio::awaitable<Result<OrderedJson>> load_device_vault(Runtime& runtime, VaultEnv env) {
  // The path is resolved before file_faults is moved out of env below, and a failure here ends the
  // command before any work is queued.
  auto path = device_vault_path(env);
  if (!path) co_return path.error();
  auto work = [path = std::move(*path), faults = std::move(env.file_faults)] {
    return load_device_vault_blocking(path, faults);
  };
  co_return co_await detail::run_blocking(runtime, std::move(work));
}

asio::awaitable<Result<OrderedJson>> update_device_vault(Runtime& runtime, VaultUpdatePayload patch, VaultEnv env) {
  auto path = device_vault_path(env);
  if (!path) co_return path.error();
  // The closure owns the path, the patch and the hook, so the blocking work refers to nothing in
  // this coroutine's frame.
  auto work = [path = std::move(*path), patch = std::move(patch), faults = std::move(env.file_faults)] {
    return update_device_vault_blocking(path, patch, faults);
  };
  co_return co_await detail::run_blocking(runtime, std::move(work));
}

asio::awaitable<Result<OrderedJson>> set_unattended_password(Runtime& runtime, std::string password,
                                                             VaultEnv env) {
  auto path = device_vault_path(env);
  if (!path) co_return path.error();
  auto work = [path = std::move(*path), password = std::move(password), faults = std::move(env.file_faults)] {
    return set_unattended_password_blocking(path, password, faults);
  };
  co_return co_await detail::run_blocking(runtime, std::move(work));
}

asio::awaitable<Result<Json>> verify_unattended_password(Runtime& runtime, std::string password, VaultEnv env) {
  auto path = device_vault_path(env);
  if (!path) co_return path.error();
  // The return type is written out because the body returns both errors and Json values, from
  // which a lambda cannot deduce one type.
  auto work = [path = std::move(*path), password = std::move(password),
               faults = std::move(env.file_faults)]() -> Result<Json> {
    auto same = verify_unattended_password_blocking(path, password, faults);
    if (!same) return same.error();
    return Json(*same);
  };
  // Only a completed check is logged below, right or wrong. A failure goes back to the caller
  // without a line here.
  auto checked = co_await detail::run_blocking(runtime, std::move(work));
  // The password itself came here (a viewer without the exchange): the line says so.
  if (checked) {
    log_line(LogLevel::Info, "vault",
             *checked == Json(true) ? "Unattended password checked as sent: right" : "Unattended password checked as sent: wrong");
  }
  co_return checked;
}

}  // namespace pexolan::vault
