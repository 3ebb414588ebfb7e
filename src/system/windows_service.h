// The service role (PexolanService) and its log, the status pipe it serves, and the
// routines that let a thread follow the input desktop.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::win {
class Machine;
}

namespace pexolan::system {

inline constexpr std::string_view kServiceName = "PexolanService";
inline constexpr std::string_view kServicePipeName = "\\\\.\\pipe\\Pexolan_ServiceIPC";

// Set by the control handler on stop or shutdown; read by the service's wait loop
// and the pipe server. Process-wide, as the service role has one service.
extern std::atomic<bool> service_stop_requested;

struct ServiceRoleOptions {
  // Where the pipe's socket is made; empty: "pexolan-service-<uid>" in the temporary folder.
  std::filesystem::path pipe_folder;
  // The wait loop's pause between looks at the stop flag; empty: a real sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
  // How long the pipe waits for the request of a connected client before it
  // answers it as an empty request, so that one silent client cannot hold the pipe.
  std::chrono::milliseconds request_limit = std::chrono::seconds(2);
};

// True exactly when some argument (the program name included) is "--service"; the
// service then runs until it stops (or the dispatcher fails when started by hand).
bool run_service_mode(const std::vector<std::string>& args);
bool run_service_mode(const std::vector<std::string>& args, win::Machine& machine, const ServiceRoleOptions& options);

// "[<unix seconds>] <text>\n"; seconds are 0 for a time before 1970.
std::string service_log_line(std::chrono::system_clock::time_point now, std::string_view text);
// The service log's size at which it is moved to "<name>.1" (replacing the older
// copy) and begun anew.
inline constexpr std::size_t kMaxServiceLogBytes = 1024 * 1024;
// Appends one line to the service log (open, append, close); never fails.
void append_service_log(std::string_view text);
// "service.log" in "Pexolan\logs" under %PROGRAMDATA% (or, without it, under this
// user's private temporary folder), the folders made when missing; when they cannot
// be made, "pexolan-service.log" in that temporary folder.
std::filesystem::path service_log_path();

// ---- The status pipe ----

// Clients served side by side, in all and of one user; more are closed unanswered.
inline constexpr std::size_t kMaxServicePipeClients = 32;
inline constexpr std::size_t kMaxServicePipeClientsPerUser = 8;
// The most bytes of a request that are read.
inline constexpr std::size_t kServicePipeRequestLimit = 256;
// A request as the server judges it: the first 256 bytes, invalid UTF-8 replaced by
// U+FFFD, Unicode white space trimmed at both ends.
std::string decode_service_pipe_request(std::string_view bytes);
// The reply line for a decoded request; `attach` moves the serving thread to the
// input desktop (for "ATTACH_INPUT_DESKTOP" only).
std::string service_pipe_reply(std::string_view request, const std::function<bool()>& attach);

// The pipe thread's body: serves the pipe on a single-threaded runtime until the
// stop flag is seen while it waits for a client.
void run_service_ipc_thread(win::Machine& machine, const ServiceRoleOptions& options);
// The pipe folder the options name.
std::filesystem::path service_pipe_folder(const ServiceRoleOptions& options);

// ---- Desktop ----

// Moves the calling thread to the desktop that receives input now (after a switch
// to or from the secure desktop). True when the thread now uses it; false for every
// failure, also for a thread that owns windows or hooks, which the system keeps
// where it is.
bool attach_input_desktop(win::Machine& machine);
// True when the calling thread's desktop has the same name (exactly) as the input
// desktop; false for every failure.
bool is_thread_on_input_desktop(win::Machine& machine);

}  // namespace pexolan::system
