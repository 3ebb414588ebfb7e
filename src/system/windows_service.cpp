#include "system/windows_service.h"

#include "common/unique_fd.h"
#include "platform/win/desktop/desktop.h"
#include "platform/win/system/environment.h"
#include "platform/win/desktop/thread_messages.h"
#include "common/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

namespace {

// Every specific desktop right: read and write objects, create windows and menus,
// hook control, journal record and playback, enumerate, switch desktop.
constexpr std::uint32_t kAttachAccess = win::kDesktopAllSpecificRights;
// Desktop names are read into buffers of this size; a longer name fails the read.
constexpr std::size_t kDesktopNameBytes = 512;

}  // namespace

bool attach_input_desktop(win::Machine& machine) {
  auto input = win::open_input_desktop(machine, 0, false, kAttachAccess);
  if (!input) return false;
  // The handle is closed when `input` goes, whatever happened; a failed close is ignored.
  return win::set_thread_desktop(machine, input->get()).has_value();
}

bool is_thread_on_input_desktop(win::Machine& machine) {
  auto input = win::open_input_desktop(machine, 0, false, win::kDesktopReadObjects);
  if (!input) return false;
  // The thread's own desktop handle belongs to the system and is not closed.
  auto own = win::get_thread_desktop(machine, win::get_current_thread_id());
  if (!own) return false;
  std::array<std::uint8_t, kDesktopNameBytes> input_name{};
  std::array<std::uint8_t, kDesktopNameBytes> own_name{};
  if (!win::get_user_object_information(machine, input->get(), win::kUoiName, input_name)) return false;
  if (!win::get_user_object_information(machine, *own, win::kUoiName, own_name)) return false;
  return input_name == own_name;
}

bool run_service_mode(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--service") == args.end()) return false;
  log_line(LogLevel::Info, "service", "run_service_mode is not available in this build");
  return true;
}

}  // namespace pexolan::system
