/*
 * Turns Windows object names into files of the user's runtime folder and builds mutexes and pipes
 * on them. Creators and openers share named_object_path, so processes meet whenever the last parts
 * of their names agree. A mutex lasts as long as its descriptor is open; a pipe needs its server
 * listening before a client can connect.
 */
#include "platform/win/system/named_objects.h"

#include "common/file_lock.h"
#include "common/file_replace.h"
#include "platform/win/system/user_runtime_dir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pexolan::win {

namespace {

// "Local\X" and "Global\X" both give "X", so they name the same object.
std::string_view last_component(std::string_view name) {
  auto cut = name.find_last_of("\\/");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path of exactly the field's size is refused too, because the copy below includes the closing
  // null.
  if (path.native().size() >= sizeof(addr.sun_path)) return fail(os_error_text(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

}  // namespace

Result<std::filesystem::path> named_object_path(std::string_view windows_name, std::string_view suffix) {
  auto folder = user_runtime_dir();
  if (!folder) return folder.error();
  std::string file(last_component(windows_name));
  // A name that ends in a separator, such as "Local\", has an empty last part and is refused here.
  if (file.empty() || file == "." || file == "..") return fail(os_error_text(EINVAL));
  file += suffix;
  return *folder / file;
}

Result<MutexCreation> create_named_mutex(std::string_view name) {
  auto path = named_object_path(name, ".lock");
  if (!path) return path.error();
  UniqueFd fd(::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(os_error_text(errno));
  auto locked = try_lock_exclusive(fd.get());
  if (!locked) return locked.error();
  // The lock decides, not the file, which stays on disk after a release. When busy, the descriptor
  // just opened is closed on return and the caller gets an empty mutex.
  if (*locked == FileLock::Busy) return MutexCreation{NamedMutex(), true};
  return MutexCreation{NamedMutex(std::move(fd)), false};
}

Result<UniqueFd> open_named_pipe_client(std::string_view name) {
  auto path = named_object_path(name, ".sock");
  if (!path) return path.error();
  auto addr = socket_address(*path);
  if (!addr) return addr.error();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(os_error_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return fail(os_error_text(errno));
  }
  // Checked before the caller gets the socket, so nothing is written to another user's server.
  if (!peer_is_same_user(fd.get())) return fail(os_error_text(EACCES));
  return fd;
}

// The old file must go first, as bind fails on a path that exists. The listener does not block:
// accept fails with EAGAIN when no client waits.
Result<UniqueFd> create_named_pipe_server(std::string_view name) {
  auto path = named_object_path(name, ".sock");
  if (!path) return path.error();
  auto addr = socket_address(*path);
  if (!addr) return addr.error();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(os_error_text(errno));
  // The folder is private to this user, so a leftover socket file is our own.
  ::unlink(path->c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return fail(os_error_text(errno));
  }
  ::chmod(path->c_str(), 0600);
  if (::listen(fd.get(), 16) != 0) return fail(os_error_text(errno));
  return fd;
}

// The user id comes from the kernel, not from the peer; if it cannot be read, the peer counts as a
// stranger.
bool peer_is_same_user(int connected_fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(connected_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

}  // namespace pexolan::win
