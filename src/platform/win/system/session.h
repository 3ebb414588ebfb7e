// The user's session: locking the workstation and the process's elevation.
#pragma once

#include "common/result.h"

namespace pexolan::win {

class ProcessLauncher;

// Asks the session manager to lock the session (LockWorkStation); the error is the
// system's text. On Linux: "loginctl lock-session".
Result<void> lock_workstation(ProcessLauncher& launcher);

// True when the process runs with high or system integrity (here: as root).
bool is_process_elevated();

}  // namespace pexolan::win
