/*
 * Answers the Windows process, token and elevation calls from the machine's state, and starts real
 * child processes where no launch is scripted. Queries go from process id to process handle to
 * token handle to integrity level, each step looked up under the state's mutex. shell_execute_ex
 * gives a ProcessHandle, scripted or real, which wait_for_single_object watches and
 * terminate_process ends. An ended child must be reaped: by the wait, by close(), or by the
 * ChildReaper's thread when the handle goes first. The Machine setters at the end script the
 * answers and must run before the calls they are to affect.
 */
#include "platform/win/system/process.h"

#include "common/panic.h"
#include "platform/win/machine/machine_state.h"
#include "platform/win/system/environment.h"
#include "platform/win/system/job_object.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <thread>

extern char** environ;

namespace pexolan::win {

namespace {

// Stands for this process and is not entered in process_handles, so calls that take an Hprocess
// must test for it before they look a handle up.
constexpr std::uint64_t kCurrentProcessPseudoHandle = 0xFFFFFFFFFFFFFFFFull;

// A process without a scripted level counts as medium.
std::uint32_t integrity_of(const detail::MachineState& s, std::uint32_t process_id) REQUIRES(s.mutex) {
  auto found = s.integrity.find(process_id);
  return found == s.integrity.end() ? kSecurityMandatoryMediumRid : found->second;
}

}  // namespace

// s.enter() comes first and can end the call with an error before any other check. An unknown id
// gives an invalid parameter even when it is marked protected, as existence is tested before
// protection. The requested access and the inherit flag have no effect.
WinResult<Hprocess> open_process(Machine& machine, std::uint32_t, bool, std::uint32_t process_id) {
  detail::MachineState& s = machine.state();
  MutexLock lock(s.mutex);
  if (auto failed = s.enter(Call::OpenProcess)) return *failed;
  if (process_id == 0 || !s.processes.contains(process_id)) return win_error(kErrorInvalidParameter);
  if (s.protected_processes.contains(process_id)) return win_error(kErrorAccessDenied);
  const std::uint64_t handle = s.new_handle();
  s.process_handles[handle] = process_id;
  return Hprocess{handle};
}

Hprocess get_current_process(Machine&) { return Hprocess{kCurrentProcessPseudoHandle}; }

// The token remembers the process id, not the level. A level changed later therefore shows through
// a token already open, and closing the process handle leaves the token usable.
WinResult<Htoken> open_process_token(Machine& machine, Hprocess process, std::uint32_t) {
  detail::MachineState& s = machine.state();
  MutexLock lock(s.mutex);
  if (auto failed = s.enter(Call::OpenProcessToken)) return *failed;
  std::uint32_t process_id = s.process_id;
  if (static_cast<std::uint64_t>(process) != kCurrentProcessPseudoHandle) {
    auto found = s.process_handles.find(static_cast<std::uint64_t>(process));
    if (found == s.process_handles.end()) return win_error(kErrorInvalidHandle);
    process_id = found->second;
  }
  const std::uint64_t handle = s.new_handle();
  s.token_handles[handle] = process_id;
  return Htoken{handle};
}

WinResult<std::uint32_t> get_token_integrity_size(Machine& machine, Htoken token) {
  detail::MachineState& s = machine.state();
  MutexLock lock(s.mutex);
  if (auto failed = s.enter(Call::GetTokenInformation)) return *failed;
  if (!s.token_handles.contains(static_cast<std::uint64_t>(token))) return win_error(kErrorInvalidHandle);
  // Must agree with the smallest size that get_token_integrity_level accepts: callers ask for the
  // size here and pass it there.
  return 20u;  // a label: pointer, attributes and a SID with one sub-authority
}

WinResult<std::vector<std::uint32_t>> get_token_integrity_level(Machine& machine, Htoken token, std::uint32_t size) {
  detail::MachineState& s = machine.state();
  MutexLock lock(s.mutex);
  if (auto failed = s.enter(Call::GetTokenInformation)) return *failed;
  auto found = s.token_handles.find(static_cast<std::uint64_t>(token));
  if (found == s.token_handles.end()) return win_error(kErrorInvalidHandle);
  if (size < 20) return win_error(kErrorInsufficientBuffer);
  return std::vector<std::uint32_t>{integrity_of(s, found->second)};
}

WinResult<void> close_handle(Machine& machine, Hprocess process) {
  detail::MachineState& s = machine.state();
  MutexLock lock(s.mutex);
  // Closing the pseudo handle succeeds and does nothing, however often; a real handle closed twice
  // fails the second time.
  if (static_cast<std::uint64_t>(process) == kCurrentProcessPseudoHandle) return win_ok();
  if (s.process_handles.erase(static_cast<std::uint64_t>(process)) == 0) return win_error(kErrorInvalidHandle);
  return win_ok();
}

WinResult<void> close_handle(Machine& machine, Htoken token) {
  detail::MachineState& s = machine.state();
  MutexLock lock(s.mutex);
  if (s.token_handles.erase(static_cast<std::uint64_t>(token)) == 0) return win_error(kErrorInvalidHandle);
  return win_ok();
}

// A scripted path wins; without one the answer is this program's real path, read after the lock is
// released.
WinResult<std::string> get_module_file_name(Machine& machine) {
  detail::MachineState& s = machine.state();
  {
    MutexLock lock(s.mutex);
    if (auto failed = s.enter(Call::GetModuleFileName)) return *failed;
    if (!s.module_path.empty()) return s.module_path;
  }
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return win_error(kErrorFileNotFound);
  return path.string();
}

// ---- Process handles ----

ProcessHandle ProcessHandle::scripted(std::optional<std::uint32_t> exit_code) {
  // No process id is set, so no system call is made for such a handle: the wait answers from
  // exited_ or Hangs alone.
  ProcessHandle process;
  process.scripted_ = exit_code ? Scripted::Ended : Scripted::Hangs;
  process.exited_ = exit_code.has_value();
  process.exit_code_ = static_cast<int>(exit_code.value_or(0));
  return process;
}

// The source is left with pid 0, no reaper and no script, so its destructor cannot reap or hand
// over the child a second time.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      reaper_(std::move(other.reaper_)),
      scripted_(std::exchange(other.scripted_, Scripted::None)),
      exited_(other.exited_),
      exit_code_(other.exit_code_) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    close();
    pid_ = std::exchange(other.pid_, 0);
    reaper_ = std::move(other.reaper_);
    scripted_ = std::exchange(other.scripted_, Scripted::None);
    exited_ = other.exited_;
    exit_code_ = other.exit_code_;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() { close(); }

void ProcessHandle::close() {
  scripted_ = Scripted::None;
  const pid_t pid = std::exchange(pid_, 0);
  std::shared_ptr<ChildReaper> reaper = std::move(reaper_);
  // A child already waited for must not be waited for again: its id is free and may belong to
  // another process.
  if (pid <= 0 || exited_) return;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != 0) return;  // ended (and reaped) or not our child
  // Still running: the handle goes, the process stays; reap it once it ends.
  if (reaper) reaper->adopt(pid);
}

// ---- Child reaper ----

namespace {
// Whether `pid` has ended and is reaped now (or is no child of ours any more).
bool reaped(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}
}  // namespace

// Non-blocking, so that run() can read it after every poll, even when a child and not a wake-up
// ended the wait.
ChildReaper::ChildReaper() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The flag is set before the wake-up, so the thread sees it on its next round. After the join
// nobody else touches children_. Children still running are left to run; only those that have
// ended are reaped here.
ChildReaper::~ChildReaper() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  if (wake_fd_ >= 0) (void)::eventfd_write(wake_fd_, 1);
  if (thread_.joinable()) thread_.join();
  for (const Child& child : children_) {
    (void)reaped(child.pid);
    if (child.pidfd >= 0) ::close(child.pidfd);
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// The pidfd lets the thread sleep until the child ends; if it cannot be had, -1 is stored and
// run() looks at intervals. The first child starts the thread, which needs no wake-up, as its
// first round reads the list once this lock is free.
void ChildReaper::adopt(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  MutexLock lock(mutex_);
  children_.push_back(Child{pid, pidfd});
  if (!thread_.joinable()) {
    thread_ = spawn_thread("process-reaper", [this] { run(); });
  } else if (wake_fd_ >= 0) {
    (void)::eventfd_write(wake_fd_, 1);
  }
}

std::size_t ChildReaper::pending() {
  MutexLock lock(mutex_);
  return children_.size();
}

void ChildReaper::run() {
  std::vector<pollfd> fds;
  for (;;) {
    // Without a wake descriptor nothing could interrupt an endless poll, so the thread then looks
    // every 50 ms, as it does for a child without a pidfd.
    bool polled_by_time = wake_fd_ < 0;
    fds.clear();
    if (wake_fd_ >= 0) fds.push_back(pollfd{wake_fd_, POLLIN, 0});
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
      // A child that has ended is reaped here, and its descriptor goes with it.
      std::erase_if(children_, [](const Child& child) {
        if (!reaped(child.pid)) return false;
        if (child.pidfd >= 0) ::close(child.pidfd);
        return true;
      });
      for (const Child& child : children_) {
        if (child.pidfd >= 0) {
          fds.push_back(pollfd{child.pidfd, POLLIN, 0});
        } else {
          polled_by_time = true;
        }
      }
    }
    (void)::poll(fds.data(), fds.size(), polled_by_time ? 50 : -1);
    // Reading sets the counter back to 0; otherwise every later poll would return at once. No
    // wake-up is lost, as the next round reads children_ and stopping_ again.
    eventfd_t ignored = 0;
    if (wake_fd_ >= 0) (void)::eventfd_read(wake_fd_, &ignored);
  }
}

// Polls with waitpid every 2 ms, testing before it looks at the clock, so a time-out of 0 still
// notices a child that has ended. The result is stored, and later waits answer from it without a
// second waitpid.
std::uint32_t wait_for_single_object(ProcessHandle& process, std::chrono::milliseconds timeout) {
  if (!process.valid()) return kWaitFailed;
  if (process.exited_) return kWaitObject0;
  if (process.scripted_ == ProcessHandle::Scripted::Hangs) {
    // Never signalled: the wait lasts its whole time.
    std::this_thread::sleep_for(timeout);
    return kWaitTimeout;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(process.pid_, &status, WNOHANG);
    if (r == process.pid_) {
      process.exited_ = true;
      // A child ended by a signal gives 128 plus its number: SIGKILL, 9, gives 137.
      process.exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return kWaitObject0;
    }
    if (r < 0 && errno != EINTR) return kWaitFailed;
    if (std::chrono::steady_clock::now() >= deadline) return kWaitTimeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// ---- ShellExecuteExW ----

WinResult<ProcessHandle> shell_execute_ex(Machine& machine, const ShellExecuteInfo& info) {
  detail::MachineState& s = machine.state();
  std::optional<ScriptedLaunch> scripted;
  {
    MutexLock lock(s.mutex);
    if (auto failed = s.enter(Call::ShellExecuteEx)) return *failed;
    if (info.size != 112) return win_error(kErrorInvalidParameter);
    if (info.verb != "runas") return win_error(kErrorNotSupported);
    if (!s.elevation_consent) return win_error(kErrorCancelled);
    // Scripts are found by bare file name: "/opt/tools/setup" matches a script for "setup".
    if (auto found = s.scripted_launches.find(std::filesystem::path(info.file).filename().string());
        found != s.scripted_launches.end()) {
      scripted = found->second;
    }
  }
  if (scripted) {
    // Runs on a copy and without the mutex, so the effect can call the machine itself.
    if (scripted->effect) scripted->effect();
    if (scripted->no_handle || !(info.mask & kSeeMaskNoCloseProcess)) return ProcessHandle{};
    return ProcessHandle::scripted(scripted->hangs ? std::nullopt : std::optional<std::uint32_t>(scripted->exit_code));
  }
  // A bare program name is looked up on PATH, as the shell does.
  std::string program = info.file;
  if (program.find('/') == std::string::npos) {
    program.clear();
    const std::string path = env_var("PATH").value_or("");
    std::string_view dirs = path;
    // With PATH "/usr/bin:/bin" and "sh", "/usr/bin/sh" is tried first, and "/bin/sh" only if that
    // cannot be executed.
    while (program.empty() && !dirs.empty()) {
      const auto colon = dirs.find(':');
      const std::string_view dir = dirs.substr(0, colon);
      dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
      if (dir.empty()) continue;
      const std::string candidate = std::string(dir) + "/" + info.file;
      if (::access(candidate.c_str(), X_OK) == 0) program = candidate;
    }
  }
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) return win_error(kErrorFileNotFound);

  // The first argument is the name as given, not the path found. Parameters are split at white
  // space alone; quotes stay part of the words.
  std::vector<std::string> args{info.file};
  std::istringstream words(info.parameters);
  for (std::string word; words >> word;) args.push_back(word);
  // argv points into args, so args must be complete before this loop and outlive the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The started program goes into this process's job, as every child does.
  auto spawn = JobChildSpawn::prepare();
  if (!spawn) return spawn.error();
  // The private input goes into the pipe before the child starts (it fits the pipe's
  // buffer), so this process never writes to a pipe whose reader may be gone.
  if (info.private_input.size() > kPrivateInputLimit) return win_error(kErrorInvalidParameter);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return win_error(kErrorNotEnoughMemory);
  std::size_t written = 0;
  while (written < info.private_input.size()) {
    const ssize_t n = ::write(pipe_fds[1], info.private_input.data() + written, info.private_input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads the private input as its standard input. The write end is already closed, so
  // it meets the end of the stream after the last byte.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, spawn->attributes(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  if (rc != 0) return win_error(kErrorFileNotFound);
  spawn->started(pid);
  if (!(info.mask & kSeeMaskNoCloseProcess)) {
    ProcessHandle dropped(pid, s.child_reaper);  // closed at once; reaped once it ends
    return ProcessHandle{};
  }
  return ProcessHandle(pid, s.child_reaper);
}

// Success is reported as a number above 32, as the Windows call does, and failures as its small
// error codes. Refused consent and denied access give the same code.
std::intptr_t shell_execute(Machine& machine, std::string_view verb, std::string_view file,
                            std::string_view parameters, std::string_view directory, std::uint32_t show) {
  (void)directory;  // the started program's folder is not modelled
  ShellExecuteInfo info;
  info.verb = std::string(verb);
  info.file = std::string(file);
  info.parameters = std::string(parameters);
  info.show = show;
  auto started = shell_execute_ex(machine, info);
  if (started) return 42;
  switch (started.error().code()) {
    case kErrorFileNotFound:
      return kSeErrFileNotFound;
    case kErrorAccessDenied:
    case kErrorCancelled:
      return kSeErrAccessDenied;
    case kErrorNotEnoughMemory:
      return kSeErrOutOfMemory;
    default:
      return kSeErrNoAssociation;
  }
}

// A signal carries no exit code, so a child ended here is reported as 137 by the wait, whatever
// was asked for. The child is not reaped here; the wait or close() does that.
WinResult<void> terminate_process(ProcessHandle& process, std::uint32_t exit_code) {
  (void)exit_code;
  if (!process.valid()) return win_error(kErrorInvalidHandle);
  if (process.pid() <= 0) return win_ok();  // a scripted process has nothing to end
  if (::kill(process.pid(), SIGKILL) != 0 && errno != ESRCH) return win_error(kErrorAccessDenied);
  return win_ok();
}

// ---- Machine: process scripting ----

void Machine::set_process_integrity(std::uint32_t process_id, std::uint32_t rid) {
  MutexLock lock(state_->mutex);
  state_->integrity[process_id] = rid;
  // Makes the id known, so that open_process finds it; an entry already there is kept.
  if (!state_->processes.contains(process_id)) state_->processes[process_id] = "";
}

// Does not make the process known: open_process still calls an unlisted id invalid.
void Machine::protect_process(std::uint32_t process_id, bool denied) {
  MutexLock lock(state_->mutex);
  if (denied) {
    state_->protected_processes.insert(process_id);
  } else {
    state_->protected_processes.erase(process_id);
  }
}

void Machine::set_elevation_consent(bool approve) {
  MutexLock lock(state_->mutex);
  state_->elevation_consent = approve;
}

// A second script for a name replaces the first, and a script stays for further launches.
void Machine::script_launch(std::string file_name, ScriptedLaunch outcome) {
  MutexLock lock(state_->mutex);
  state_->scripted_launches[std::move(file_name)] = std::move(outcome);
}

// An empty path brings back the program's real one.
void Machine::set_module_path(std::string path) {
  MutexLock lock(state_->mutex);
  state_->module_path = std::move(path);
}

}  // namespace pexolan::win
