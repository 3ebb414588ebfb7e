// The LAN update server: a minimal HTTP/1.1 server that answers GET and HEAD for the
// update folder's manifest ("/version.json", "/latest.json", package references
// turned into this server's download URLs) and for the files that manifest names
// ("/downloads/<name>"). One read of at most 4096 bytes per connection, then one
// response, then the close.
//
// Besides the plain routes it guards the process that also runs capture and WebRTC:
// only the file names the current folder manifest gives are served (a folder pointed
// at personal files publishes nothing else), and only regular files, never through a
// link; at most 64 connections at a time, 16 of one client address and 4 of them
// silent (the address's oldest silent one is closed for a newer one; others over the
// limits are closed at once); and a connection that sends nothing, or takes no
// bytes, for 10 s is closed.
#pragma once

#include "common/runtime.h"
#include "system/update_http.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pexolan::system {

inline constexpr std::size_t kUpdateFileChunkBytes = 64 * 1024;
inline constexpr std::size_t kMaxUpdateConnections = 64;
// One client address's share: connections in all, and those that have sent no
// request yet (a newer one closes the address's oldest such connection).
inline constexpr std::size_t kMaxUpdateConnectionsPerAddress = 16;
inline constexpr std::size_t kMaxIdleUpdateConnectionsPerAddress = 4;
inline constexpr std::chrono::seconds kUpdateConnectionIdleLimit{10};

// ---- The server ---------------------------------------------------------------------

struct UpdateServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = kUpdateServerPort;  // 0: any free port (tests)
  std::filesystem::path update_dir;
  // The port to announce to LAN peers: the bound one, or 0 when the server ends on
  // an accept error.
  std::function<void(std::uint16_t)> announce;
  std::size_t max_connections = kMaxUpdateConnections;
  std::chrono::milliseconds idle_limit = kUpdateConnectionIdleLimit;
};

// A running server: the bound listener and its accept loop on the runtime.
// Connections run on as tasks of their own and end by themselves.
class UpdateServer {
 public:
  // Binds the listener (address reuse on) and starts accepting; on success announces
  // the port and logs it. A bind failure is the system's text; nothing is announced.
  static Result<std::unique_ptr<UpdateServer>> start(Runtime& runtime, UpdateServerOptions options);
  // Stops accepting and waits until the accept loop has ended and the listener is
  // closed. Not to be called on one of the runtime's workers.
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::uint16_t port() const { return port_; }

  struct Shared;

 private:
  UpdateServer() = default;
  std::shared_ptr<Shared> shared_;
  std::future<void> ended_;  // the accept loop's end
  std::uint16_t port_ = 0;
};

// The one server slot of the process: start, restart or stop under one lock; a
// running server is stopped and awaited before the next one binds.
class UpdateServerSlot {
 public:
  // `options` nothing: stop the server (if any) and announce 0 through `stopped`.
  void restart(Runtime& runtime, std::optional<UpdateServerOptions> options,
               const std::function<void(std::uint16_t)>& stopped);
  // The running server's port, 0 when none.
  std::uint16_t port() const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<UpdateServer> server_;
};

}  // namespace pexolan::system
