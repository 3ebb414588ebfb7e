// What launch_update reaches in the application: the remote-control and capture
// stops of its states and its machine.
#pragma once

#include "system/update_launch.h"

namespace pexolan {
class StateRegistry;
}

namespace pexolan::shell {

// The production hooks with the application's remote-control stop, capture stop and
// machine, where the states hold them; the states must outlive the launch.
system::UpdateLaunchHooks app_update_launch_hooks(const StateRegistry& states);

}  // namespace pexolan::shell
