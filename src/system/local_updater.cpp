/*
 * Brings the LAN update server held in a slot into line with the updater settings. One overload
 * fills in the fixed address, port and announcement; the other loads the settings and makes a
 * single restart call on the slot, with options to serve the folder or with none to stop.
 */
#include "system/local_updater.h"

#include "common/log.h"
#include "common/runtime.h"
#include "lan/lan_discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace pexolan::system {

namespace fs = std::filesystem;

namespace {

// A folder that another user may write to could have any file put into what this
// installation serves to the LAN: such a folder is not served.
bool writable_by_others(const fs::path& folder) {
  struct stat info {};
  // A folder whose owner and mode cannot be read counts as writable by others.
  if (::stat(folder.c_str(), &info) != 0) return true;
  // Either bit is enough: mode 0775 is refused for its group bit, 0755 passes.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
  // An owner can change the mode at will, so only this process's user or root may own it.
  return info.st_uid != ::geteuid() && info.st_uid != 0;
}

}  // namespace

void start_update_host_server(UpdateServerSlot& slot, Runtime& runtime, std::span<const std::string> args,
                              const UpdaterPlaces& places, UpdateServerOptions listener) {
  // Returns before the slot is touched, so a server already in it stays as it is.
  if (std::find(args.begin(), args.end(), "--service") != args.end()) return;
  const UpdaterConfig config = load_updater_config(places);
  std::error_code ec;
  const bool wanted = config.host_server_enabled && fs::exists(config.update_dir, ec) && !ec;
  if (!wanted) {
    slot.restart(runtime, std::nullopt, listener.announce);
    return;
  }
  if (writable_by_others(config.update_dir)) {
    log_line(LogLevel::Warn, "updater.server",
             "Pasta de atualizações gravável por outros usuários; servidor HTTP de atualizações LAN não iniciado: " +
                 config.update_dir);
    slot.restart(runtime, std::nullopt, listener.announce);
    return;
  }
  listener.update_dir = config.update_dir;
  slot.restart(runtime, std::move(listener), {});
}

void start_update_host_server(UpdateServerSlot* slot, Runtime& runtime, std::span<const std::string> args,
                              const UpdaterPlaces& places) {
  if (slot == nullptr) return;
  UpdateServerOptions listener;
  listener.address = "0.0.0.0";
  listener.port = kUpdateServerPort;
  listener.announce = [](std::uint16_t port) { lan::set_lan_update_port(port); };
  start_update_host_server(*slot, runtime, args, places, std::move(listener));
}

}  // namespace pexolan::system
