// Command bodies of the virtual gamepads (module "gamepad").
#pragma once

#include "shell/lib_dispatch.h"

#include <boost/asio/awaitable.hpp>

namespace pexolan::shell::gamepad_commands {

Result<CommandReply> get_gamepads(CommandCall& call);
Result<CommandReply> reorder_gamepads(CommandCall& call);
Result<CommandReply> disconnect_gamepad(CommandCall& call);
Result<CommandReply> recheck_driver(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> install_driver(CommandCall& call);

}  // namespace pexolan::shell::gamepad_commands
