// The LAN room client engine: opens and authenticates one connection to a room
// server, then runs it as a session that relays the room's messages to an event
// sink and writes what the page queues. The command layer (lan_signaling.h) keeps
// up to four sessions; tests and the benchmark run them directly.
#pragma once

#include "common/json.h"
#include "common/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pexolan::lan {

// Emits one event to every window: its name and JSON payload.
using LanRoomEventSink = std::function<void(const std::string& event, const Json& payload)>;

struct LanRoomClientConfig {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(8);
  std::chrono::nanoseconds auth_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds ping_period = std::chrono::seconds(15);
  // Bound of every write; a write that misses it ends the session.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(5);
};

// Where a room server is reached: its socket address and the Host header text
// ("192.168.1.20:49154", "[2001:db8::20]:49154").
struct LanRoomAddress {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string host;
};

// The Host text of an address and port, IPv6 in brackets.
std::string lan_host_text(const boost::asio::ip::tcp::endpoint& endpoint);

// An authenticated connection, ready to run as a session.
class LanRoomLink {
 public:
  struct Parts;
  LanRoomLink();
  explicit LanRoomLink(std::unique_ptr<Parts> parts);
  LanRoomLink(LanRoomLink&&) noexcept;
  LanRoomLink& operator=(LanRoomLink&&) noexcept;
  ~LanRoomLink();
  std::unique_ptr<Parts> release();

 private:
  std::unique_ptr<Parts> parts_;
};

// Connects within config.connect_timeout (TCP and WebSocket handshake for "/"),
// sends the auth frame and waits config.auth_timeout for exactly {"kind":"ready"}.
// Errors: "Could not connect to the LAN host; check the VPN and firewall", "LAN host
// connection timed out; check the VPN and firewall", "LAN authentication failed",
// "LAN authentication timed out". The connection runs on a strand of `executor`.
boost::asio::awaitable<Result<LanRoomLink>> connect_lan_room(boost::asio::any_io_executor executor,
                                                             LanRoomAddress address, std::string room,
                                                             std::string token,
                                                             LanRoomClientConfig config = {});

// One running session (the client task). It pings every ping_period (the first at
// once), answers pings (only the latest when several wait),  writes queued texts unchanged as text messages, and emits
// every received object whose "kind" is "message" as `event_name`. When it ends by
// itself it emits {"kind":"closed"} once and sends a Close frame without code.
class LanRoomSession {
 public:
  struct Core;

  static std::shared_ptr<LanRoomSession> start(LanRoomLink link, std::string event_name, LanRoomEventSink sink,
                                               LanRoomClientConfig config = {});
  // Cancels the session (without the closed event and the Close frame).
  ~LanRoomSession();
  LanRoomSession(const LanRoomSession&) = delete;
  LanRoomSession& operator=(const LanRoomSession&) = delete;

  // Queues one text without waiting; false when 64 texts are waiting to be
  // written or the session has ended.
  bool try_send(std::string text);
  // Ends the session at its next wait: no closed event, no Close frame.
  void cancel();
  // False once the session has ended (by itself or cancelled).
  bool running() const;

 private:
  explicit LanRoomSession(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace pexolan::lan
