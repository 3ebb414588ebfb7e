#include "system/windows_service.h"

#include "common/unique_fd.h"
#include "platform/win/environment.h"
#include "shell/lib_session_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace pexolan::system {

namespace fs = std::filesystem;

fs::path service_log_path() {
  if (auto program_data = win::env_var("PROGRAMDATA")) {
    fs::path folder = fs::path(*program_data) / "Pexolan" / "logs";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec && fs::is_directory(folder, ec)) return folder / "service.log";
  }
  return win::temp_dir() / "pexolan-service.log";
}

void append_service_log(std::string_view text) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // No link is followed: the fallback folder may be shared with other users.
  UniqueFd fd(::open(service_log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  std::string line = fmt::format("[{}] {}\n", seconds, text);
  (void)!::write(fd.get(), line.data(), line.size());
}

bool run_service_mode(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--service") == args.end()) return false;
  shell::write_log_line("INFO", "service", "run_service_mode is not available in this build");
  return true;
}

}  // namespace pexolan::system
