// Starting outside programs. Callers build the exact program and arguments; a
// launcher runs them. Tests use the recording launcher instead of starting anything.
#pragma once

#include "common/result.h"

#include <mutex>
#include <string>
#include <vector>

namespace pexolan::win {

struct LaunchRequest {
  std::string program;  // as the caller names it ("explorer.exe", "notepad.exe", a path)
  std::vector<std::string> args;
  bool operator==(const LaunchRequest&) const = default;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts the program without waiting for it; the error is the system's text.
  virtual Result<void> launch_detached(const LaunchRequest& request) = 0;
};

// Starts real processes. The Windows shell programs that open a file or a folder
// for the user ("explorer", "explorer.exe", "notepad.exe") are carried out by
// xdg-open here.
class SystemLauncher final : public ProcessLauncher {
 public:
  Result<void> launch_detached(const LaunchRequest& request) override;
  // The command line actually started for a request.
  static LaunchRequest native_request(const LaunchRequest& request);
};

// Records every request; can be told to fail with a given text.
class RecordingLauncher final : public ProcessLauncher {
 public:
  Result<void> launch_detached(const LaunchRequest& request) override;
  void fail_next_with(std::string text);
  std::vector<LaunchRequest> requests() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LaunchRequest> requests_;
  std::string failure_;
};

}  // namespace pexolan::win
