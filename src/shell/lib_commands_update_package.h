// Command entries of the update package: the local update, the peer-to-peer update
// and the folder a received package is stored in.
#pragma once

#include "shell/lib_dispatch.h"

namespace pexolan::shell::update_package_commands {

boost::asio::awaitable<Result<CommandReply>> apply_local_update(CommandCall& call);
Result<CommandReply> get_p2p_update_source(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> apply_p2p_update_file(CommandCall& call);
Result<CommandReply> get_temp_update_dir(CommandCall& call);

}  // namespace pexolan::shell::update_package_commands
