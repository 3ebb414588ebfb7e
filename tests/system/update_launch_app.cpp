// The program an update replaces, in the relaunch tests. Run as
//   (no arguments)       the new program the relaunch script starts: appends
//                        "started <pid>" to $PEXOLAN_TEST_RECORD and ends;
//   --hold term|ignore   the running old program: says "ready" and waits to be ended,
//                        ending on SIGTERM or ignoring it;
//   --app PACKAGE KEY TEMP LOG [installer-]policy|nopolicy
//                        the application itself: binds a kill-on-close job of its own,
//                        launches the update of its own executable (with or without the
//                        job policy; as an installer package with "installer-"), prints
//                        "ok" or the error text and ends with 0.
#include "audio/process_manager.h"
#include "platform/win/system/job_object.h"
#include "platform/win/system/trust.h"
#include "system/update_launch.h"
#include "system/updater_config.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void append(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

int run_app(char** argv) {
  using namespace pexolan;
  if (!audio::create_kill_on_close_job(std::nullopt)) return 3;
  auto keys = win::parse_update_public_keys(argv[3]);
  if (!keys) return 4;
  const std::string log_file = argv[5];
  system::UpdateLaunchHooks hooks;
  hooks.keys = *keys;
  hooks.running_version = "1.2.3";
  hooks.temp_dir = argv[4];
  hooks.log_file = log_file;
  hooks.log = [log_file](std::string_view line) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    append(log_file.c_str(), system::updater_log_line(std::chrono::duration_cast<std::chrono::seconds>(now).count(), line));
  };
  hooks.stop_loopback_capture = [] {};
  std::string_view mode = argv[6];
  const bool installer = mode.starts_with("installer-");
  if (installer) mode.remove_prefix(std::string_view("installer-").size());
  if (mode != "policy") hooks.set_updater_process_policy = [] {};
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 5;
  self[n] = '\0';
  // What this process starts learns its id from here: its own parent id may already
  // be another's by the time it asks.
  ::setenv("PEXOLAN_TEST_APP_PID", std::to_string(::getpid()).c_str(), 1);
  auto launched = system::launch_update(self, argv[2], installer, hooks);
  std::printf("%s\n", launched ? "ok" : launched.error().text().c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto keeper = pexolan::win::run_job_keeper_mode(argc, argv)) return *keeper;
  if (argc == 1) {
    if (const char* record = std::getenv("PEXOLAN_TEST_RECORD")) {
      append(record, "started " + std::to_string(::getpid()) + "\n");
    }
    return 0;
  }
  const std::string_view mode = argv[1];
  if (mode == "--hold" && argc == 3) {
    if (std::string_view(argv[2]) == "ignore") ::signal(SIGTERM, SIG_IGN);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (mode == "--app" && argc == 7) return run_app(argv);
  return 2;
}
