// A program built like the real one, whose roles can be told to panic, so the
// crash path and exit codes are checked in a real process. PROBE_MODE selects:
//   panic-text, panic-opaque: the application role panics on the main thread
//   panic-worker: a worker thread panics, the main thread goes on and exits 0
//   panic-service: the service role panics (with "--service" on the command line)
//   log-then-panic: the session log starts, then the main thread panics
#include "common/panic.h"
#include "platform/win/desktop/message_box.h"
#include "shell/lib_entry.h"
#include "shell/lib_session_log.h"

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  using namespace pexolan;
  shell::Args args(argv, argv + argc);
  win::StderrMessageBox message_box;
  const char* env_mode = std::getenv("PROBE_MODE");
  const std::string mode = env_mode ? env_mode : "";

  shell::Roles roles = shell::default_roles();
  roles.run_service_mode = [&](const shell::Args& a) {
    if (mode == "panic-service") panic("service failed");
    return shell::default_roles().run_service_mode(a);
  };
  roles.run_app = [&](const shell::Args&) -> int {
    if (mode == "panic-text") panic("probe text payload");
    if (mode == "panic-opaque") panic_without_text();
    if (mode == "log-then-panic") {
      shell::init_session_log();
      panic("after log");
    }
    if (mode == "panic-worker") {
      auto worker = spawn_thread("capture", [] { panic("worker failed"); });
      worker.join();
      log_line(LogLevel::Info, "probe", "main thread still running");
      return 0;
    }
    return 0;
  };
  return run_main_thread([&] { return shell::app_main(args, roles, message_box); });
}
