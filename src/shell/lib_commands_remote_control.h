// Command bodies of host remote control (the main window's commands).
#pragma once

#include "remote_control/remote_control_state.h"
#include "shell/lib_dispatch.h"

namespace pexolan::shell::remote_control_commands {

// Sends the host's events through the application's windows (the remembered handle).
remote_control::EventEmitter emitter_of(const AppHandle& app);

Result<CommandReply> apply_input(CommandCall& call);
Result<CommandReply> set_active(CommandCall& call);
Result<CommandReply> release_inputs(CommandCall& call);
Result<CommandReply> set_native_peer(CommandCall& call);
Result<CommandReply> set_host_priority_enabled(CommandCall& call);
Result<CommandReply> is_elevation_ready(CommandCall& call);
Result<CommandReply> set_controller_elevation(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> enable_elevation(CommandCall& call);
Result<CommandReply> read_local_clipboard_text(CommandCall& call);
Result<CommandReply> write_remote_clipboard_text(CommandCall& call);
Result<CommandReply> set_clipboard_watch_enabled(CommandCall& call);
// The stream windows' immersive keys, mouse lock and cursor clip.
Result<CommandReply> set_immersive(CommandCall& call);
Result<CommandReply> set_mouse_lock(CommandCall& call);
Result<CommandReply> set_cursor_clip(CommandCall& call);

}  // namespace pexolan::shell::remote_control_commands
