/*
 * Starts outside programs, either left running behind a process handle or run to their end with
 * both outputs captured. The first path turns Windows shell and PowerShell requests into native
 * commands, then spawns the child with attributes that settle its place in this process's job. The
 * second picks a configured program or refuses the name, then spawns, drains the pipes and reaps,
 * in that order. The recording variants start nothing and guard their request lists with a mutex.
 */
#include "platform/win/system/launcher.h"

#include "common/file_replace.h"
#include "common/panic.h"
#include "platform/win/system/job_object.h"

#include "common/unique_fd.h"
#include "common/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <optional>

extern char** environ;

namespace pexolan::win {

namespace {

// "powershell" (or "powershell.exe") with "-File <script>.ps1": the position of the
// script among the arguments.
std::optional<std::size_t> powershell_script_at(const LaunchRequest& request) {
  if (request.program != "powershell" && request.program != "powershell.exe") return std::nullopt;
  // The bound skips a "-File" with nothing after it. The first one that has a value decides:
  // unless that ends in exactly ".ps1", the request is left as it is.
  for (std::size_t i = 0; i + 1 < request.args.size(); ++i) {
    if (request.args[i] == "-File") {
      if (std::filesystem::path(request.args[i + 1]).extension() != ".ps1") return std::nullopt;
      return i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

LaunchRequest SystemLauncher::native_request(const LaunchRequest& request) {
  // "explorer.exe /select,<path>" shows the file in its folder: here the folder opens.
  if ((request.program == "explorer.exe" || request.program == "explorer") && request.args.size() == 2 &&
      request.args[0] == "/select,") {
    std::filesystem::path folder = std::filesystem::path(request.args[1]).parent_path();
    return LaunchRequest{"xdg-open", {folder.empty() ? std::string(".") : folder.native()}, request.creation_flags};
  }
  if (request.program == "explorer.exe" || request.program == "explorer" || request.program == "notepad.exe") {
    return LaunchRequest{"xdg-open", request.args, request.creation_flags};
  }
  if (auto at = powershell_script_at(request)) {
    // Arguments before the script are dropped: {"-NoProfile", "-File", "/s/a.ps1", "x"} gives
    // position 2 and becomes sh with {"/s/a.sh", "x"}.
    LaunchRequest twin{"sh", {std::filesystem::path(request.args[*at]).replace_extension(".sh").string()},
                       request.creation_flags};
    twin.args.insert(twin.args.end(), request.args.begin() + static_cast<std::ptrdiff_t>(*at) + 1, request.args.end());
    return twin;
  }
  return request;
}

Result<ProcessHandle> SystemLauncher::start_process(const LaunchRequest& request) {
  LaunchRequest native = native_request(request);
  // Without this check sh itself would start, and a missing twin would show only in its exit code.
  // Testing the original request leaves a caller's own "sh" request alone.
  if (native.program == "sh" && powershell_script_at(request) && !std::filesystem::is_regular_file(native.args[0])) {
    return fail(os_error_text(ENOENT));
  }
  std::vector<std::string> storage;
  storage.reserve(native.args.size() + 1);
  storage.push_back(native.program);
  storage.insert(storage.end(), native.args.begin(), native.args.end());
  // The pointers lead into the strings of storage, which must be complete before this loop and
  // outlive the spawn.
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // A child that goes into this process's job gets its own process group, which the
  // job's keeper ends with the job.
  auto spawn = JobChildSpawn::prepare(native.creation_flags);
  if (!spawn) return spawn.error().error();
  pid_t pid = 0;
  // With no file actions the child shares this process's standard handles. The call returns its
  // error number instead of setting errno.
  int rc = ::posix_spawnp(&pid, native.program.c_str(), nullptr, spawn->attributes(), argv.data(), environ);
  if (rc != 0) return fail(os_error_text(rc));
  spawn->started(pid);
  // Not waited for by the caller: a closed handle leaves the process to the reaper.
  return ProcessHandle(pid, reaper_);
}

Result<void> ProcessLauncher::launch_detached(const LaunchRequest& request) {
  // The handle lives only in this scope, so returning closes it and leaves a running child to the
  // reaper.
  auto started = start_process(request);
  if (!started) return started.error();
  return ok();
}

Result<ProcessHandle> RecordingLauncher::start_process(const LaunchRequest& request) {
  std::lock_guard lock(mutex_);
  // Recorded before the failure check, so requests() also lists the starts that were made to fail.
  requests_.push_back(request);
  if (failures_left_ > 0) {
    --failures_left_;
    return fail(failure_);
  }
  return ProcessHandle::scripted(std::nullopt);
}

// Replaces the text and count of an earlier call instead of adding to them.
void RecordingLauncher::fail_next_with(std::string text, int times) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
  failures_left_ = times;
}

std::vector<LaunchRequest> RecordingLauncher::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// ---- SystemRunner ----

namespace {

// The programs that would act on this machine's services, power or firewall.
constexpr std::array<std::string_view, 4> kRefusedPrograms{"sc", "powershell", "shutdown", "netsh"};

std::string without_exe(std::string_view program) {
  if (program.size() > 4 && program.substr(program.size() - 4) == ".exe") program.remove_suffix(4);
  return std::string(program);
}

// Reads both pipes until each reaches its end.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Both pipes are polled together: reading one to its end first could leave the child blocked on
  // the other once that is full.
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out, &err};
  std::array<char, 16384> buffer;
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll ignores a negative descriptor, so the finished pipe drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
}

}  // namespace

SystemRunner::SystemRunner(std::map<std::string, std::filesystem::path> programs) : programs_(std::move(programs)) {}

// Follows the same order as run: a configured program counts as runnable even when its name is on
// the refused list.
bool SystemRunner::can_run(std::string_view program) const {
  const std::string base = without_exe(program);
  return programs_.contains(base) ||
         std::find(kRefusedPrograms.begin(), kRefusedPrograms.end(), base) == kRefusedPrograms.end();
}

Result<RunOutput> SystemRunner::run(const RunRequest& request) {
  const std::string base = without_exe(request.program);
  std::string program = request.program;
  bool search_path = true;
  if (auto found = programs_.find(base); found != programs_.end()) {
    program = found->second.string();
    search_path = false;
  } else if (std::find(kRefusedPrograms.begin(), kRefusedPrograms.end(), base) != kRefusedPrograms.end()) {
    return fail(os_error_text(ENOENT));
  }

  std::vector<std::string> storage{request.program};
  storage.insert(storage.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these descriptors out of other children that are started meanwhile. The
  // copies that dup2 makes on 1 and 2 lose the flag and so stay open in this child.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  pid_t pid = 0;
  const int rc = search_path ? ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                             : ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(os_error_text(rc));
  // The parent's write ends must be closed before drain, or the pipes would never report their
  // end.
  out_write.reset();
  err_write.reset();

  RunOutput output;
  std::string out, err;
  drain(out_read.get(), err_read.get(), out, err);
  int status = 0;
  // Waiting comes after draining, because a child blocked on a full pipe would never exit.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  // A child ended by SIGKILL, signal 9, gives 137.
  output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  output.out = utf8_lossy(out);
  output.err = utf8_lossy(err);
  return output;
}

// ---- RecordingRunner ----

RecordingRunner::RecordingRunner(Responder respond) : respond_(std::move(respond)) {}

Result<RunOutput> RecordingRunner::run(const RunRequest& request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  // Called with the lock released, so a responder may itself call requests().
  if (respond_) return respond_(request);
  return RunOutput{};
}

std::vector<RunRequest> RecordingRunner::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace pexolan::win
