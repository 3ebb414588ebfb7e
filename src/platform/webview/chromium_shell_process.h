// Starting the browser engine: its command line, and the child process that runs
// it. The child dies with the thread that started it (PR_SET_PDEATHSIG), leads a
// process group of its own (so its helpers can be swept up), which is registered
// with this process's job before the child runs (win/system/job_object.h), and gets
// the DevTools pipe on fds 3 and 4 when asked; its output goes to a log file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace pexolan::webview {

inline constexpr std::string_view kChromiumProgram = "/usr/lib/chromium/chromium";

struct BrowserOptions {
  std::filesystem::path profile_dir;  // --user-data-dir
  bool headless = false;
  bool running_as_root = false;              // adds --no-sandbox
  std::vector<std::string> extra_arguments;  // passed as they are
};

// The browser's arguments (without the program name). `app_url` opens an app window
// on it ("" opens none); `debugging_pipe` adds --remote-debugging-pipe.
std::vector<std::string> browser_command_line(const BrowserOptions& options, std::string_view app_url,
                                              bool debugging_pipe);

// The environment of the browser: ours, with DISPLAY set to `display` when given.
std::vector<std::string> browser_environment(std::optional<std::string> display);

// The parent's ends of the DevTools pipe.
struct DebuggingPipe {
  UniqueFd to_browser;    // the browser reads it as fd 3
  UniqueFd from_browser;  // the browser writes it as fd 4
};

class ChildProcess {
 public:
  // Starts `program`; with `pipe` set, hands it the DevTools pipe and fills `pipe`.
  // Fails with "cannot start <program>: <system text>".
  static Result<ChildProcess> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env, const std::filesystem::path& log_file,
                                    DebuggingPipe* pipe);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Ends the process (see terminate) if it still runs.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The exit status once the process has ended (reaps it), else nothing.
  std::optional<int> try_wait();
  // Waits up to `grace` for the process to end by itself, then SIGKILLs it and its
  // process group, and reaps it. Returns the wait status.
  int terminate(std::chrono::milliseconds grace);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace pexolan::webview
