// The password exchange commands: the open exchanges and the bodies of
// start_password_exchange and finish_password_exchange.
#include "common/encoding.h"
#include "common/log.h"
#include "common/token.h"
#include "vault/pexolan_host.h"
#include "vault/pexolan_host_detail.h"
#include "vault/vault_tasks.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace pexolan::vault {

namespace fs = std::filesystem;

namespace {

using spake2plus::PasswordKey;

// Shared by both ways a confirmation can be malformed: text that is not base64 and bytes of the
// wrong number.
constexpr std::string_view kConfirmError = "Invalid password exchange confirmation: ";
constexpr std::string_view kLogTarget = "vault";

// What the vault gives an exchange: this host's id and its password key.
struct StoredPassword {
  // Compared with the verifierId of the request before the key is used.
  std::string device_id;
  PasswordKey key;
};

// Read under the vault lock, like verification; nullopt where verification answers
// false (unattended access off, no password, a stored key of another size).
Result<std::optional<StoredPassword>> load_stored_password(const fs::path& path, const FileFaultHook& faults) {
  // The guard ends with this function, so start_password_exchange_blocking computes its answer
  // without holding up other vault commands.
  auto guard = detail::lock_vault();
  if (!guard) return guard.error();
  auto vault = load_or_create_device_vault(path, faults);
  if (!vault) return vault.error();
  if (!vault->unattended_enabled || !vault->password_salt || !vault->password_hash) return std::nullopt;
  // The salt is the viewer's half of the key; one that does not decode is reported
  // as verification reports it.
  if (auto salt = base64_decode(*vault->password_salt); !salt) return salt.error();
  auto stored = base64_decode(*vault->password_hash);
  if (!stored) return stored.error();
  std::optional<StoredPassword> out;
  // The fixed-size span below needs exactly this many bytes, so the size is tested first. Any
  // other size leaves out empty, which the caller treats as no password set.
  if (stored->size() == spake2plus::kPasswordKeyBytes) {
    out.emplace(StoredPassword{vault->device_id,
                               PasswordKey(std::span<const std::uint8_t, spake2plus::kPasswordKeyBytes>(
                                   stored->data(), spake2plus::kPasswordKeyBytes))});
  }
  // Clears the decoded key from the buffer. It has to follow emplace, which still reads these
  // bytes, and it stands outside the if so that a key of another size is cleared too.
  spake2plus::wipe(*stored);
  return out;
}

// Counts bytes, not characters, and accepts a text of exactly max_bytes. The key is the request's
// field name and serves only for the message.
Result<void> check_text_size(std::string_view key, std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return fail(fmt::format("{} is longer than {} bytes", key, max_bytes));
  return ok();
}

// Text that is not base64 is refused here with its own prefix; whether the decoded bytes make a
// usable share is left to check_share.
Result<spake2plus::Point> decode_share(std::string_view share) {
  auto bytes = base64_decode(share);
  if (!bytes) return fail("Invalid password exchange share: " + bytes.error().text());
  return spake2plus::check_share(*bytes);
}

}  // namespace

// ---- Open exchanges --------------------------------------------------------------------

PasswordExchanges::PasswordExchanges(std::shared_ptr<const win::MonotonicClock> clock) : clock_(std::move(clock)) {}

// The caller must already hold mutex_. There is no timer: old entries go when one of the public
// methods runs. An entry whose age equals the lifetime is already expired.
void PasswordExchanges::forget_expired_locked(win::MonotonicClock::time_point now) {
  std::erase_if(open_, [now](const auto& entry) { return now - entry.second.started >= kPasswordExchangeLifetime; });
}

// Expired entries are dropped before the count, so abandoned exchanges do not hold places for
// longer than their lifetime. At the limit the new exchange is refused and the open ones are kept.
Result<std::string> PasswordExchanges::open(const spake2plus::Key& expected_confirm) {
  std::lock_guard lock(mutex_);
  forget_expired_locked(clock_->now());
  if (open_.size() >= kMaxOpenPasswordExchanges) return fail(kTooManyPasswordExchanges);
  // The id is drawn before anything is stored, so a failure of the random source leaves the table
  // as it was.
  auto id = random_token_hex();
  if (!id) return id.error();
  open_.emplace(*id, Entry{clock_->now(), expected_confirm});
  return std::move(*id);
}

// An id that is unknown, expired or already used gives false, the same answer as a wrong
// confirmation, so the caller cannot tell these apart.
bool PasswordExchanges::finish(std::string_view exchange_id, std::span<const std::uint8_t> confirm) {
  std::lock_guard lock(mutex_);
  forget_expired_locked(clock_->now());
  auto found = open_.find(exchange_id);
  if (found == open_.end()) return false;
  // The comparison takes constant time so that its duration does not show how much of the
  // confirmation matched. It has to come before the erase, which ends the life of the entry that
  // found points to.
  const bool same = constant_time_equal(found->second.expected_confirm.view(), confirm);
  // Erased for a right and a wrong confirmation alike, so a second call with the same id gives
  // false.
  open_.erase(found);
  return same;
}

// Not a plain read: it drops expired entries first, so the number covers only exchanges that can
// still be finished.
std::size_t PasswordExchanges::open_count() {
  std::lock_guard lock(mutex_);
  forget_expired_locked(clock_->now());
  return open_.size();
}

// ---- Bodies ------------------------------------------------------------------------------

Result<OrderedJson> start_password_exchange_blocking(const fs::path& vault_path, PasswordExchanges& exchanges,
                                                     const PasswordExchangeStart& request,
                                                     const FileFaultHook& faults) {
  // The sizes and the share are checked before the vault is opened, so a malformed request fails
  // without taking the vault lock or touching the file.
  if (auto r = check_text_size("context", request.context, kMaxExchangeContextBytes); !r) return r.error();
  if (auto r = check_text_size("proverId", request.prover_id, kMaxExchangeIdentityBytes); !r) return r.error();
  if (auto r = check_text_size("verifierId", request.verifier_id, kMaxExchangeIdentityBytes); !r) return r.error();
  auto share = decode_share(request.share);
  if (!share) return share.error();

  auto stored = load_stored_password(vault_path, faults);
  if (!stored) return stored.error();
  // A JSON false rather than an error says that there is no password to check against. The command
  // below recognises this case by the boolean type, since a started exchange gives an object.
  if (!*stored) return OrderedJson(false);
  if (request.verifier_id != (*stored)->device_id) return fail("verifierId is not this host's device id");

  const spake2plus::Names names{request.context, request.prover_id, request.verifier_id};
  auto answer = spake2plus::verifier_answer((*stored)->key.view(), names, *share);
  if (!answer) return answer.error();
  // The exchange is opened only after the answer has been computed, so a request that fails
  // earlier takes up no place. Just the expected confirmation is kept for the finish.
  auto id = exchanges.open(answer->expected_confirm);
  if (!id) return id.error();
  OrderedJson out = OrderedJson::object();
  out["exchangeId"] = std::move(*id);
  out["share"] = base64_encode(answer->share);
  out["confirm"] = base64_encode(answer->confirm.view());
  return out;
}

Result<bool> finish_password_exchange_blocking(PasswordExchanges& exchanges, std::string_view exchange_id,
                                               std::string_view confirm) {
  // A decoding error is held back until the exchange has been closed below; returning here would
  // leave the exchange open for another try.
  auto bytes = base64_decode(confirm);
  const bool well_formed = bytes && bytes->size() == spake2plus::kKeyBytes;
  // Forgotten whatever the confirmation looks like: one try per exchange.
  const bool same = exchanges.finish(exchange_id, well_formed ? std::span<const std::uint8_t>(*bytes)
                                                              : std::span<const std::uint8_t>());
  // Tested before the length, because the length message reads bytes->size(), which exists only
  // when decoding worked. A confirmation of 5 decoded bytes gets as far as the length message,
  // ending in "got 5".
  if (!bytes) return fail(std::string(kConfirmError) + bytes.error().text());
  if (!well_formed) {
    return fail(fmt::format("{}expected {} bytes, got {}", kConfirmError, spake2plus::kKeyBytes, bytes->size()));
  }
  return same;
}

// ---- Commands ------------------------------------------------------------------------------

asio::awaitable<Result<OrderedJson>> start_password_exchange(Runtime& runtime, PasswordExchanges& exchanges,
                                                             PasswordExchangeStart request, VaultEnv env) {
  auto path = device_vault_path(env);
  if (!path) co_return path.error();
  // The request is moved into the closure, but exchanges is held by reference, so the object must
  // outlive the queued work.
  auto work = [path = std::move(*path), &exchanges, request = std::move(request),
               faults = std::move(env.file_faults)] {
    return start_password_exchange_blocking(path, exchanges, request, faults);
  };
  auto started = co_await detail::run_blocking(runtime, std::move(work));
  // Each guess at the unattended password leaves a line: what it was, never what it held.
  if (!started) {
    log_line(LogLevel::Warn, kLogTarget, "Password exchange refused: " + started.error().text());
  } else if (started->is_boolean()) {
    log_line(LogLevel::Info, kLogTarget, "Password exchange not started: no unattended password is set");
  } else {
    log_line(LogLevel::Info, kLogTarget, "Password exchange started");
  }
  co_return started;
}

asio::awaitable<Result<Json>> finish_password_exchange(Runtime& runtime, PasswordExchanges& exchanges,
                                                       std::string exchange_id, std::string confirm) {
  // Neither a path nor the vault is needed: the expected confirmation was stored when the exchange
  // was opened, so a password change in between does not affect this result.
  auto work = [&exchanges, exchange_id = std::move(exchange_id), confirm = std::move(confirm)]() -> Result<Json> {
    auto same = finish_password_exchange_blocking(exchanges, exchange_id, confirm);
    if (!same) return same.error();
    return Json(*same);
  };
  auto finished = co_await detail::run_blocking(runtime, std::move(work));
  if (!finished) {
    log_line(LogLevel::Warn, kLogTarget, "Password exchange refused: " + finished.error().text());
  } else {
    log_line(LogLevel::Info, kLogTarget,
             *finished == Json(true) ? "Password exchange finished: the password is right"
                                     : "Password exchange finished: the password is wrong");
  }
  co_return finished;
}

}  // namespace pexolan::vault
