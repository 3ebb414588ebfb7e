// Small shared fixtures for the test suites.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pexolan::testing {

// A fresh folder under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) environment variables for a scope, then restores them.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A pipe whose write end stands in for stdout or stderr; read() drains it.
class CapturePipe {
 public:
  CapturePipe();
  ~CapturePipe();
  CapturePipe(const CapturePipe&) = delete;
  CapturePipe& operator=(const CapturePipe&) = delete;
  int write_fd() const { return fds_[1]; }
  std::string read();

 private:
  int fds_[2] = {-1, -1};
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& contents);

// Runs a program with arguments and extra environment, waits, and returns its exit
// code with what it printed.
struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// With `stop_when_printed`, the process is sent SIGTERM once its standard output holds
// that text (a long-running program whose start is what the test checks); it is
// killed when `timeout` passes first.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {},
                          const std::string& stop_when_printed = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Polls `condition` every 2 ms until it holds or `limit` has passed (for code that
// runs on threads of its own); the condition's last value. The limit only bounds a
// wait that has already gone wrong, so it is generous: two loaded cores can hold a
// thread back for seconds.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Threads of this process now (the entries of /proc/self/task).
std::size_t process_thread_count();

// A built program of this project (PEXOLAN_BIN_DIR is set by CTest).
std::filesystem::path built_program(const std::string& relative);

}  // namespace pexolan::testing
