/*
 * Connects the stream pointer overlay commands to the remote_control functions that do the work,
 * both as coroutines awaiting the service. Each checks the window guard and fetches the shared
 * RemoteControl state before awaiting, and passes the application's shell along. Updating replies
 * null on success, and fetching replies with the visuals themselves.
 */
#include "shell/lib_commands_stream_pointer.h"

#include "remote_control/remote_control_state.h"
#include "remote_control/stream_pointer.h"
#include "shell/app.h"

#include <nlohmann/json.hpp>

namespace pexolan::shell::stream_pointer_commands {

using remote_control::RemoteControl;

boost::asio::awaitable<Result<CommandReply>> update_overlay(CommandCall& call) {
  remote_control::PointerOverlayUpdateArgs args;
  auto visuals = call.arg<std::vector<remote_control::PointerVisual>>("visuals");
  if (!visuals) co_return visuals.error();
  auto session = call.optional_arg<std::string>("sessionId");
  if (!session) co_return session.error();
  auto drawings = call.optional_arg<bool>("drawingsIncluded");
  if (!drawings) co_return drawings.error();
  if (auto guard = call.require_window(); !guard) co_return guard.error();
  auto host = call.state<RemoteControl>();
  if (!host) co_return host.error();
  args.visuals = std::move(*visuals);
  args.session_id = std::move(*session);
  // Stays an optional, so the service can tell an absent drawingsIncluded from an explicit false.
  args.drawings_included = *drawings;
  // The host reference is held across this await, so RemoteControl must outlive it; args is moved
  // and is spent afterwards.
  auto done = co_await remote_control::update_stream_pointer_overlay(host->get(), call.app()->shell, std::move(args));
  if (!done) co_return done.error();
  co_return CommandReply(OrderedJson());
}

boost::asio::awaitable<Result<CommandReply>> get_visuals(CommandCall& call) {
  if (auto guard = call.require_window(); !guard) co_return guard.error();
  auto host = call.state<RemoteControl>();
  if (!host) co_return host.error();
  auto visuals = co_await remote_control::get_stream_pointer_visuals(host->get(), call.app()->shell, call.window());
  if (!visuals) co_return visuals.error();
  co_return CommandReply(std::move(*visuals));
}

}  // namespace pexolan::shell::stream_pointer_commands
