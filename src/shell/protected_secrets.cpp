/*
 * Stores small secrets as sealed files, one for each known name, and reads them back. Saving and
 * loading both find the file through a fixed table, so a name sent by the page never becomes part
 * of a path. A save seals the value before it touches the stored file; a load moves a file it
 * cannot unseal out of the way and reports no value. The commands check their arguments and window
 * first, then do the key and file work on the blocking pool.
 */
#include "shell/protected_secrets.h"

#include "common/file_replace.h"
#include "common/log.h"
#include "common/runtime.h"
#include "shell/lib_data_dir.h"
#include "vault/vault_tasks.h"
#include "platform/win/system/dpapi.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <system_error>
#include <vector>

namespace pexolan::shell {

namespace {

constexpr std::string_view kLogTarget = "shell.secrets";

struct KnownSecret {
  std::string_view name;
  std::string_view file;
};

// A new secret needs a row here and a larger array count. Renaming a file would make values
// already stored under the old name unreachable.
constexpr std::array<KnownSecret, 1> kKnownSecrets{{{"turnCredential", "turn-credential.protected"}}};

// Appends to the full name, giving "turn-credential.protected.tmp" in the same folder, so the
// final rename stays within one directory.
std::filesystem::path temp_path_of(const std::filesystem::path& file) {
  return std::filesystem::path(file.string() + ".tmp");
}

// The whole file, or nothing when it does not exist.
Result<std::optional<std::vector<std::uint8_t>>> read_whole(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    // An error here means that existence could not be determined; passing it off as a missing file
    // would look like no secret was ever stored.
    if (ec) return fail(fmt::format("Failed to read {} ({})", file.filename().string(), ec.message()));
    return std::optional<std::vector<std::uint8_t>>();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(fmt::format("Failed to read {}: {}", file.filename().string(), os_error_text(errno)));
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(fmt::format("Failed to read {}: {}", file.filename().string(), os_error_text(errno)));
  // An empty file yields zero bytes, not nothing, so the loader still tries to unseal it.
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

// A view without a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<std::filesystem::path> protected_secret_path(const std::filesystem::path& data_dir, std::string_view name) {
  for (const auto& known : kKnownSecrets) {
    if (known.name == name) return data_dir / known.file;
  }
  return fail("Unknown protected secret");
}

Result<void> save_protected_secret(const std::filesystem::path& data_dir, std::string_view name,
                                   std::string_view value) {
  auto file = protected_secret_path(data_dir, name);
  if (!file) return file.error();
  // Counts bytes of the plain value, not characters: 4096 pass, 4097 are refused.
  if (value.size() > kMaxProtectedSecretBytes) {
    return fail(fmt::format("Protected secret is too large (at most {} bytes)", kMaxProtectedSecretBytes));
  }
  if (value.empty()) {
    std::error_code ec;
    // Removing a file that does not exist sets no error, so clearing a secret twice succeeds.
    std::filesystem::remove(*file, ec);
    if (ec) return fail(fmt::format("Failed to remove {} ({})", file->filename().string(), ec.message()));
    return {};
  }
  auto protector = win::UserDataProtector::open();
  if (!protector) return protector.error();
  // A failed seal returns before the file is replaced, leaving the earlier secret in place.
  auto blob = protector->protect(bytes_of(value));
  if (!blob) return blob.error();
  return replace_file(*file, temp_path_of(*file),
                      std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
}

Result<std::optional<std::string>> load_protected_secret(const std::filesystem::path& data_dir,
                                                         std::string_view name) {
  auto file = protected_secret_path(data_dir, name);
  if (!file) return file.error();
  auto blob = read_whole(*file);
  if (!blob) return blob.error();
  if (!*blob) return std::optional<std::string>();
  // Without the user's key nothing can be told about the file: it is kept.
  auto protector = win::UserDataProtector::open();
  if (!protector) return protector.error();
  auto plain = protector->unprotect(**blob);
  // A save never seals an empty or oversized value, so either one is treated like a file that did
  // not open.
  if (!plain || plain->empty() || plain->size() > kMaxProtectedSecretBytes) {
    auto moved = quarantine_file(*file);
    log_line(LogLevel::Warn, kLogTarget,
             fmt::format("Protected secret {} could not be opened and was moved aside{}", name,
                         moved ? "" : ": " + moved.error().text()));
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::string(plain->begin(), plain->end()));
}

namespace secret_commands {

namespace asio = boost::asio;

// Hands a failed lookup on as a Result; the worker lambdas turn it into the command's error.
Result<std::filesystem::path> secret_folder(const CommandCall& call) {
  if (const auto* folder = call.app()->states.try_get<ProtectedSecretFolder>()) return folder->path;
  return app_data_dir();
}

asio::awaitable<Result<CommandReply>> save(CommandCall& call) {
  auto name = call.arg<std::string>("name");
  if (!name) co_return name.error();
  auto value = call.arg<std::string>("value");
  if (!value) co_return value.error();
  if (auto guard = call.require_window(); !guard) co_return guard.error();
  // Named before the await: g++ 12 mishandles a capturing lambda temporary there.
  auto work = [dir = secret_folder(call), name = std::move(*name), value = std::move(*value)]() -> Result<void> {
    // The lambda owns the folder, name and value, so the pool thread never touches the call.
    if (!dir) return dir.error();
    return save_protected_secret(*dir, name, value);
  };
  auto saved = co_await vault::detail::run_blocking(call.app()->runtime, std::move(work));
  if (!saved) co_return saved.error();
  co_return CommandReply(Json(nullptr));
}

asio::awaitable<Result<CommandReply>> load(CommandCall& call) {
  auto name = call.arg<std::string>("name");
  if (!name) co_return name.error();
  if (auto guard = call.require_window(); !guard) co_return guard.error();
  auto work = [dir = secret_folder(call), name = std::move(*name)]() -> Result<std::optional<std::string>> {
    if (!dir) return dir.error();
    return load_protected_secret(*dir, name);
  };
  auto loaded = co_await vault::detail::run_blocking(call.app()->runtime, std::move(work));
  if (!loaded) co_return loaded.error();
  // The page gets null both when nothing is stored and when the file was just moved aside.
  co_return CommandReply(*loaded ? Json(**loaded) : Json(nullptr));
}

}  // namespace secret_commands

}  // namespace pexolan::shell
