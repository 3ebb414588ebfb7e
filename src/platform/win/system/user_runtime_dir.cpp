#include "platform/win/system/user_runtime_dir.h"

#include "platform/win/system/environment.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pexolan::win {

bool is_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::optional<std::filesystem::path> user_runtime_dir() {
  if (auto runtime = env_var("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && is_private_folder(*runtime)) {
    return std::filesystem::path(*runtime);
  }
  std::filesystem::path folder = temp_dir() / fmt::format("pexolan-{}", ::getuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return std::nullopt;
  return folder;
}

}  // namespace pexolan::win
