// The service role and its log, and the routines that let a thread follow the
// input desktop.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::win {
class Machine;
}

namespace pexolan::system {

// True exactly when some argument (the program name included) is "--service"; the
// service then runs until it stops.
bool run_service_mode(const std::vector<std::string>& args);

// Appends "[<unix seconds>] <text>\n" to the service log; never fails.
void append_service_log(std::string_view text);
// "service.log" under %PROGRAMDATA%\Pexolan\logs, or "pexolan-service.log" in the
// temporary folder when that variable is missing or the folder cannot be made.
std::filesystem::path service_log_path();

// Moves the calling thread to the desktop that receives input now (after a switch
// to or from the secure desktop). True when the thread now uses it; false for every
// failure, also for a thread that owns windows or hooks, which the system keeps
// where it is.
bool attach_input_desktop(win::Machine& machine);
// True when the calling thread's desktop has the same name (exactly) as the input
// desktop; false for every failure.
bool is_thread_on_input_desktop(win::Machine& machine);

}  // namespace pexolan::system
