// A stand-in application for the job tests: binds the process job, starts `count`
// sleep children, the i-th for 1000 + i seconds so that a test tells them apart (the
// last one after setting the updater's policy when asked), in
// one of the ways the application starts children, says "ready" and waits to be
// killed. The ways: "launcher" (the system launcher), "runas" (ShellExecuteExW) and
// "browser" (the browser engine's child process start, here a shell whose own child
// is the sleep: the engine's helpers are such grandchildren).
#include "audio/process_manager.h"
#include "platform/webview/chromium_shell_process.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/job_object.h"
#include "platform/win/system/launcher.h"
#include "platform/win/system/process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool start_sleep(std::string_view way, int seconds, pexolan::win::Machine& machine,
                 std::vector<pexolan::win::ProcessHandle>& handles,
                 std::vector<pexolan::webview::ChildProcess>& browsers) {
  if (way == "runas") {
    pexolan::win::ShellExecuteInfo info;
    info.mask = pexolan::win::kSeeMaskNoCloseProcess;
    info.verb = "runas";
    info.file = "sleep";
    info.parameters = std::to_string(seconds);
    auto started = pexolan::win::shell_execute_ex(machine, info);
    if (!started) return false;
    handles.push_back(std::move(*started));
    return true;
  }
  if (way == "browser") {
    auto started = pexolan::webview::ChildProcess::spawn("/bin/sh", {"-c", "sleep " + std::to_string(seconds) + " & wait"}, {"PATH=/usr/bin:/bin"},
                                                         "/dev/null", nullptr);
    if (!started) return false;
    browsers.push_back(std::move(*started));
    return true;
  }
  pexolan::win::SystemLauncher launcher;
  return launcher.launch_detached({"sleep", {std::to_string(seconds)}}).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (auto keeper = pexolan::win::run_job_keeper_mode(argc, argv)) return *keeper;
  const int count = argc > 1 ? std::atoi(argv[1]) : 1;
  const bool policy = argc > 2 && std::string_view(argv[2]) == "policy";
  const std::string_view way = argc > 3 ? argv[3] : "launcher";
  pexolan::audio::bind_process_job();
  pexolan::win::Machine machine;
  std::vector<pexolan::win::ProcessHandle> handles;
  std::vector<pexolan::webview::ChildProcess> browsers;
  for (int i = 0; i < count; ++i) {
    if (policy && i == count - 1) (void)pexolan::audio::set_updater_process_policy(true);
    if (!start_sleep(way, 1000 + i, machine, handles, browsers)) return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
