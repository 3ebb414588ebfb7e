// LAN rooms for the web page: hosting one room (the room server) and joining rooms
// (up to four room-client sessions), with the process-wide LanSignalingState.
//
// Commands (the dispatcher's table; JSON argument keys with their types):
// | command                  | kind  | arguments                                                  | window guard |
// |--------------------------|-------|------------------------------------------------------------|--------------|
// | start_lan_signaling      | async | room: string, endpoint: string, token: string              | (1)          |
// | stop_lan_signaling       | async | room: string                                               | (1)          |
// | connect_lan_signaling    | async | id: string, room: string, endpoint: string, token: string  | (1)          |
// | send_lan_signaling       | sync  | id: string, data: string                                   | (1)          |
// | disconnect_lan_signaling | sync  | id: string                                                 | (1)          |
// (1) "main" only, else "Only the main window can manage LAN rooms"; each command
//     checks the calling window's label itself, before any other check.
// Every command answers JSON null on success.
//
// Events: "lan-signaling-<id>" to every window, through LanSignalingConfig::events:
// each relayed room message object as received, and {"kind":"closed"} once when a
// session ends by itself.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "lan/lan_signaling_client.h"
#include "lan/lan_signaling_server.h"
#include "platform/win/system/adapters.h"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pexolan::lan {

struct LanSignalingConfig {
  // The interface list that a hosted endpoint must still belong to; the system's
  // list when null.
  std::shared_ptr<const win::AdapterList> adapters;
  // Where "lan-signaling-<id>" events go (to every window).
  LanRoomEventSink events;
  LanRoomServerConfig server;
  LanRoomClientConfig client;
};

// The hosted-room slot and the client sessions, each under a lock of its own. The
// listener, its connections and the sessions run on `runtime`, which must outlive
// the state.
class LanSignalingState {
 public:
  explicit LanSignalingState(Runtime& runtime, LanSignalingConfig config = {});
  // Ends the hosted room and every session without waiting for them.
  ~LanSignalingState();
  LanSignalingState(const LanSignalingState&) = delete;
  LanSignalingState& operator=(const LanSignalingState&) = delete;

  // The hosted room's listener, while one is recorded (tests, diagnostics).
  std::shared_ptr<LanRoomServer> hosted_listener() const;
  // Entries in the client map (running or ended, not yet disconnected).
  std::size_t client_sessions() const;

  // The page that opened the rooms is gone (replaced by a new document): every
  // session is cancelled and the hosted room ends, so that its peers see it leave
  // and the new page starts with every place free. Does not wait for the listener.
  void end_page();

 private:
  friend asio::awaitable<Result<Json>> start_lan_signaling(LanSignalingState&, std::string, std::string,
                                                           std::string, std::string);
  friend asio::awaitable<Result<Json>> stop_lan_signaling(LanSignalingState&, std::string, std::string);
  friend asio::awaitable<Result<Json>> connect_lan_signaling(LanSignalingState&, std::string, std::string,
                                                             std::string, std::string, std::string);
  friend Result<Json> send_lan_signaling(LanSignalingState&, std::string_view, std::string_view, std::string);
  friend Result<Json> disconnect_lan_signaling(LanSignalingState&, std::string_view, std::string_view);

  struct HostedRoom {
    std::string room;
    std::string endpoint;  // exactly as the command received it
    std::string token;
    std::shared_ptr<LanRoomServer> listener;
  };
  struct ClientSession {
    std::shared_ptr<LanRoomSession> task;  // also the sending end of its queue
  };

  Runtime& runtime_;
  LanSignalingConfig config_;
  // The hosted room's own event loop: one thread, so a relay's reads and its 31
  // writes never wait for a hand-over between worker threads. Declared before the
  // room so that it outlives the room's sockets.
  Runtime room_loop_{1, 1};
  mutable std::mutex hosted_mutex_;
  std::optional<HostedRoom> hosted_;
  mutable std::mutex clients_mutex_;
  std::map<std::string, ClientSession> clients_;
};

// Hosts the room on `endpoint` ("ws://IP:port/" on one of this machine's LAN
// interfaces). Errors, in the order checked: the window guard, "Invalid LAN room
// capability", the endpoint parser's text, "Selected LAN interface is no longer
// available", "Another LAN room is still hosted by this app", "Could not bind the
// LAN port; it may already be in use". Calling it again with the same room,
// endpoint and token while that room serves answers null and changes nothing; a
// room whose listener has ended by itself no longer counts as hosted.
asio::awaitable<Result<Json>> start_lan_signaling(LanSignalingState& state, std::string window, std::string room,
                                                  std::string endpoint, std::string token);

// Ends the hosted room when its id is `room` and answers once its listener and
// every connection have ended; otherwise does nothing. Null past the guard.
asio::awaitable<Result<Json>> stop_lan_signaling(LanSignalingState& state, std::string window, std::string room);

// Joins the room served at `endpoint` as session `id` and answers once the
// connection is authenticated and registered. Errors: the window guard, "Invalid
// LAN session", the endpoint parser's text, "Too many LAN signaling sessions",
// "Could not connect to the LAN host; check the VPN and firewall", "LAN host
// connection timed out; check the VPN and firewall", "LAN authentication failed",
// "LAN authentication timed out", "LAN session is already connected".
asio::awaitable<Result<Json>> connect_lan_signaling(LanSignalingState& state, std::string window, std::string id,
                                                    std::string room, std::string endpoint, std::string token);

// Queues one subscribe, unsubscribe or publish frame (checked, sent as given).
// Errors: the window guard, "Invalid LAN signal", "LAN session is disconnected",
// "LAN signaling queue is unavailable".
Result<Json> send_lan_signaling(LanSignalingState& state, std::string_view window, std::string_view id,
                                std::string data);

// Removes session `id` (if any) and cancels it: no closed event, no Close frame.
Result<Json> disconnect_lan_signaling(LanSignalingState& state, std::string_view window, std::string_view id);

}  // namespace pexolan::lan
