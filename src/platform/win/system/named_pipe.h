// Named pipes as Unix stream sockets. A pipe "\\.\pipe\<name>" is the socket
// <folder>/<name>, where the folder is the server's: it belongs to the server's
// user, is no link and has mode 0755, so that only that user can make, replace or
// remove an instance, while the socket itself has mode 0666 (any local user may
// connect, read and write). Remote clients cannot reach a Unix socket at all.
#pragma once

#include "common/result.h"
#include "common/unique_fd.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace pexolan::win {

// The socket's file name for a pipe name ("\\.\pipe\X" -> "X"); empty when the name
// is not of that form or names a path.
std::string pipe_socket_name(std::string_view pipe_name);

// The folder for a server's pipes: made when missing, and refused when it is not a
// folder, is a link, belongs to someone else or is writable by others; its mode is
// then set to 0755.
Result<void> prepare_pipe_folder(const std::filesystem::path& folder);

// A listening socket for the pipe in `folder` (prepared as above), replacing an
// old socket file of the same name. The error is "<message> (os error N)".
Result<UniqueFd> create_pipe_listener(const std::filesystem::path& folder, std::string_view pipe_name,
                                      int backlog = 16);

// The connected peer's user id (SO_PEERCRED); nullopt when it cannot be read.
std::optional<unsigned> pipe_client_uid(int socket_fd);

}  // namespace pexolan::win
