/*
 * Turns the page's tunnel commands into calls of the tunnel core, and the core's results into
 * replies. A command reads its arguments one by one, returns the first error it meets, and passes
 * require_window before the core acts; except in receive_payload, that check comes after the
 * arguments. The two receive commands meet in handle, and the two native ones share native_args,
 * native_context and signal_reply. Outgoing packets run through the sink built by make_sink, which
 * consults the PayloadState that subscribe and unsubscribe work on, while the tunnels themselves
 * hang on TunnelState.
 */
#include "shell/lib_commands_tunnels.h"

#include "common/runtime.h"
#include "native_video/native_rtc.h"
#include "tunnels/native_tunnel.h"
#include "tunnels/native_tunnel_rtc.h"
#include "tunnels/port_tunnel.h"

#include <nlohmann/json.hpp>

namespace pexolan::shell::tunnel_commands {

namespace {

using tunnels::PayloadState;
using tunnels::TunnelState;

// A default Json is null, which is how a command without a result answers success.
CommandReply null_reply() { return CommandReply(Json()); }

// Adapts core calls that return no value: an error goes through unchanged, and success becomes the
// null reply.
Result<CommandReply> null_reply(Result<void> result) {
  if (!result) return result.error();
  return null_reply();
}

// Packets leave through the native peer, the page's channel or the event to "main".
tunnels::PacketSink make_sink(const AppHandle& app) {
  // The sink keeps its own copy of app, so it can outlive the command that made it. PayloadState
  // is looked up for each packet and not when the sink is built, so the lookup happens at delivery
  // time. The inner callback refers to the sink's copy of app and must not be kept beyond the
  // sink.
  return [app](tunnels::PortTunnelEvent event) -> Result<tunnels::Carrier> {
    auto& payloads = app->states.get<PayloadState>();
    return tunnels::deliver_tunnel_packet(
        payloads,
        [&app](const OrderedJson& payload) { return app->shell.emit_to("main", "port-tunnel-event", payload); },
        std::move(event));
  };
}

// Clock and tick come from the given state and the executor from the application's runtime, so
// tunnel work runs there and not on the command's caller.
tunnels::TunnelEnv make_env(const AppHandle& app, const TunnelState& state) {
  return tunnels::TunnelEnv{app->runtime.executor(), state.clock, state.tick};
}

// Reads one export under the given key. A value that is present but malformed is reported through
// invalid_args, so the page sees the key and the command together with the reader's reason.
Result<tunnels::Export> export_arg(CommandCall& call, std::string_view key) {
  auto node = call.arg<JsonNode>(key);
  if (!node) return node.error();
  auto read = tunnels::read_export_value(*node);
  if (!read) return call.invalid_args(key, read.error().text());
  return read;
}

// Reads the "exports" list as a whole: one bad item fails the command, so the core is never
// configured with part of a list. An empty array is valid here and gives an empty vector; order
// and duplicates are kept.
Result<std::vector<tunnels::Export>> exports_arg(CommandCall& call) {
  auto node = call.arg<JsonNode>("exports");
  if (!node) return node.error();
  // if_array gives null for a node that is not an array; this must be checked before items is used
  // for the reserve and the loop.
  const JsonNode::Array* items = node->if_array();
  if (items == nullptr) return call.invalid_args("exports", json_invalid_type(*node, "a sequence").text());
  std::vector<tunnels::Export> out;
  out.reserve(items->size());
  for (const JsonNode& item : *items) {
    auto read = tunnels::read_export_value(item);
    if (!read) return call.invalid_args("exports", read.error().text());
    out.push_back(std::move(*read));
  }
  return out;
}

// Common end of receive and receive_payload, which differ in how the packet arrives. The core gets
// a shared copy of the TunnelState object, so work it starts can hold on to it after this call
// returns; the environment is built from that same copy. Callers check the window first, since
// nothing here does.
Result<CommandReply> handle(CommandCall& call, std::string scope, std::string peer, tunnels::Packet packet) {
  auto state = call.state<TunnelState>();
  if (!state) return state.error();
  auto shared = std::make_shared<TunnelState>(state->get());
  return null_reply(tunnels::handle_tunnel_packet(make_env(call.app(), *shared), shared, scope, peer, std::move(packet),
                                                  make_sink(call.app())));
}

// The servers as the page gave them, each read as an IceServer, none dropped.
Result<std::vector<rtc::IceServerEntry>> ice_servers_arg(CommandCall& call) {
  auto nodes = call.arg<std::vector<JsonNode>>("iceServers");
  if (!nodes) return nodes.error();
  std::vector<rtc::IceServerEntry> out;
  out.reserve(nodes->size());
  // The first server that cannot be read ends the command with its reason; an empty list is
  // accepted and yields no servers.
  for (const JsonNode& node : *nodes) {
    auto server = native_video::read_ice_server(node);
    if (!server) return call.invalid_args("iceServers", server.error().text());
    out.push_back({std::move(server->urls), std::move(server->username), std::move(server->credential)});
  }
  return out;
}

// Bundles what the native peer calls need. State and environment come from one shared copy, and
// the callbacks capture app by value, because the context is moved into a coroutine and may be
// used long after this function's references are gone.
tunnels::NativeTunnelContext native_context(const AppHandle& app, TunnelState& state) {
  auto shared = std::make_shared<TunnelState>(state);
  tunnels::NativeTunnelContext context;
  context.env = make_env(app, *shared);
  context.state = shared;
  context.sink = make_sink(app);
  context.emit = [app](const OrderedJson& payload) {
    (void)app->shell.emit_to("main", tunnels::kNativeTunnelEventName, payload);
  };
  // The stack calls this factory with the servers and the relay choice to get its peer settings;
  // the tunnel timeouts are added here, so the callers do not pass them.
  context.stack = std::make_shared<tunnels::RtcTunnelStack>(
      app->runtime, [](std::vector<rtc::IceServerEntry> servers, bool relay_only) {
        return native_video::native_peer_settings(std::move(servers), relay_only, tunnels::kNativeTunnelTimeouts);
      });
  context.registry = tunnels::shared_native_tunnel_registry();
  return context;
}

// Separates three outcomes: an error is returned as such, success without a signal answers null,
// and success with a signal answers its JSON form. The optional must be tested before it is
// dereferenced.
Result<CommandReply> signal_reply(Result<std::optional<tunnels::TunnelSignal>> result) {
  if (!result) return result.error();
  if (!*result) return null_reply();
  return CommandReply(tunnels::write_tunnel_signal(**result));
}

// scope, peer, (signal,) iceServers, relayOnly.
Result<tunnels::NativeTunnelArgs> native_args(CommandCall& call, std::optional<tunnels::TunnelSignal>* signal) {
  // The order of reading decides which error the page sees when several arguments are bad. For
  // example, a missing peer is reported before a bad relayOnly. The fields are filled after the
  // last argument has been read, so a caller gets either complete arguments or an error.
  tunnels::NativeTunnelArgs args;
  auto scope = call.arg<std::string>("scope");
  if (!scope) return scope.error();
  auto peer = call.arg<std::string>("peer");
  if (!peer) return peer.error();
  // A null pointer means that the command takes no signal, and the key is then not looked at. With
  // a pointer, the target is written before the servers are read, so it may already hold a value
  // when this function still returns an error.
  if (signal) {
    auto node = call.arg<JsonNode>("signal");
    if (!node) return node.error();
    auto read = tunnels::read_tunnel_signal(*node);
    if (!read) return call.invalid_args("signal", read.error().text());
    *signal = std::move(*read);
  }
  auto servers = ice_servers_arg(call);
  if (!servers) return servers.error();
  auto relay = call.arg<bool>("relayOnly");
  if (!relay) return relay.error();
  args.scope = std::move(*scope);
  args.peer = std::move(*peer);
  args.ice_servers = std::move(*servers);
  args.relay_only = *relay;
  return args;
}

}  // namespace

// Because arguments and state come before the window check, a call with a bad argument from a
// refused window gets the argument error. The core is reached after the check has passed.
Result<CommandReply> configure(CommandCall& call) {
  auto scope = call.arg<std::string>("scope");
  if (!scope) return scope.error();
  auto exports = exports_arg(call);
  if (!exports) return exports.error();
  auto peers = call.arg<std::vector<std::string>>("peers");
  if (!peers) return peers.error();
  auto state = call.state<TunnelState>();
  if (!state) return state.error();
  if (auto guard = call.require_window(); !guard) return guard.error();
  return null_reply(tunnels::configure_port_tunnels(state->get(), *scope, *exports, *peers));
}

// Answers null once the core returns, so the reply does not tell the page whether the scope had
// any tunnels.
Result<CommandReply> stop(CommandCall& call) {
  auto scope = call.arg<std::string>("scope");
  if (!scope) return scope.error();
  auto state = call.state<TunnelState>();
  if (!state) return state.error();
  if (auto guard = call.require_window(); !guard) return guard.error();
  tunnels::stop_port_tunnels(state->get(), *scope);
  return null_reply();
}

Result<CommandReply> status(CommandCall& call) {
  auto scope = call.arg<std::string>("scope");
  if (!scope) return scope.error();
  auto state = call.state<TunnelState>();
  if (!state) return state.error();
  if (auto guard = call.require_window(); !guard) return guard.error();
  auto status = tunnels::get_port_tunnel_status(state->get(), *scope);
  if (!status) return status.error();
  return CommandReply(tunnels::write_tunnel_status(*status));
}

// Opens a forward to one export of a peer. The core gets the sink and a shared copy of the state,
// as the forward goes on working after the command is answered; the reply describes the forward.
Result<CommandReply> connect(CommandCall& call) {
  auto scope = call.arg<std::string>("scope");
  if (!scope) return scope.error();
  auto peer = call.arg<std::string>("peer");
  if (!peer) return peer.error();
  auto target = export_arg(call, "export");
  if (!target) return target.error();
  auto port = call.arg<std::uint16_t>("port");
  if (!port) return port.error();
  auto state = call.state<TunnelState>();
  if (!state) return state.error();
  if (auto guard = call.require_window(); !guard) return guard.error();
  auto sink = make_sink(call.app());
  auto shared = std::make_shared<TunnelState>(state->get());
  auto forward = tunnels::connect_port_tunnel(make_env(call.app(), *shared), shared, std::move(*scope),
                                              std::move(*peer), *target, *port, std::move(sink));
  if (!forward) return forward.error();
  return CommandReply(tunnels::write_tunnel_forward(*forward));
}

Result<CommandReply> disconnect(CommandCall& call) {
  auto scope = call.arg<std::string>("scope");
  if (!scope) return scope.error();
  auto id = call.arg<std::string>("id");
  if (!id) return id.error();
  auto state = call.state<TunnelState>();
  if (!state) return state.error();
  if (auto guard = call.require_window(); !guard) return guard.error();
  tunnels::disconnect_port_tunnel(state->get(), *scope, *id);
  return null_reply();
}

// The JSON form of an incoming packet. State is fetched inside handle, hence after the window
// check.
Result<CommandReply> receive(CommandCall& call) {
  auto scope = call.arg<std::string>("scope");
  if (!scope) return scope.error();
  auto peer = call.arg<std::string>("peer");
  if (!peer) return peer.error();
  auto node = call.arg<JsonNode>("packet");
  if (!node) return node.error();
  auto packet = tunnels::read_packet_value(*node);
  if (!packet) return call.invalid_args("packet", packet.error().text());
  if (auto guard = call.require_window(); !guard) return guard.error();
  return handle(call, std::move(*scope), std::move(*peer), std::move(*packet));
}

// Works on PayloadState, the type the sink looks up for outgoing packets, and not on TunnelState.
// The channel is handed over to the core.
Result<CommandReply> subscribe(CommandCall& call) {
  auto scope = call.arg<std::string>("scope");
  if (!scope) return scope.error();
  auto channel = call.channel("channel");
  if (!channel) return channel.error();
  auto state = call.state<PayloadState>();
  if (!state) return state.error();
  if (auto guard = call.require_window(); !guard) return guard.error();
  return null_reply(tunnels::subscribe_tunnel_payloads(state->get(), *scope, std::move(*channel)));
}

Result<CommandReply> unsubscribe(CommandCall& call) {
  auto scope = call.arg<std::string>("scope");
  if (!scope) return scope.error();
  auto state = call.state<PayloadState>();
  if (!state) return state.error();
  if (auto guard = call.require_window(); !guard) return guard.error();
  tunnels::unsubscribe_tunnel_payloads(state->get(), *scope);
  return null_reply();
}

// The binary form of receive: scope, peer and packet are all decoded from the raw body, so no
// named arguments are read. A call with JSON arguments has no raw body and is refused before
// decoding.
Result<CommandReply> receive_payload(CommandCall& call) {
  if (auto guard = call.require_window(); !guard) return guard.error();
  if (!call.raw_body()) return fail("Binary tunnel payload required");
  auto incoming = tunnels::read_incoming_payload(*call.raw_body());
  if (!incoming) return incoming.error();
  return handle(call, std::move(incoming->scope), std::move(incoming->peer), std::move(incoming->packet));
}

// Context and arguments are moved into the core's coroutine, so it does not depend on locals of
// this one while it is suspended.
boost::asio::awaitable<Result<CommandReply>> connect_native_peer(CommandCall& call) {
  auto args = native_args(call, nullptr);
  if (!args) co_return args.error();
  auto state = call.state<TunnelState>();
  if (!state) co_return state.error();
  if (auto guard = call.require_window(); !guard) co_return guard.error();
  auto context = native_context(call.app(), state->get());
  co_return signal_reply(co_await tunnels::connect_native_tunnel_peer(std::move(context), std::move(*args)));
}

// Dereferencing the signal at the end relies on native_args, which has filled it whenever it
// returns without an error.
boost::asio::awaitable<Result<CommandReply>> signal_native_peer(CommandCall& call) {
  std::optional<tunnels::TunnelSignal> signal;
  auto args = native_args(call, &signal);
  if (!args) co_return args.error();
  auto state = call.state<TunnelState>();
  if (!state) co_return state.error();
  if (auto guard = call.require_window(); !guard) co_return guard.error();
  auto context = native_context(call.app(), state->get());
  co_return signal_reply(
      co_await tunnels::signal_native_tunnel_peer(std::move(context), std::move(*args), std::move(*signal)));
}

}  // namespace pexolan::shell::tunnel_commands
