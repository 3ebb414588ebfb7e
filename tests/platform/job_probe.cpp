// A process bound to a job of its own with the given limit flags (hexadecimal,
// kill-on-close always added) that starts "sleep 1000" through the system launcher
// with the given creation flags (hexadecimal) and prints "refused <error>" or
// "started <pid> in|out" (whether the job holds the child), then ends, closing the
// job.
//
// With the single argument "groups": in a kill-on-close job of its own, starts a
// shell that leaves a "sleep 1000" in its group (the shell prints its pid) and one
// that just ends, waits for both shells to end, then prints whether the job still
// holds each group: "left <held|forgotten>" and "ended <held|forgotten>".
#include "platform/win/system/job_object.h"
#include "platform/win/system/launcher.h"
#include "platform/win/system/process.h"
#include "platform/win/system/wait_codes.h"

#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

using namespace pexolan::win;
using namespace std::chrono_literals;

int groups_probe() {
  auto job = create_job_object(std::nullopt);
  if (!job) return 3;
  ExtendedLimitInformation info{};
  set_limit_flags(info, kJobObjectLimitKillOnJobClose);
  if (!set_information_job_object(**job, info)) return 4;
  set_process_job(*job);
  SystemLauncher launcher;
  auto left = launcher.start_process({"sh", {"-c", "sleep 1000 </dev/null >/dev/null 2>&1 & echo $!"}});
  auto ended = launcher.start_process({"sh", {"-c", "exit 0"}});
  if (!left || !ended) return 5;
  std::fflush(stdout);
  if (wait_for_single_object(*left, 20000ms) != kWaitObject0 || wait_for_single_object(*ended, 20000ms) != kWaitObject0) {
    return 6;
  }
  // The keeper looks at its groups about once a second.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool ended_held = true;
  while (ended_held && std::chrono::steady_clock::now() < deadline) {
    auto held = is_process_in_job(ended->pid());
    if (!held) return 7;
    ended_held = *held;
    if (ended_held) std::this_thread::sleep_for(50ms);
  }
  auto left_held = is_process_in_job(left->pid());
  if (!left_held) return 7;
  std::printf("left %s\nended %s\n", *left_held ? "held" : "forgotten", ended_held ? "held" : "forgotten");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto keeper = run_job_keeper_mode(argc, argv)) return *keeper;
  if (argc == 2 && std::string_view(argv[1]) == "groups") return groups_probe();
  if (argc != 3) return 2;
  const auto limits = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 16));
  const auto flags = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 16));
  auto job = create_job_object(std::nullopt);
  if (!job) return 3;
  ExtendedLimitInformation info{};
  set_limit_flags(info, limits | kJobObjectLimitKillOnJobClose);
  if (!set_information_job_object(**job, info) || !assign_current_process_to_job_object(**job)) return 4;
  set_process_job(*job);
  SystemLauncher launcher;
  // Without this process's output pipe, so that whoever reads it sees its end.
  auto started = launcher.start_process({"sh", {"-c", "exec sleep 1000 </dev/null >/dev/null 2>&1"}, flags});
  if (!started) {
    std::printf("refused %s\n", started.error().text().c_str());
    return 0;
  }
  auto in_job = is_process_in_job(started->pid());
  if (!in_job) return 5;
  std::printf("started %d %s\n", static_cast<int>(started->pid()), *in_job ? "in" : "out");
  started->close();
  return 0;
}
