/*
 * Answers gamepad commands by handing the shared RemoteControl host to the remote_control
 * functions and returning their result as JSON. The synchronous commands get the host through
 * guarded_host, which also stores an emitter on it, and reply with a GamepadStatus turned into
 * JSON by status_reply. The driver installation is a coroutine that fetches the host itself and
 * replies with its own kind of result.
 */
#include "shell/lib_commands_gamepad.h"

#include "remote_control/gamepad.h"
#include "remote_control/gamepad_driver_install.h"
#include "remote_control/remote_control_state.h"
#include "shell/lib_commands_remote_control.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace pexolan::shell::gamepad_commands {

namespace {

using remote_control::RemoteControl;

// The window guard, then the host with the caller's handle remembered.
Result<std::reference_wrapper<RemoteControl>> guarded_host(CommandCall& call) {
  if (auto guard = call.require_window(); !guard) return guard.error();
  auto host = call.state<RemoteControl>();
  if (!host) return host.error();
  // Stored before the command goes on, so the host already holds this application's emitter when
  // the gamepad function is called.
  host->get().remember_emitter(remote_control_commands::emitter_of(call.app()));
  return host;
}

Result<CommandReply> status_reply(const remote_control::GamepadStatus& status) {
  return CommandReply(remote_control::gamepad_status_json(status));
}

}  // namespace

Result<CommandReply> get_gamepads(CommandCall& call) {
  auto host = guarded_host(call);
  if (!host) return host.error();
  return status_reply(remote_control::request_gamepad_snapshot(host->get()));
}

Result<CommandReply> reorder_gamepads(CommandCall& call) {
  auto ordered = call.arg<std::vector<std::string>>("orderedIds");
  if (!ordered) return ordered.error();
  auto host = guarded_host(call);
  if (!host) return host.error();
  // Reordering comes before the snapshot request, so the reply is asked for only after the new
  // order was handed over.
  remote_control::reorder_gamepads(host->get(), std::move(*ordered));
  return status_reply(remote_control::request_gamepad_snapshot(host->get()));
}

Result<CommandReply> disconnect_gamepad(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return id.error();
  auto host = guarded_host(call);
  if (!host) return host.error();
  return status_reply(remote_control::request_gamepad_disconnect(host->get(), *id));
}

Result<CommandReply> recheck_driver(CommandCall& call) {
  auto host = guarded_host(call);
  if (!host) return host.error();
  return status_reply(remote_control::request_gamepad_driver_recheck(host->get()));
}

boost::asio::awaitable<Result<CommandReply>> install_driver(CommandCall& call) {
  if (auto guard = call.require_window(); !guard) co_return guard.error();
  auto host = call.state<RemoteControl>();
  if (!host) co_return host.error();
  // The emitter is an argument here because this path does not go through guarded_host, which
  // would store it. The host reference is held across the await, so RemoteControl must outlive the
  // installation.
  auto installed = co_await remote_control::install_gamepad_driver(host->get(), call.app()->runtime,
                                                                   remote_control_commands::emitter_of(call.app()));
  if (!installed) co_return installed.error();
  co_return CommandReply(remote_control::gamepad_driver_install_result_json(*installed));
}

}  // namespace pexolan::shell::gamepad_commands
