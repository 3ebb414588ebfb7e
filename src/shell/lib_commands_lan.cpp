// The LAN networking commands: arguments taken in order, then LAN's own bodies.
#include "shell/lib_commands_lan.h"

#include "common/runtime.h"
#include "lan/interface_stun.h"
#include "lan/lan_discovery.h"
#include "lan/lan_signaling.h"
#include "lan/upnp.h"
#include "lan/wol.h"

#include <nlohmann/json.hpp>

namespace pexolan::shell::lan_commands {

namespace asio = boost::asio;

// Delivery is best effort: the result of emit_to is dropped, so the discovery code never learns of
// a failed send.
void emit_to_main(const AppHandle& app, std::string_view event, const OrderedJson& payload) {
  (void)app->shell.emit_to("main", event, payload);
}

Result<CommandReply> get_local_network_identity(CommandCall& call) {
  // The adapters are dereferenced on the spot and must be set before this command runs;
  // list_lan_interfaces passes them on undereferenced.
  return to_reply(lan::get_local_network_identity(*call.app()->adapters));
}

// Each argument is checked before the next is read, so the first bad one decides the error: with
// both deviceId and alias invalid, the reply carries the deviceId error and discovery is left
// untouched.
Result<CommandReply> configure_lan_discovery(CommandCall& call) {
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) return enabled.error();
  auto device_id = call.arg<std::string>("deviceId");
  if (!device_id) return device_id.error();
  auto alias = call.arg<std::string>("alias");
  if (!alias) return alias.error();
  // Two levels of absence: the outer Result fails on a bad value, while the inner optional is
  // empty when no token was given and is passed on that way.
  auto lan_token = call.optional_arg<std::string>("lanToken");
  if (!lan_token) return lan_token.error();
  // The event callback captures this copy of the handle by value, so it does not refer to call,
  // which belongs to this one command.
  AppHandle app = call.app();
  return to_reply(lan::configure_lan_discovery(
      lan::process_lan_discovery(),
      [app](std::string_view event, const OrderedJson& payload) { emit_to_main(app, event, payload); }, *enabled,
      std::move(*device_id), std::move(*alias), std::move(*lan_token)));
}

// Needs nothing from the call: discovery is reached through lan::process_lan_discovery(), the same
// accessor configure_lan_discovery uses, and not through the call's state lookup.
Result<CommandReply> get_lan_discovered_peers(CommandCall&) {
  return to_reply(lan::get_lan_discovered_peers(lan::process_lan_discovery()));
}

asio::awaitable<Result<CommandReply>> send_wol_packet(CommandCall& call) {
  auto mac = call.arg<std::string>("macAddress");
  if (!mac) co_return mac.error();
  // An absent broadcastIp is no error here; the empty optional goes to lan::send_wol_packet, which
  // has to deal with it.
  auto broadcast = call.optional_arg<std::string>("broadcastIp");
  if (!broadcast) co_return broadcast.error();
  co_return to_reply(co_await lan::send_wol_packet(call.app()->runtime, std::move(*mac), std::move(*broadcast)));
}

asio::awaitable<Result<CommandReply>> list_lan_interfaces(CommandCall& call) {
  // The guard runs first, so a refused caller never starts the interface listing.
  if (auto guard = call.require_window(); !guard) co_return guard.error();
  co_return to_reply(co_await lan::list_lan_interfaces(call.app()->runtime, call.app()->adapters, call.window()));
}

asio::awaitable<Result<CommandReply>> get_interface_stun_servers(CommandCall& call) {
  if (auto guard = call.require_window(); !guard) co_return guard.error();
  auto state = call.state<lan::InterfaceStunState>();
  if (!state) co_return state.error();
  // The state is passed as a plain reference that lives across the await, so InterfaceStunState
  // must outlive the coroutine.
  co_return to_reply(co_await lan::get_interface_stun_servers(call.app()->runtime, state->get(), call.app()->adapters,
                                                           call.window()));
}

// Reads all three strings before looking up the state, so a malformed request fails the same way
// whether or not LanSignalingState is available.
asio::awaitable<Result<CommandReply>> start_lan_signaling(CommandCall& call) {
  auto room = call.arg<std::string>("room");
  if (!room) co_return room.error();
  auto endpoint = call.arg<std::string>("endpoint");
  if (!endpoint) co_return endpoint.error();
  auto token = call.arg<std::string>("token");
  if (!token) co_return token.error();
  auto state = call.state<lan::LanSignalingState>();
  if (!state) co_return state.error();
  // The strings are moved, so room, endpoint and token must not be read after this call. The
  // window label goes along to tell the signaling code which window asked.
  co_return to_reply(co_await lan::start_lan_signaling(state->get(), call.window(), std::move(*room),
                                                       std::move(*endpoint), std::move(*token)));
}

// Takes only the room, not the endpoint or token that start_lan_signaling needs; the calling
// window is passed here too.
asio::awaitable<Result<CommandReply>> stop_lan_signaling(CommandCall& call) {
  auto room = call.arg<std::string>("room");
  if (!room) co_return room.error();
  auto state = call.state<lan::LanSignalingState>();
  if (!state) co_return state.error();
  co_return to_reply(co_await lan::stop_lan_signaling(state->get(), call.window(), std::move(*room)));
}

// Differs from start_lan_signaling by a leading id, supplied by the caller. send_lan_signaling and
// disconnect_lan_signaling take an id under the same argument name, together with the calling
// window.
asio::awaitable<Result<CommandReply>> connect_lan_signaling(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) co_return id.error();
  auto room = call.arg<std::string>("room");
  if (!room) co_return room.error();
  auto endpoint = call.arg<std::string>("endpoint");
  if (!endpoint) co_return endpoint.error();
  auto token = call.arg<std::string>("token");
  if (!token) co_return token.error();
  auto state = call.state<lan::LanSignalingState>();
  if (!state) co_return state.error();
  co_return to_reply(co_await lan::connect_lan_signaling(state->get(), call.window(), std::move(*id), std::move(*room),
                                                         std::move(*endpoint), std::move(*token)));
}

Result<CommandReply> send_lan_signaling(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return id.error();
  auto data = call.arg<std::string>("data");
  if (!data) return data.error();
  auto state = call.state<lan::LanSignalingState>();
  if (!state) return state.error();
  // The id is only lent while the data is moved, so a large message is not copied at this point.
  return to_reply(lan::send_lan_signaling(state->get(), call.window(), *id, std::move(*data)));
}

Result<CommandReply> disconnect_lan_signaling(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return id.error();
  auto state = call.state<lan::LanSignalingState>();
  if (!state) return state.error();
  // Answers synchronously, like send_lan_signaling; there is no await between the state lookup and
  // the reply.
  return to_reply(lan::disconnect_lan_signaling(state->get(), call.window(), *id));
}

asio::awaitable<Result<CommandReply>> get_upnp_status(CommandCall& call) {
  auto state = call.state<lan::UpnpState>();
  if (!state) co_return state.error();
  co_return to_reply(co_await lan::get_upnp_status(state->get()));
}

asio::awaitable<Result<CommandReply>> request_upnp_port(CommandCall& call) {
  // Read as a 16-bit unsigned number, so no port above 65535 can reach the UPnP code.
  auto port = call.arg<std::uint16_t>("port");
  if (!port) co_return port.error();
  auto protocol = call.arg<std::string>("protocol");
  if (!protocol) co_return protocol.error();
  auto state = call.state<lan::UpnpState>();
  if (!state) co_return state.error();
  // The protocol text is passed on as received; this body does not check or normalise it, so
  // accepted spellings are decided in lan::request_upnp_port.
  co_return to_reply(co_await lan::request_upnp_port(state->get(), *port, std::move(*protocol)));
}

}  // namespace pexolan::shell::lan_commands
