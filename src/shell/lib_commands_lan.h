// Command entries of LAN networking.
#pragma once

#include "shell/lib_dispatch.h"

namespace pexolan::shell::lan_commands {

// Events of LAN discovery go to the window "main".
void emit_to_main(const AppHandle& app, std::string_view event, const OrderedJson& payload);

Result<CommandReply> get_local_network_identity(CommandCall& call);
// The arguments enabled, deviceId and alias are required even when enabled is false; only lanToken
// may be absent.
Result<CommandReply> configure_lan_discovery(CommandCall& call);
Result<CommandReply> get_lan_discovered_peers(CommandCall& call);
// The awaitable commands read their arguments once awaited, not when called, so call must stay
// alive until the coroutine ends.
boost::asio::awaitable<Result<CommandReply>> send_wol_packet(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> list_lan_interfaces(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> get_interface_stun_servers(CommandCall& call);

// The signaling commands pass the calling window's label along with the room or id.
boost::asio::awaitable<Result<CommandReply>> start_lan_signaling(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> stop_lan_signaling(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> connect_lan_signaling(CommandCall& call);
// Synchronous, unlike start, stop and connect: the reply is complete on return.
Result<CommandReply> send_lan_signaling(CommandCall& call);
Result<CommandReply> disconnect_lan_signaling(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> get_upnp_status(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> request_upnp_port(CommandCall& call);

}  // namespace pexolan::shell::lan_commands
