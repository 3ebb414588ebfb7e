// Command entries of the updater: its settings and the update check.
#pragma once

#include "shell/lib_dispatch.h"

namespace pexolan::shell::updater_commands {

Result<CommandReply> get_updater_config(CommandCall& call);
Result<CommandReply> set_updater_config(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> check_local_updates(CommandCall& call);

}  // namespace pexolan::shell::updater_commands
