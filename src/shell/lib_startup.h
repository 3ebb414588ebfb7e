// Start-up of the application role.
#pragma once

#include <string>
#include <vector>

namespace pexolan::shell {

// Runs the application; returns the process's exit code.
int run_app(const std::vector<std::string>& args);

}  // namespace pexolan::shell
