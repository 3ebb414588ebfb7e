/*
 * Gives the page the updater's settings and the update check, and starts the LAN update server.
 * All of it works from the places of updater_places, which are built anew for each use, so nothing
 * is kept here between commands. Saving settings also triggers the server start, which ties the
 * two together.
 */
#include "shell/lib_commands_updater.h"

#include "lan/lan_discovery.h"
#include "shell/lib_data_dir.h"
#include "system/local_updater.h"
#include "system/update_check.h"
#include "system/updater_config.h"

#include <nlohmann/json.hpp>

namespace pexolan::shell::updater_commands {

// The data directory is passed as a function, because app_data_dir can fail and creates the
// folder; that happens when the updater asks for it.
system::UpdaterPlaces updater_places() {
  return system::process_updater_places([] { return app_data_dir(); });
}

// try_get yields a pointer that may be null when no slot is managed, and it is passed on as it is.
void start_update_host_server(const AppHandle& app) {
  system::start_update_host_server(app->states.try_get<system::UpdateServerSlot>(), app->runtime, app->args,
                                   updater_places());
}

Result<CommandReply> get_updater_config(CommandCall&) {
  return CommandReply(system::to_json(system::load_updater_config(updater_places())));
}

// Host and external address and the server switch may be left out, the other three values must be
// present. Everything is read before the save, so a bad argument leaves the stored settings alone.
Result<CommandReply> set_updater_config(CommandCall& call) {
  system::UpdaterConfigUpdate update;
  auto update_dir = call.arg<std::string>("updateDir");
  if (!update_dir) return update_dir.error();
  auto host_url = call.optional_arg<std::string>("hostUrl");
  if (!host_url) return host_url.error();
  auto external_url = call.optional_arg<std::string>("externalUrl");
  if (!external_url) return external_url.error();
  auto host_server_enabled = call.optional_arg<bool>("hostServerEnabled");
  if (!host_server_enabled) return host_server_enabled.error();
  auto auto_check = call.arg<bool>("autoCheck");
  if (!auto_check) return auto_check.error();
  auto auto_install = call.arg<bool>("autoInstall");
  if (!auto_install) return auto_install.error();
  update.update_dir = std::move(*update_dir);
  update.host_url = std::move(*host_url);
  update.external_url = std::move(*external_url);
  update.host_server_enabled = *host_server_enabled;
  update.auto_check = *auto_check;
  update.auto_install = *auto_install;
  auto saved = system::save_updater_config(updater_places(), update);
  if (!saved) return saved.error();
  // Must follow the save, since the server is started from the stored settings. The reply is built
  // from the saved values and carries no outcome of the start.
  start_update_host_server(call.app());
  return CommandReply(system::to_json(*saved));
}

boost::asio::awaitable<Result<CommandReply>> check_local_updates(CommandCall&) {
  // Version, portable mode and the list of LAN peers are taken before the check is awaited; a peer
  // found later is not part of this check.
  system::UpdateCheckContext context{PEXOLAN_VERSION, is_portable_mode()};
  auto check = system::check_local_updates(updater_places(), lan::snapshot_lan_peers(), context);
  auto reply = co_await std::move(check);
  co_return to_reply(std::move(reply));
}

}  // namespace pexolan::shell::updater_commands
