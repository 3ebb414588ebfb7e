// The program's entry: the crash hook, then the role chosen from the command line
// (elevated input helper, service, or the application).
#pragma once

#include "common/panic.h"

#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::win {
class MessageBoxSink;
}

namespace pexolan::shell {

using Args = std::vector<std::string>;

// What app_main calls in each role; the program passes the real ones, tests their own.
struct Roles {
  // True when the process was started in that role (and has finished it).
  std::function<bool(const Args&)> run_remote_control_helper_mode;
  std::function<bool(const Args&)> run_service_mode;
  // True when this process is to run the application.
  std::function<bool(const Args&)> ensure_single_instance;
  // Runs the application; returns the process's exit code.
  std::function<int(const Args&)> run_app;
  std::function<void(std::string_view)> append_service_log;
};

Roles default_roles();

// Installs the crash hook and runs the role; returns the exit code.
int app_main(const Args& args, const Roles& roles, win::MessageBoxSink& message_box);

// The crash hook for these arguments: appends a report block to the crash file,
// then writes the service-log line (service role) or shows the message box.
PanicHook make_crash_hook(Args args, std::function<void(std::string_view)> append_service_log,
                          win::MessageBoxSink& message_box);

// "pexolan-crash.log" in a folder only this user can write: $XDG_RUNTIME_DIR when it
// is such a folder, else "pexolan-<uid>" (mode 0700) in the temporary folder; nothing
// when neither is (the report then cannot be written safely anywhere).
std::optional<std::filesystem::path> crash_report_path();
// Opens the crash file for appending without following links (mode 0600); -1 on failure.
int open_crash_report(const std::filesystem::path& path, bool truncate);
// "=== Pexolan Crash Report ===\nMotivo: ...\nLocal: ...\nBacktrace:\n...\n\n"
std::string crash_report_block(const PanicInfo& info);

bool has_service_switch(const Args& args);

}  // namespace pexolan::shell
