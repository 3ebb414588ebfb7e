// The updater's hooks used at start-up and after every settings save.
#pragma once

#include "system/update_server.h"
#include "system/updater_config.h"

#include <span>
#include <string>

namespace pexolan::system {

// Starts, restarts or stops the LAN update server as the settings want it (enabled,
// and the update folder exists), on 0.0.0.0:49156, announcing its port to LAN
// discovery. Nothing in the service role ("--service" among the arguments), nor
// without a slot (the application holds none).
void start_update_host_server(UpdateServerSlot* slot, Runtime& runtime, std::span<const std::string> args,
                              const UpdaterPlaces& places);

// The same on a given slot, arguments and settings; `listener` gives the address,
// the port and the announcement (its update_dir is taken from the settings).
void start_update_host_server(UpdateServerSlot& slot, Runtime& runtime, std::span<const std::string> args,
                              const UpdaterPlaces& places, UpdateServerOptions listener);

}  // namespace pexolan::system
