// The LAN room server engine: one listener on one TCP endpoint relaying the room's
// publications between its admitted connections (the protocol of
// lan_signaling_protocol.h). The command layer (lan_signaling.h) keeps at most one
// of these per process; tests and the benchmark run several side by side.
//
// Only admitted connections count against the room's cap of 32; connections still
// in their handshake or awaiting authentication are bounded apart (in all and per
// peer address, the oldest dropped first), so sockets without the token cannot keep
// members out. Every write has a deadline, and a connection owes at most one Pong.
//
// The listener and every connection of one room are separate tasks on one strand
// of the executor: a publication is handed to each receiver's queue and, when that
// receiver is idle, written at once with one non-blocking write; only what a
// socket does not take at once goes out asynchronously. Nothing ever waits on a
// slow receiver.
#pragma once

#include "common/result.h"
#include "platform/win/machine/clock.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace pexolan::lan {

struct LanRoomServerConfig {
  // Measures the rate windows; the steady clock when null.
  std::shared_ptr<const win::MonotonicClock> clock;
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds auth_timeout = std::chrono::seconds(5);
  // Bound of every write (the Close frame at the end included); a write that misses
  // it ends the connection.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(5);
  // Pause before accepting again after a shortage of descriptors or buffers.
  std::chrono::nanoseconds accept_backoff = std::chrono::milliseconds(100);
  // Told of every accept error (diagnostics; the server itself logs nothing).
  std::function<void(const boost::system::error_code&)> on_accept_error;
};

class LanRoomServer {
 public:
  struct Core;

  // Binds exactly `endpoint` (TIME_WAIT reuse only, never port sharing) and starts the listener
  // on `executor`. Errors: "Could not bind the LAN port; it may already be in use",
  // or the system's text when the socket cannot be made non-blocking.
  static Result<std::shared_ptr<LanRoomServer>> start(boost::asio::any_io_executor executor,
                                                      const boost::asio::ip::tcp::endpoint& endpoint,
                                                      std::string room, std::string token,
                                                      LanRoomServerConfig config = {});

  // Asks the listener to end without waiting (stop() waits).
  ~LanRoomServer();
  LanRoomServer(const LanRoomServer&) = delete;
  LanRoomServer& operator=(const LanRoomServer&) = delete;

  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // True until the listener has ended: stopped, or ended by an accept error it
  // cannot recover from. Shortages of descriptors or buffers do not end it.
  bool serving() const;

  // Ends the listener and every connection at once (no Close frames) and completes
  // once all of them have ended and the listening port is free again.
  boost::asio::awaitable<void> stop();
  // As stop, for threads outside the executor.
  void stop_and_wait();

  // Every connection still open (in handshake, awaiting auth or admitted).
  std::size_t open_connections() const;
  // Admitted connections, which the 32-connection cap counts.
  std::size_t admitted_connections() const;
  // Connections in handshake or awaiting auth.
  std::size_t pending_connections() const;
  // Admitted connections still in the room.
  std::size_t room_members() const;

 private:
  struct Done;
  LanRoomServer(std::shared_ptr<Core> core, std::shared_ptr<Done> done);
  std::shared_ptr<Core> core_;
  std::shared_ptr<Done> done_;
};

}  // namespace pexolan::lan
