// Command entries of the updater: its settings and the update check.
#pragma once

#include "shell/lib_dispatch.h"
#include "system/updater_config.h"

namespace pexolan::shell::updater_commands {

// The updater's places in this process: the application's data directory and the
// running executable.
system::UpdaterPlaces updater_places();
// The LAN update server as the saved settings want it (system::start_update_host_server
// with the application's slot, runtime, arguments and places).
void start_update_host_server(const AppHandle& app);

Result<CommandReply> get_updater_config(CommandCall& call);
Result<CommandReply> set_updater_config(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> check_local_updates(CommandCall& call);

}  // namespace pexolan::shell::updater_commands
