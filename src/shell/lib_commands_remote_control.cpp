/*
 * Turns window commands into calls on the remote_control services and their results into JSON
 * replies. Bodies that need the shared RemoteControl state read their arguments first, then check
 * the window guard, then fetch the state; a failing step returns its error before the service is
 * reached. The stream-window commands pack the caller into a StreamWindowCall, whose callbacks
 * look up native window data on demand. The clipboard commands work on the ClipboardSync state
 * instead. Events travel back through emitter_of, which addresses a window by its label.
 */
#include "shell/lib_commands_remote_control.h"

#include "common/runtime.h"
#include "platform/webview/shell.h"
#include "remote_control/clipboard_sync.h"
#include "remote_control/remote_control.h"
#include "remote_control/remote_control_elevation.h"
#include "remote_control/remote_control_stream_window.h"
#include "common/json_record.h"
#include "platform/webview/desktop_shell_link.h"

#include <nlohmann/json.hpp>

namespace pexolan::shell::remote_control_commands {

namespace {

using remote_control::RemoteControl;

// For services with nothing to report: success becomes JSON null, so the caller tells success from
// failure by the reply kind and not by a value.
Result<CommandReply> null_reply(Result<void> r) {
  if (!r) return r.error();
  return CommandReply(OrderedJson());
}

// Keeps false apart from failure: a service that answers false gives a successful reply holding
// false, and only a failed Result becomes an error.
Result<CommandReply> bool_reply(Result<bool> r) {
  if (!r) return r.error();
  return CommandReply(OrderedJson(*r));
}

// The calling window as the stream-window services ask for it.
remote_control::StreamWindowCall stream_window_of(const CommandCall& call) {
  remote_control::StreamWindowCall window;
  window.label = call.window();
  // The callbacks below capture copies of this handle and of the label, not a reference to call.
  AppHandle app = call.app();
  // The native windows are looked up when the callback is invoked, not when it is built, so a
  // shell without them gives an error only to a service that asks for the handle.
  window.native_handle = [app, label = window.label]() -> Result<win::Hwnd> {
    win::NativeWindows* windows = win::native_windows_of(app->shell);
    if (windows == nullptr) return fail(std::string(win::kNoNativeWindowsText));
    return windows->native_handle(label);
  };
  // Separate from native_handle, so a service that needs only the scale factor does not depend on
  // getting the handle.
  window.scale_factor = [app, label = window.label]() -> Result<double> {
    win::NativeWindows* windows = win::native_windows_of(app->shell);
    if (windows == nullptr) return fail(std::string(win::kNoNativeWindowsText));
    return windows->scale_factor(label);
  };
  window.emitter = emitter_of(app);
  return window;
}

// "rect": a CursorClipRectPayload, absent or null for none.
Result<std::optional<remote_control::CursorClipRectPayload>> clip_rect_arg(const CommandCall& call) {
  auto node = call.optional_arg<JsonNode>("rect");
  if (!node) return node.error();
  // A successful result holding an empty optional means no rectangle, which differs from the error
  // returned for a malformed one.
  if (!*node) return std::optional<remote_control::CursorClipRectPayload>();
  remote_control::CursorClipRectPayload rect;
  RecordReader reader(**node, "CursorClipRectPayload");
  // All four edges are required once a rectangle is given: an object with left, top and width but
  // no height is refused, not filled in with a default.
  reader.required("left", rect.left).required("top", rect.top).required("width", rect.width).required("height", rect.height);
  // Reader problems surface only at finish(), so rect must not be used before this check. The
  // reader's text is reported as an error of the argument "rect".
  if (auto read = reader.finish(); !read) return call.invalid_args("rect", read.error().text());
  return std::optional(rect);
}

}  // namespace

// The returned function owns a copy of the handle, so it can be stored and called after the
// command has ended. The result of emit_to is dropped, so a failed delivery does not reach the
// service that sent the event.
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
  // Taken as a raw JSON node because the event has its own deserializer; the next step turns it
  // into a typed event.
  auto raw = call.arg<JsonNode>("event");
  if (!raw) return raw.error();
  auto event = remote_control::deserialize_remote_input_event(*raw);
  // A node that is present but does not describe a valid event is reported as a bad "event"
  // argument, in the same form as clip_rect_arg uses.
  if (!event) return call.invalid_args("event", event.error().text());
  if (auto guard = call.require_window(); !guard) return guard.error();
  auto host = call.state<RemoteControl>();
  if (!host) return host.error();
  // The controller and session come from the arguments, but the window label comes from the call
  // itself, so the payload cannot choose it.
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
  // Passes an emitter on every call, also when active is false.
  return null_reply(remote_control::set_remote_control_active(host->get(), call.window(), *active, emitter_of(call.app())));
}

Result<CommandReply> release_inputs(CommandCall& call) {
  // Optional here, unlike in apply_input; when absent, the service receives an empty optional in
  // place of a controller id.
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
  // An absent gamepadEnabled stays an empty optional through to the service, so it can be told
  // apart from an explicit false. The mouse and keyboard flags are required and have no such third
  // state.
  auto gamepad = call.optional_arg<bool>("gamepadEnabled");
  if (!gamepad) return gamepad.error();
  if (auto guard = call.require_window(); !guard) return guard.error();
  auto host = call.state<RemoteControl>();
  if (!host) return host.error();
  // The update is filled only after every argument, the guard and the state lookup have succeeded,
  // so the service never gets a half-filled one. The strings are moved out and must not be read
  // again below.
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
  // The reply carries the boolean the service returns, which need not equal the requested value.
  return bool_reply(remote_control::set_remote_control_host_priority_enabled(host->get(), call.window(), *enabled));
}

Result<CommandReply> is_elevation_ready(CommandCall& call) {
  if (auto guard = call.require_window(); !guard) return guard.error();
  auto host = call.state<RemoteControl>();
  if (!host) return host.error();
  // A plain query that runs inline; enable_elevation is the call that may block.
  return bool_reply(remote_control::is_remote_control_elevation_ready(host->get(), call.window()));
}

// Works on one controller named by the caller, while enable_elevation takes no controller and acts
// for the calling window.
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
  // Copied so that the work on the pool thread does not reach into call. RemoteControl is captured
  // by reference and must outlive the work.
  const std::string window = call.window();
  // The consent prompt and the wait for the helper block: they run on the blocking pool.
  auto work = [&remote, window] { return remote_control::enable_remote_control_elevation(remote, window); };
  // The coroutine is suspended here until the work ends, so its thread is free to serve other
  // commands meanwhile.
  Result<bool> result = co_await call.app()->runtime.spawn_blocking(work);
  co_return bool_reply(std::move(result));
}

Result<CommandReply> read_local_clipboard_text(CommandCall& call) {
  auto sync = call.state<remote_control::ClipboardSync>();
  if (!sync) return sync.error();
  auto text = sync->get().read_clipboard_text();
  if (!text) return text.error();
  // An empty optional is not a failure: it becomes JSON null, while a clipboard holding "abc"
  // becomes the string "abc" and an empty text stays an empty string.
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
  // Gives back no result to check, so once the argument and the state are found the reply is
  // always null.
  sync->get().set_clipboard_watch_enabled(*enabled, emitter_of(call.app()));
  return CommandReply(OrderedJson());
}

}  // namespace pexolan::shell::remote_control_commands

namespace pexolan::shell::remote_control_commands {

Result<CommandReply> set_immersive(CommandCall& call) {
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) return enabled.error();
  auto hover = call.optional_arg<bool>("hoverActive");
  if (!hover) return hover.error();
  if (auto guard = call.require_window(); !guard) return guard.error();
  auto host = call.state<RemoteControl>();
  if (!host) return host.error();
  // An absent hoverActive counts as false here, so the service sees a plain boolean and cannot
  // tell absent from false.
  return null_reply(
      remote_control::set_remote_control_immersive(host->get(), stream_window_of(call), *enabled, hover->value_or(false)));
}

Result<CommandReply> set_mouse_lock(CommandCall& call) {
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) return enabled.error();
  // Parsed even when enabled is false, so a malformed rectangle fails an unlock request too.
  auto rect = clip_rect_arg(call);
  if (!rect) return rect.error();
  if (auto guard = call.require_window(); !guard) return guard.error();
  auto host = call.state<RemoteControl>();
  if (!host) return host.error();
  // Replies with the service's boolean, whereas set_cursor_clip replies null on success.
  return bool_reply(remote_control::set_remote_control_mouse_lock(host->get(), stream_window_of(call), *enabled, *rect));
}

Result<CommandReply> set_cursor_clip(CommandCall& call) {
  auto rect = clip_rect_arg(call);
  if (!rect) return rect.error();
  if (auto guard = call.require_window(); !guard) return guard.error();
  auto host = call.state<RemoteControl>();
  if (!host) return host.error();
  // An absent or null rectangle reaches the service as an empty optional; there is no separate
  // enabled flag as in set_mouse_lock.
  return null_reply(remote_control::set_remote_control_cursor_clip(host->get(), stream_window_of(call), *rect));
}

}  // namespace pexolan::shell::remote_control_commands
