/*
 * Gives tests temporary folders, environment changes and a capture pipe that are undone by their
 * destructors, plus helpers for files, child processes, waiting and checks on what is installed.
 * The environment overrides passed to run_process go only to the child, while ScopedEnv changes
 * this process, whose environment run_process then copies. Setup failures such as a pipe or spawn
 * that cannot be made throw std::runtime_error.
 */
#include "fixtures.h"
#include "requirements.h"

#include <dirent.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace pexolan::testing {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX in the string itself, so path_ is taken only after the call.
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "pexolan-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders a test made read-only must be writable again to be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Permissions are added before the iterator advances, because advancing is what opens the
    // folder. The error_code overloads keep the destructor from throwing.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }

void ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  const char* old = std::getenv(name.c_str());
  // The old value is copied before the change, since setenv or unsetenv may invalidate the pointer
  // from getenv.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // Undone newest first, so a name set twice ends at its first value: with A unset, then set to 1
  // and 2, this restores 1 and then unsets A.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

CapturePipe::CapturePipe() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
  ::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
}

CapturePipe::~CapturePipe() {
  ::close(fds_[0]);
  ::close(fds_[1]);
}

// Drains what is there without waiting. The object keeps the write end open, so the loop ends not
// at end of file but when the non-blocking read finds the pipe empty.
std::string CapturePipe::read() {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_file(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

ProcessResult run_process(const fs::path& program, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
                          const std::string& stop_when_printed, std::chrono::milliseconds timeout) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> env_storage;
  for (const auto& [k, v] : vars) env_storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_storage is complete; a later push_back could move the strings
  // and leave them dangling.
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_storage{program.string()};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose close-on-exec, so the program keeps just descriptors 1 and 2 of
  // these pipes. The parent closes its own write ends after the spawn, or it would never see end
  // of file.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("posix_spawn failed for " + program.string());
  }
  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool stopped = false;
  // Runs until both pipes reach end of file, not until the child exits. Polling them together
  // keeps a child from blocking on one full pipe while the other is being read.
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Past the deadline: kill it, and stop reading soon even if a descendant keeps the pipes open.
      ::kill(pid, SIGKILL);
      // With a timeout of 5000 ms, the kill comes at about 5 s and reading is given up after about
      // 7 s.
      if (left < -std::chrono::milliseconds(2000)) break;
      left = std::chrono::milliseconds(200);
    }
    // Searches all of stdout so far, so text split across two reads is still found; stderr is not
    // searched.
    if (!stopped && !stop_when_printed.empty() && result.out.find(stop_when_printed) != std::string::npos) {
      ::kill(pid, SIGTERM);
      stopped = true;
    }
    if (::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 200))) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the finished pipe drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by signal is reported as 128 plus its number: 137 for SIGKILL, as after a timeout, and
  // 143 for SIGTERM.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

fs::path built_program(const std::string& relative) {
  const char* dir = std::getenv("PEXOLAN_BIN_DIR");
  if (dir == nullptr) throw std::runtime_error("PEXOLAN_BIN_DIR is not set");
  return fs::path(dir) / relative;
}

std::size_t process_thread_count() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
  }
  // Stays 0 when the task folder cannot be opened.
  return n;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A last check after the deadline, so the condition is tested at least once even with a zero
  // limit.
  return condition();
}

bool requirements_enforced() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string_view value(ci);
  // Any other value counts as set, including "False" or "no".
  return !value.empty() && value != "false" && value != "0";
}

int missing_exit_code() { return requirements_enforced() ? 1 : 77; }

std::optional<std::string> missing_programs(const std::vector<std::string>& programs) {
  for (const std::string& program : programs) {
    // access takes the string as a path and does not search PATH. Only the first program that
    // fails is reported.
    if (::access(program.c_str(), X_OK) != 0) return program + " is not installed (scripts/setup installs it)";
  }
  return std::nullopt;
}

}  // namespace pexolan::testing
