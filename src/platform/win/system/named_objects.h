// Named objects shared between processes of one user: mutexes and pipes. A mutex is
// a lock file held with flock; a pipe is a Unix domain socket (mode 0600, peers of
// other users refused). Both live in the user's private runtime folder, named after
// the last component of the Windows name ("Local\X" → "X.lock", "\\.\pipe\Y" → "Y.sock").
#pragma once

#include "common/result.h"
#include "common/unique_fd.h"

#include <filesystem>
#include <string_view>

namespace pexolan::win {

// The file behind a named object, or an error when there is no private folder.
Result<std::filesystem::path> named_object_path(std::string_view windows_name, std::string_view suffix);

class NamedMutex {
 public:
  NamedMutex() = default;
  explicit NamedMutex(UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return static_cast<bool>(fd_); }
  // Releases the mutex (closes its handle).
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

struct MutexCreation {
  NamedMutex mutex;             // held when this process created (owns) it
  bool already_existed = false; // another process holds it (ERROR_ALREADY_EXISTS)
};

// Creates the named mutex; fails when no handle can be had at all.
Result<MutexCreation> create_named_mutex(std::string_view name);

// Opens an existing pipe for writing: a connected socket, or the system's error.
Result<UniqueFd> open_named_pipe_client(std::string_view name);

// Creates the listening end of a pipe: a socket bound at the pipe's path (a stale
// file of an earlier process is replaced), mode 0600. The caller accepts on it.
Result<UniqueFd> create_named_pipe_server(std::string_view name);

// True when the connected peer runs as this user.
bool peer_is_same_user(int connected_fd);

}  // namespace pexolan::win
