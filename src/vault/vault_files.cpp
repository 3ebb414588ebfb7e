/*
 * Answers where the vault's data is and whether a path exists, putting system failures into error
 * texts.
 */
#include "vault/vault_files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

namespace pexolan::vault {

namespace fs = std::filesystem;

Result<fs::path> VaultEnv::resolve_data_dir() const {
  if (data_dir) return data_dir();
  return fail("No data directory was given to the vault");
}

Result<PathState> path_state(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return PathState::Present;
  // A dangling symlink also lands here, since stat follows links; EACCES on a parent directory is
  // a failure instead.
  if (errno == ENOENT) return PathState::Missing;
  return fail(os_error_text(errno));
}

std::string error_code_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace pexolan::vault
