// A stand-in application for the job tests: binds the process job, starts `count`
// sleep children through the system launcher (the last one after setting the
// updater's policy when asked), says "ready" and waits to be killed.
#include "audio/process_manager.h"
#include "platform/win/system/job_object.h"
#include "platform/win/system/launcher.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  if (auto keeper = pexolan::win::run_job_keeper_mode(argc, argv)) return *keeper;
  const int count = argc > 1 ? std::atoi(argv[1]) : 1;
  const bool policy = argc > 2 && std::string_view(argv[2]) == "policy";
  pexolan::audio::bind_process_job();
  pexolan::win::SystemLauncher launcher;
  for (int i = 0; i < count; ++i) {
    if (policy && i == count - 1) (void)pexolan::audio::set_updater_process_policy(true);
    if (!launcher.launch_detached({"sleep", {"1000"}})) return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
