/*
 * Builds the browser's arguments and environment, starts it with fork and execve, and tracks the
 * child until it is reaped. spawn prepares memory and descriptors before the fork, holds the child
 * on one pipe until its process group and job are settled, and learns of a failed execve through a
 * second pipe. The ChildProcess it returns owns the pid: try_wait and terminate reap the child and
 * cache its raw wait status, and a pid_ of -1 means there is nothing left to end.
 */
#include "platform/webview/chromium_shell_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "common/file_replace.h"
#include "platform/win/system/job_object.h"

extern char** environ;

namespace pexolan::webview {

// The extra arguments go after the built-in switches and before the one that decides the first
// window.
std::vector<std::string> browser_command_line(const BrowserOptions& options, std::string_view app_url,
                                              bool debugging_pipe) {
  std::vector<std::string> args;
  if (options.running_as_root) args.emplace_back("--no-sandbox");
  for (const char* flag : {"--disable-gpu", "--disable-quic", "--no-first-run", "--no-default-browser-check",
                           "--disable-background-networking", "--disable-component-update", "--disable-sync",
                           "--test-type", "--password-store=basic"}) {
    args.emplace_back(flag);
  }
  args.push_back("--user-data-dir=" + options.profile_dir.string());
  // Headed windows must be X11 windows: the window attributes go through the X server.
  args.emplace_back(options.headless ? "--headless" : "--ozone-platform=x11");
  if (debugging_pipe) args.emplace_back("--remote-debugging-pipe");
  args.insert(args.end(), options.extra_arguments.begin(), options.extra_arguments.end());
  if (!app_url.empty()) {
    args.push_back("--app=" + std::string(app_url));
  } else if (!options.headless) {
    // Without a URL a headed browser would open a window of its own, so it is told not to; a
    // headless one gets neither switch.
    args.emplace_back("--no-startup-window");
  }
  return args;
}

// With display ":5", an inherited DISPLAY=:0 is left out and DISPLAY=:5 is appended, so the list
// never holds two entries for the child to choose between. Without a display the entries are
// copied unchanged.
std::vector<std::string> browser_environment(std::optional<std::string> display) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (display && entry.starts_with("DISPLAY=")) continue;
    env.emplace_back(entry);
  }
  if (display) env.push_back("DISPLAY=" + *display);
  return env;
}

namespace {

struct Pipe {
  UniqueFd read, write;
};

// Both ends are close-on-exec from the start, so a program that another thread starts at the same
// moment does not keep one open and delay the end of file.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Marks every descriptor from `first` on close-on-exec (async-signal-safe).
void cloexec_from(int first) {
  // Where the kernel lacks the call or the flag, the loop marks descriptors up to 4095 instead;
  // numbers that are not open just fail and are ignored.
  if (::syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = first; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         const std::vector<std::string>& env, const std::filesystem::path& log_file,
                                         DebuggingPipe* pipe) {
  // Everything the child needs is prepared here: after fork it may only make system calls.
  const std::string path = program.string();
  std::vector<std::string> argv_storage;
  argv_storage.push_back(path);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  // argv points into argv_storage, which must be complete by now: growing it later could move the
  // strings and leave these pointers dangling. The same holds for envp and env_storage.
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = env;
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd log(::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!devnull) return fail(fmt::format("cannot start {}: {}", path, os_error_text(errno)));
  // A log that cannot be opened does not stop the browser; its output is dropped instead.
  if (!log) log.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));

  std::optional<Pipe> commands, events;
  if (pipe != nullptr) {
    auto c = make_pipe();
    auto e = make_pipe();
    if (!c || !e) return fail(fmt::format("cannot start {}: {}", path, (!c ? c.error() : e.error()).text()));
    commands = std::move(*c);
    events = std::move(*e);
  }
  // Carries the errno of a failed execve. The write end is close-on-exec, so a successful execve
  // closes it and the parent reads end of file.
  auto report = make_pipe();
  if (!report) return fail(fmt::format("cannot start {}: {}", path, report.error().text()));
  // The browser goes into this process's job unless a breakaway applies (a job whose
  // keeper cannot be asked is still told, which then changes nothing). Its group is
  // registered before it may run anything: it waits for a byte on `go` first, and
  // ends when the pipe closes without one.
  const auto job_policy = win::child_joins_job();
  const bool joins_job = !job_policy || *job_policy;
  auto go = make_pipe();
  if (!go) return fail(fmt::format("cannot start {}: {}", path, go.error().text()));

  const pid_t parent = ::getpid();
  const int command_fd = commands ? commands->read.get() : -1;
  const int event_fd = events ? events->write.get() : -1;
  const int report_fd = report->write.get();
  const int go_read = go->read.get();
  const int go_write = go->write.get();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(fmt::format("cannot start {}: {}", path, os_error_text(errno)));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    ::close(go_write);
    // With the child's own copy of the write end closed, the read returns 0 once the parent is
    // gone, so the child exits instead of waiting forever.
    char start = 0;
    ssize_t started = 0;
    do {
      started = ::read(go_read, &start, 1);
    } while (started < 0 && errno == EINTR);
    if (started != 1) ::_exit(127);
    ::dup2(devnull.get(), 0);
    ::dup2(log.get(), 1);
    ::dup2(log.get(), 2);
    if (command_fd >= 0) {
      // Moved above 4 first, so neither lands on the other's target.
      const int c = ::fcntl(command_fd, F_DUPFD, 10);
      // If command_fd were 4 and event_fd 3, copying 4 onto 3 directly would destroy the event
      // pipe. The dup2 copies on 3 and 4 are not close-on-exec, so they survive execve.
      const int e = ::fcntl(event_fd, F_DUPFD, 10);
      ::dup2(c, 3);
      ::dup2(e, 4);
      // Marked rather than closed, because report_fd is still needed if execve fails.
      cloexec_from(5);
    } else {
      cloexec_from(3);
    }
    ::signal(SIGPIPE, SIG_DFL);
    // Blocked signals and ignored signals both survive execve, so the forking thread's mask is
    // cleared and SIGPIPE is put back to its default.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    // Saved at once, since the write may change errno.
    const int error = errno;
    (void)!::write(report_fd, &error, sizeof error);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so the group exists whichever side runs first
  if (joins_job) (void)win::register_job_child(pid);
  const char start = 1;
  (void)!::write(go->write.get(), &start, 1);
  go->write.reset();
  go->read.reset();
  // The parent's copy must go before the read below, which would otherwise wait forever for an end
  // of file.
  report->write.reset();
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report->read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ChildProcess child(pid);
  if (got == static_cast<ssize_t>(sizeof error)) {
    // Reaps the child that is already exiting, so no zombie stays behind.
    child.terminate(std::chrono::milliseconds(0));
    return fail(fmt::format("cannot start {}: {}", path, os_error_text(error)));
  }
  // The caller's pipe is filled only after execve has succeeded; on failure it is left as it was.
  if (pipe != nullptr) {
    pipe->to_browser = std::move(commands->write);
    pipe->from_browser = std::move(events->read);
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is killed and reaped before its pid is overwritten, or nobody could
    // end it any more.
    if (pid_ > 0) terminate(std::chrono::milliseconds(0));
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) terminate(std::chrono::milliseconds(0));
}

std::optional<int> ChildProcess::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  // Zeroed because waitid with WNOHANG also returns 0 when nothing has ended; si_pid then stays 0
  // and does not match.
  siginfo_t info{};
  // Looked at without reaping first: while the ended process is not reaped its group
  // id stays ours, so helpers it left behind can be swept up safely.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_) {
    return std::nullopt;
  }
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  return status_;
}

// Sends no signal during the grace period, only polls every 10 ms. try_wait runs at least once, so
// a process that has already ended keeps its own status even with a grace of 0. Later calls return
// the cached status.
int ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_.value_or(0);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!try_wait() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
  }
  // Once reaped, the id may be given to another process, so it must not be signalled again.
  pid_ = -1;
  return *status_;
}

}  // namespace pexolan::webview
