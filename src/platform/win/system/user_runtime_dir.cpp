/*
 * Finds a folder closed to other users. The folder named by the environment is used only if it
 * passes the privacy check; otherwise a per-user folder in the temporary directory is created, or
 * an existing one accepted after its type, owner and mode are checked.
 */
#include "platform/win/system/user_runtime_dir.h"

#include "common/file_replace.h"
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

Result<std::filesystem::path> user_runtime_dir() {
  if (auto runtime = env_var("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && is_private_folder(*runtime)) {
    return std::filesystem::path(*runtime);
  }
  return private_temp_dir();
}

Result<std::filesystem::path> private_temp_dir() {
  std::filesystem::path folder = temp_dir() / fmt::format("pexolan-{}", ::getuid());
  // An existing folder is no failure here; the checks below decide whether it is acceptable.
  if (::mkdir(folder.c_str(), 0700) == 0) {
    (void)::chmod(folder.c_str(), 0700);  // made just now: its mode whatever the umask
  } else if (errno != EEXIST) {
    return fail(fmt::format("cannot create the runtime folder {}: {}", folder.string(), os_error_text(errno)));
  }
  struct stat st {};
  // lstat does not follow a link, so a link under this name fails the folder test.
  if (::lstat(folder.c_str(), &st) != 0) {
    return fail(fmt::format("cannot read the runtime folder {}: {}", folder.string(), os_error_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("the runtime folder {} is not a folder", folder.string()));
  if (st.st_uid != ::getuid()) {
    return fail(fmt::format("the runtime folder {} belongs to another user (uid {})", folder.string(), st.st_uid));
  }
  // The mask includes the setgid and sticky bits, so 02700 is refused too.
  if ((st.st_mode & 07777) != 0700) {
    return fail(fmt::format("the runtime folder {} has mode {:04o}, not 0700", folder.string(), st.st_mode & 07777));
  }
  return folder;
}

}  // namespace pexolan::win
