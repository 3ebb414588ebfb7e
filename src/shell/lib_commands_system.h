// Command entries of the system integration: the Windows service, power and volume,
// and the firewall rules.
#pragma once

#include "shell/lib_dispatch.h"

namespace pexolan::shell::system_commands {

boost::asio::awaitable<Result<CommandReply>> get_windows_service_status(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> install_windows_service(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> uninstall_windows_service(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> schedule_system_power(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> system_volume_control(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> check_firewall_permissions(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> request_firewall_permissions(CommandCall& call);

}  // namespace pexolan::shell::system_commands
