// A stand-in application for the job tests: binds the process job, starts `count`
// sleep children, the i-th for 1000 + i seconds so that a test tells them apart (the
// last one after setting the updater's policy when asked), in
// one of the ways the application starts children, says "ready" and waits to be
// killed. The ways: "launcher" (the system launcher), "runas" (ShellExecuteExW),
// "browser" (the browser engine's child process start, here a shell whose own child
// is the sleep: the engine's helpers are such grandchildren) and "breakaway" (the
// system launcher, the child after the policy asking for CREATE_BREAKAWAY_FROM_JOB,
// as the updater's relaunch helper is first started). With a fourth argument
// "kill-keeper" it first kills the job's keeper, as a kill by the program's name
// does, and waits for it to be gone. A failed start or policy change is printed and
// ends it before "ready".
#include "audio/process_manager.h"
#include "platform/webview/chromium_shell_process.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/job_object.h"
#include "platform/win/system/launcher.h"
#include "platform/win/system/process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool start_sleep(std::string_view way, int seconds, bool after_policy, pexolan::win::Machine& machine,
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
  const std::uint32_t flags = way == "breakaway" && after_policy ? pexolan::win::kCreateBreakawayFromJob : 0;
  return launcher.launch_detached({"sleep", {std::to_string(seconds)}, flags}).has_value();
}

// Alive and not a zombie waiting to be reaped.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool kill_keeper() {
  auto job = pexolan::win::process_job();
  const pid_t keeper = job ? job->keeper_pid() : -1;
  if (keeper <= 0 || ::kill(keeper, SIGKILL) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (running(keeper)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto keeper = pexolan::win::run_job_keeper_mode(argc, argv)) return *keeper;
  const int count = argc > 1 ? std::atoi(argv[1]) : 1;
  const bool policy = argc > 2 && std::string_view(argv[2]) == "policy";
  const std::string_view way = argc > 3 ? argv[3] : "launcher";
  pexolan::audio::bind_process_job();
  if (argc > 4 && std::string_view(argv[4]) == "kill-keeper" && !kill_keeper()) {
    std::printf("keeper not killed\n");
    return 1;
  }
  pexolan::win::Machine machine;
  std::vector<pexolan::win::ProcessHandle> handles;
  std::vector<pexolan::webview::ChildProcess> browsers;
  for (int i = 0; i < count; ++i) {
    const bool after_policy = policy && i == count - 1;
    if (after_policy) {
      if (auto set = pexolan::audio::set_updater_process_policy(true); !set) {
        std::printf("%s\n", set.error().text().c_str());
        return 1;
      }
    }
    if (!start_sleep(way, 1000 + i, after_policy, machine, handles, browsers)) {
      std::printf("start failed\n");
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
