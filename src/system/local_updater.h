// The updater's hooks used at start-up.
#pragma once

#include "shell/app.h"

namespace pexolan::system {

// Starts the LAN update server when the updater's settings enable it.
void start_update_host_server(const shell::AppHandle& app);

}  // namespace pexolan::system
