// Loopback TCP sockets between two local processes of this program: listening on
// 127.0.0.1, connecting, whole sends and exact receives, time-outs, and who holds
// the far end of an accepted connection (the TCP table with owning processes).
//
// Every socket is made close-on-exec. Failures carry the system's text in the form
// "<text> (os error N)". Sends never raise SIGPIPE.
#pragma once

#include "common/result.h"
#include "common/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pexolan::win {

struct LoopbackListener {
  UniqueFd socket;
  std::uint16_t port = 0;  // the port the system chose
};

// A TCP listener on 127.0.0.1 at a port the system chooses; it does not block, the
// connections taken from it do.
Result<LoopbackListener> listen_loopback_tcp(int backlog);
// A TCP connection to 127.0.0.1 at `port`.
Result<UniqueFd> connect_loopback_tcp(std::uint16_t port);

// Takes one waiting connection off a listener of listen_loopback_tcp: none when no
// connection is waiting (or one went away before it was taken).
Result<std::optional<UniqueFd>> accept_waiting_connection(int listener);

// Waits until one of `sockets` has something to read (data, end of stream or an
// error) or the deadline passes; gives, socket by socket, whether it has.
Result<std::vector<bool>> wait_readable(std::span<const int> sockets, std::chrono::steady_clock::time_point deadline);

struct Received {
  std::size_t count = 0;  // bytes read
  bool ended = false;     // end of stream, or the connection failed
};
// Reads what has arrived, at most into.size() bytes, without blocking.
Received receive_available(int socket, std::span<std::uint8_t> into);

// Sends all of `data` (within the socket's send time-out).
Result<void> send_all(int socket, std::span<const std::uint8_t> data);
// Receives exactly into.size() bytes (within the socket's receive time-out); fails
// at the end of the stream too.
Result<void> receive_exact(int socket, std::span<std::uint8_t> into);

// TCP_NODELAY on; false when the system refused it.
bool set_no_delay(int socket);
Result<void> set_send_timeout(int socket, std::chrono::milliseconds limit);
Result<void> set_receive_timeout(int socket, std::chrono::milliseconds limit);
// Shuts the connection down in both directions (failure ignored).
void shutdown_both(int socket);

// True when the far end of the accepted loopback connection `connected` is a
// socket of this user that `process` holds open. TCP carries no peer credentials,
// so this reads the system's TCP table (its owner and socket) and the process's
// open handles; any failure to tell gives false.
bool loopback_peer_is_process(int connected, pid_t process);

}  // namespace pexolan::win
