#include "platform/win/system/named_pipe.h"

#include "common/file_replace.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pexolan::win {

namespace {
constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kSocketMode = 0666;
}  // namespace

std::string pipe_socket_name(std::string_view pipe_name) {
  if (pipe_name.substr(0, kPipePrefix.size()) != kPipePrefix) return {};
  std::string_view name = pipe_name.substr(kPipePrefix.size());
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return {};
  }
  return std::string(name);
}

Result<void> prepare_pipe_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), kFolderMode) == 0) {
    // The mode asked for is cut by the umask; set it as meant.
    if (::chmod(folder.c_str(), kFolderMode) != 0) return fail(os_error_text(errno));
  } else if (errno != EEXIST) {
    return fail(fmt::format("{}: {}", folder.string(), os_error_text(errno)));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(fmt::format("{}: {}", folder.string(), os_error_text(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", folder.string()));
  if (st.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another user", folder.string()));
  if ((st.st_mode & 0022) != 0) return fail(fmt::format("{} is writable by other users", folder.string()));
  // Our own folder, closed to others' writes: opened for others to reach the socket.
  if ((st.st_mode & 07777) != kFolderMode && ::chmod(folder.c_str(), kFolderMode) != 0) {
    return fail(fmt::format("{}: {}", folder.string(), os_error_text(errno)));
  }
  return ok();
}

Result<UniqueFd> create_pipe_listener(const std::filesystem::path& folder, std::string_view pipe_name, int backlog) {
  const std::string name = pipe_socket_name(pipe_name);
  if (name.empty()) return fail(os_error_text(EINVAL));
  if (auto ready = prepare_pipe_folder(folder); !ready) return ready.error();
  const std::string path = (folder / name).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return fail(os_error_text(ENAMETOOLONG));
  std::memcpy(address.sun_path, path.data(), path.size());
  // The socket is made under a name of its own and put at the pipe's name only once it
  // has its mode and listens, as a pipe can be opened as soon as it exists: a client
  // that finds the name is never refused. Only this user can write the folder, so
  // what lies at the name is our own old socket, which the rename replaces.
  const std::string staged = fmt::format("{}.{}.new", path, ::getpid());
  if (staged.size() >= sizeof address.sun_path) return fail(os_error_text(ENAMETOOLONG));
  std::memcpy(address.sun_path, staged.data(), staged.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(os_error_text(errno));
  if (::unlink(staged.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(os_error_text(errno));
  }
  if (::chmod(staged.c_str(), kSocketMode) != 0 || ::listen(fd.get(), backlog) != 0 ||
      ::rename(staged.c_str(), path.c_str()) != 0) {
    const int error = errno;
    (void)::unlink(staged.c_str());
    return fail(os_error_text(error));
  }
  return fd;
}

std::optional<unsigned> pipe_client_uid(int socket_fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

}  // namespace pexolan::win
