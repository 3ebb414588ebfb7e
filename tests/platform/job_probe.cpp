// A process bound to a job of its own with the given limit flags (hexadecimal,
// kill-on-close always added) that starts "sleep 1000" through the system launcher
// with the given creation flags (hexadecimal) and prints "refused <error>" or
// "started <pid> in|out" (whether the job holds the child), then ends, closing the
// job.
#include "platform/win/system/job_object.h"
#include "platform/win/system/launcher.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  using namespace pexolan::win;
  if (auto keeper = run_job_keeper_mode(argc, argv)) return *keeper;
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
