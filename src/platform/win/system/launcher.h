// Starting outside programs. Callers build the exact program and arguments; a
// launcher runs them. Tests use the recording launcher instead of starting anything.
#pragma once

#include "common/result.h"
#include "platform/win/system/process.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::win {

struct LaunchRequest {
  std::string program;  // as the caller names it ("explorer.exe", "notepad.exe", a path)
  std::vector<std::string> args;
  // CreateProcess's creation flags. The job stand-in reads CREATE_BREAKAWAY_FROM_JOB;
  // DETACHED_PROCESS gives the child a session of its own (no controlling terminal).
  std::uint32_t creation_flags = 0;
  bool operator==(const LaunchRequest&) const = default;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts the program without waiting for it and hands back the process; the
  // error is the system's text.
  virtual Result<ProcessHandle> start_process(const LaunchRequest& request) = 0;
  // The same, with the process's handle closed at once.
  Result<void> launch_detached(const LaunchRequest& request);
};

// Starts real processes with the standard handles of this one. The Windows shell
// programs that open a file or a folder for the user ("explorer", "explorer.exe",
// "notepad.exe") are carried out by xdg-open here; "explorer.exe" with the two
// arguments "/select," and a path opens the folder that holds the path. PowerShell
// does not run here: "powershell" with "-File" and a script "<name>.ps1" runs the
// script's sh twin "<name>.sh" beside it with sh, with the arguments that follow the
// script; without a twin the start fails as for a missing program.
class SystemLauncher final : public ProcessLauncher {
 public:
  Result<ProcessHandle> start_process(const LaunchRequest& request) override;
  // The command line actually started for a request.
  static LaunchRequest native_request(const LaunchRequest& request);

 private:
  // Reaps the children whose handles were closed while they ran.
  std::shared_ptr<ChildReaper> reaper_ = std::make_shared<ChildReaper>();
};

// Records every request; can be told to fail the next `times` starts with a given
// text. A started process is a scripted one that runs on.
class RecordingLauncher final : public ProcessLauncher {
 public:
  Result<ProcessHandle> start_process(const LaunchRequest& request) override;
  void fail_next_with(std::string text, int times = 1);
  std::vector<LaunchRequest> requests() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LaunchRequest> requests_;
  std::string failure_;
  int failures_left_ = 0;
};

// ---- Running outside programs to their end ----

inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

struct RunRequest {
  std::string program;  // as the caller names it ("sc", "powershell")
  std::vector<std::string> args;
  std::uint32_t creation_flags = kCreateNoWindow;  // recorded; there are no console windows here
  bool operator==(const RunRequest&) const = default;
};

struct RunOutput {
  int exit_code = 0;
  std::string out;  // standard output, decoded as UTF-8 with invalid sequences replaced
  std::string err;  // standard error, the same way
};

// Runs a program, waits for it without a time-out and returns its exit code and
// both outputs. The error is "<message> (os error N)" when it cannot be started.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual Result<RunOutput> run(const RunRequest& request) = 0;
  // False when the runner refuses `program` (named as in a request) without trying.
  virtual bool can_run(std::string_view /*program*/) const { return true; }
};

// Starts real processes. The system programs that would change this machine (sc,
// powershell, shutdown, netsh, with or without ".exe") are refused as not found
// (os error 2) without looking at PATH, unless `programs` names a stand-in for one;
// every other name is looked up on PATH. A program killed by a signal reports exit
// code 128 + the signal.
class SystemRunner final : public ProcessRunner {
 public:
  explicit SystemRunner(std::map<std::string, std::filesystem::path> programs = {});
  Result<RunOutput> run(const RunRequest& request) override;
  bool can_run(std::string_view program) const override;

 private:
  std::map<std::string, std::filesystem::path> programs_;
};

// Records every request and answers through `respond` (default: exit code 0, no output).
class RecordingRunner final : public ProcessRunner {
 public:
  using Responder = std::function<Result<RunOutput>(const RunRequest&)>;
  explicit RecordingRunner(Responder respond = {});
  Result<RunOutput> run(const RunRequest& request) override;
  std::vector<RunRequest> requests() const;

 private:
  mutable std::mutex mutex_;
  Responder respond_;
  std::vector<RunRequest> requests_;
};

}  // namespace pexolan::win
