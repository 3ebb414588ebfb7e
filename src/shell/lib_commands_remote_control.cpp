#include "shell/lib_commands_remote_control.h"

#include "common/runtime.h"
#include "platform/webview/shell.h"
#include "remote_control/clipboard_sync.h"
#include "remote_control/remote_control.h"
#include "remote_control/remote_control_elevation.h"

#include <nlohmann/json.hpp>

namespace pexolan::shell::remote_control_commands {

namespace {

using remote_control::RemoteControl;

Result<CommandReply> null_reply(Result<void> r) {
  if (!r) return r.error();
  return CommandReply(OrderedJson());
}

Result<CommandReply> bool_reply(Result<bool> r) {
  if (!r) return r.error();
  return CommandReply(OrderedJson(*r));
}

}  // namespace

remote_control::EventEmitter emitter_of(const AppHandle& app) {
  return [app](std::string_view label, std::string_view event, const OrderedJson& payload) {
    (void)app->shell.emit_to(label, event, payload);
  };
}

Result<CommandReply> apply_input(CommandCall& call) {
  auto controller = call.arg<std::string>("controllerId");
  if (!controller) return controller.error();
  auto session = call.optional_arg<std::string>("sessionId");
  if (!session) return session.error();
  auto raw = call.arg<JsonNode>("event");
  if (!raw) return raw.error();
  auto event = remote_control::deserialize_remote_input_event(*raw);
  if (!event) return call.invalid_args("event", event.error().text());
  if (auto guard = call.require_window(); !guard) return guard.error();
  auto host = call.state<RemoteControl>();
  if (!host) return host.error();
  auto result = remote_control::apply_remote_control_input(host->get(), call.window(), *controller, *session, *event);
  if (!result) return result.error();
  return CommandReply(remote_control::remote_input_result_json(*result));
}

Result<CommandReply> set_active(CommandCall& call) {
  auto active = call.arg<bool>("active");
  if (!active) return active.error();
  if (auto guard = call.require_window(); !guard) return guard.error();
  auto host = call.state<RemoteControl>();
  if (!host) return host.error();
  return null_reply(remote_control::set_remote_control_active(host->get(), call.window(), *active, emitter_of(call.app())));
}

Result<CommandReply> release_inputs(CommandCall& call) {
  auto controller = call.optional_arg<std::string>("controllerId");
  if (!controller) return controller.error();
  if (auto guard = call.require_window(); !guard) return guard.error();
  auto host = call.state<RemoteControl>();
  if (!host) return host.error();
  return null_reply(remote_control::release_remote_control_inputs(host->get(), call.window(), *controller));
}

Result<CommandReply> set_native_peer(CommandCall& call) {
  remote_control::NativePeerUpdate update;
  auto peer = call.arg<std::string>("peerId");
  if (!peer) return peer.error();
  auto media = call.arg<std::string>("mediaId");
  if (!media) return media.error();
  auto session = call.optional_arg<std::string>("sessionId");
  if (!session) return session.error();
  auto authorized = call.arg<bool>("authorized");
  if (!authorized) return authorized.error();
  auto mouse = call.arg<bool>("mouseEnabled");
  if (!mouse) return mouse.error();
  auto keyboard = call.arg<bool>("keyboardEnabled");
  if (!keyboard) return keyboard.error();
  auto gamepad = call.optional_arg<bool>("gamepadEnabled");
  if (!gamepad) return gamepad.error();
  if (auto guard = call.require_window(); !guard) return guard.error();
  auto host = call.state<RemoteControl>();
  if (!host) return host.error();
  update.peer_id = std::move(*peer);
  update.media_id = std::move(*media);
  update.session_id = std::move(*session);
  update.authorized = *authorized;
  update.mouse_enabled = *mouse;
  update.keyboard_enabled = *keyboard;
  update.gamepad_enabled = *gamepad;
  return null_reply(remote_control::set_remote_control_native_peer(host->get(), call.window(), update));
}

Result<CommandReply> set_host_priority_enabled(CommandCall& call) {
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) return enabled.error();
  if (auto guard = call.require_window(); !guard) return guard.error();
  auto host = call.state<RemoteControl>();
  if (!host) return host.error();
  return bool_reply(remote_control::set_remote_control_host_priority_enabled(host->get(), call.window(), *enabled));
}

Result<CommandReply> is_elevation_ready(CommandCall& call) {
  if (auto guard = call.require_window(); !guard) return guard.error();
  auto host = call.state<RemoteControl>();
  if (!host) return host.error();
  return bool_reply(remote_control::is_remote_control_elevation_ready(host->get(), call.window()));
}

Result<CommandReply> set_controller_elevation(CommandCall& call) {
  auto controller = call.arg<std::string>("controllerId");
  if (!controller) return controller.error();
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) return enabled.error();
  if (auto guard = call.require_window(); !guard) return guard.error();
  auto host = call.state<RemoteControl>();
  if (!host) return host.error();
  return null_reply(
      remote_control::set_remote_control_controller_elevation(host->get(), call.window(), *controller, *enabled));
}

boost::asio::awaitable<Result<CommandReply>> enable_elevation(CommandCall& call) {
  if (auto guard = call.require_window(); !guard) co_return guard.error();
  auto host = call.state<RemoteControl>();
  if (!host) co_return host.error();
  RemoteControl& remote = host->get();
  const std::string window = call.window();
  // The consent prompt and the wait for the helper block: they run on the blocking pool.
  auto work = [&remote, window] { return remote_control::enable_remote_control_elevation(remote, window); };
  Result<bool> result = co_await call.app()->runtime.spawn_blocking(work);
  co_return bool_reply(std::move(result));
}

Result<CommandReply> read_local_clipboard_text(CommandCall& call) {
  auto sync = call.state<remote_control::ClipboardSync>();
  if (!sync) return sync.error();
  auto text = sync->get().read_clipboard_text();
  if (!text) return text.error();
  return CommandReply(*text ? OrderedJson(**text) : OrderedJson());
}

Result<CommandReply> write_remote_clipboard_text(CommandCall& call) {
  auto text = call.arg<std::string>("text");
  if (!text) return text.error();
  auto sync = call.state<remote_control::ClipboardSync>();
  if (!sync) return sync.error();
  return null_reply(sync->get().write_remote_clipboard_text(*text));
}

Result<CommandReply> set_clipboard_watch_enabled(CommandCall& call) {
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) return enabled.error();
  auto sync = call.state<remote_control::ClipboardSync>();
  if (!sync) return sync.error();
  sync->get().set_clipboard_watch_enabled(*enabled, emitter_of(call.app()));
  return CommandReply(OrderedJson());
}

}  // namespace pexolan::shell::remote_control_commands
