// The service role and its log.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::system {

// True exactly when some argument (the program name included) is "--service"; the
// service then runs until it stops.
bool run_service_mode(const std::vector<std::string>& args);

// Appends "[<unix seconds>] <text>\n" to the service log; never fails.
void append_service_log(std::string_view text);
// "service.log" under %PROGRAMDATA%\Pexolan\logs, or "pexolan-service.log" in the
// temporary folder when that variable is missing or the folder cannot be made.
std::filesystem::path service_log_path();

}  // namespace pexolan::system
