// Installing, removing and querying PexolanService: generated PowerShell scripts run
// with administrator rights, and the state read from sc's output.
#pragma once

#include "common/result.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace pexolan::win {
class Machine;
class ProcessRunner;
}  // namespace pexolan::win

namespace pexolan::system {

struct ServiceStatus {
  bool installed = false;
  bool running = false;
  std::string start_type;  // "AUTO_START", "MANUAL" or "NOT_INSTALLED"
  std::string account;     // "LocalSystem" or empty
  std::string exe_path;
  std::string message;
  // {installed, running, startType, account, exePath, message}, in that order.
  nlohmann::ordered_json to_json() const;
};

// What the commands work with.
struct ServiceTools {
  win::Machine& machine;
  win::ProcessRunner& runner;
  // Where the scripts and the error file are written: a folder only this user can reach.
  std::filesystem::path temp_dir;
  // The pause between two status polls after an install; empty: a real sleep.
  std::function<void(std::chrono::milliseconds)> sleep = {};
};

inline constexpr int kInstallPolls = 33;
inline constexpr std::chrono::milliseconds kInstallPollPause{300};

// The install script: 24 lines, each ending in CR LF, with both paths escaped for
// single quotes.
std::string install_script_text(const std::string& exe_path, const std::string& error_file);
// The uninstall script: 3 lines, each ending in CR LF.
std::string uninstall_script_text();

// Blocking; never fails: what cannot be learned counts as false or empty.
ServiceStatus query_windows_service_status(const ServiceTools& tools);
// Runs the script as administrator (asking for consent when this process is not
// elevated) and waits for it; its exit code.
Result<std::uint32_t> run_elevated_powershell(const ServiceTools& tools, const std::filesystem::path& script);
// Blocking; the status once the service runs, or the error text for the page.
Result<ServiceStatus> install_windows_service(const ServiceTools& tools);
// Blocking; the status after the removal, or the error text for the page.
Result<ServiceStatus> uninstall_windows_service(const ServiceTools& tools);

}  // namespace pexolan::system
