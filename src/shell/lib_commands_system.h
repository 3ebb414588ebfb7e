// Command entries of the system integration: the Windows service.
#pragma once

#include "shell/lib_dispatch.h"

namespace pexolan::shell::system_commands {

boost::asio::awaitable<Result<CommandReply>> get_windows_service_status(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> install_windows_service(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> uninstall_windows_service(CommandCall& call);

}  // namespace pexolan::shell::system_commands
