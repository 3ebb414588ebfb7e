/*
 * Locks the session by passing loginctl to the process launcher, and reads elevation from the
 * effective user id.
 */
#include "platform/win/system/session.h"

#include "platform/win/system/launcher.h"

#include <unistd.h>

namespace pexolan::win {

Result<void> lock_workstation(ProcessLauncher& launcher) {
  return launcher.launch_detached({"loginctl", {"lock-session"}});
}

bool is_process_elevated() { return ::geteuid() == 0; }

}  // namespace pexolan::win
