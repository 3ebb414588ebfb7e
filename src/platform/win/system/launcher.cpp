#include "platform/win/system/launcher.h"

#include "common/file_replace.h"
#include "common/panic.h"
#include "platform/win/system/job_object.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pexolan::win {

LaunchRequest SystemLauncher::native_request(const LaunchRequest& request) {
  if (request.program == "explorer.exe" || request.program == "explorer" || request.program == "notepad.exe") {
    return LaunchRequest{"xdg-open", request.args};
  }
  return request;
}

Result<void> SystemLauncher::launch_detached(const LaunchRequest& request) {
  LaunchRequest native = native_request(request);
  std::vector<std::string> storage;
  storage.reserve(native.args.size() + 1);
  storage.push_back(native.program);
  storage.insert(storage.end(), native.args.begin(), native.args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // A child that goes into this process's job gets its own process group, which the
  // job's keeper ends with the job.
  auto joins = child_joins_job();
  if (!joins) return joins.error().error();
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  if (*joins) {
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, native.program.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  if (*joins) (void)register_job_child(pid);
  // Not waited for by the caller; a short-lived reaper keeps it from lingering as a zombie.
  spawn_thread("launch-reaper", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok();
}

Result<void> RecordingLauncher::launch_detached(const LaunchRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  if (!failure_.empty()) return fail(std::exchange(failure_, {}));
  return ok();
}

void RecordingLauncher::fail_next_with(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::vector<LaunchRequest> RecordingLauncher::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace pexolan::win
