// Secrets the page hands the native side to keep: each sealed for the current user
// (win::crypt_protect_data) in one file of the data directory. Only known names are
// kept, values are at most kMaxProtectedSecretBytes, and no value ever reaches a log
// line or an error text.
#pragma once

#include "common/result.h"
#include "shell/lib_dispatch.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pexolan::shell {

inline constexpr std::size_t kMaxProtectedSecretBytes = 4096;

// The file that holds the secret `name` inside `data_dir`, or an error for a name
// that is not kept ("Unknown protected secret").
Result<std::filesystem::path> protected_secret_path(const std::filesystem::path& data_dir, std::string_view name);

// Seals and stores `value` (written to "<file>.tmp" and renamed); an empty value
// removes the secret.
Result<void> save_protected_secret(const std::filesystem::path& data_dir, std::string_view name,
                                   std::string_view value);

// The stored value, or nothing when none is stored. A file that does not open (damaged,
// or sealed with another key) is moved aside as "<file>.corrupt" and counts as none.
Result<std::optional<std::string>> load_protected_secret(const std::filesystem::path& data_dir,
                                                         std::string_view name);

// Where the commands keep their files when registered as a process-wide state
// (tests give each run its own folder); the data directory otherwise.
struct ProtectedSecretFolder {
  std::filesystem::path path;
};

// The commands: save_protected_secret {name, value} answers null;
// load_protected_secret {name} answers the text or null. Both run on the blocking
// pool and accept the main window only.
namespace secret_commands {
boost::asio::awaitable<Result<CommandReply>> save(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> load(CommandCall& call);
}  // namespace secret_commands

}  // namespace pexolan::shell
