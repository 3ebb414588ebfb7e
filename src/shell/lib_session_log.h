// The session log: one diagnostics file per run in the data directory's "logs"
// folder, written line by line (also to standard output) by every part of the
// program through the logging call of common/log.h.
#pragma once

#include "common/json.h"
#include "common/log.h"
#include "common/unicode_case.h"
#include "common/mutex.h"
#include "common/panic.h"
#include "common/result.h"
#include "common/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pexolan::win {
class ProcessLauncher;
}

namespace pexolan::shell {

// Starts the process's session log (once per process; never fails) and installs it
// as the sink of the program's logging call (common/log.h).
void init_session_log();
// Makes the process's session log the sink of the logging call (init_session_log does;
// tests that open the session log themselves call it too).
void use_session_log_as_sink();
using pexolan::format_log_line;
using pexolan::log_timestamp;
using pexolan::log_timestamp_at;
// The name "session-<ms>-<pid>.log" of a file started at `when`.
std::string session_file_name(std::chrono::system_clock::time_point when, std::uint32_t pid);

// A session log's file and path cells. The process has one (session_log()); tests
// make their own with their own output descriptors and file removal.
class SessionLog {
 public:
  struct Options {
    int stdout_fd = 1;
    int stderr_fd = 2;
    // Removes an old session file during rotation.
    std::function<std::error_code(const std::filesystem::path&)> remove_file;
  };

  SessionLog();
  explicit SessionLog(Options options);
  ~SessionLog();
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Creates the session file in `folder`, writes the banner and rotates old files.
  void open(const std::filesystem::path& folder, std::uint32_t pid, std::chrono::system_clock::time_point now);
  void write_line(std::string_view level, std::string_view target, std::string_view message);
  // Writes `text` to the file (not to standard output) under the file lock.
  void append(std::string_view text);
  void write_panic_entry(const PanicInfo& info);

  // The current file's path, or "Arquivo de log ainda não foi criado." /
  // "Não foi possível acessar o caminho do log.".
  Result<std::filesystem::path> current_path() const;

  // Command bodies.
  Result<Json> clear();
  Result<Json> open_in_editor(win::ProcessLauncher& launcher) const;
  Result<Json> open_folder(win::ProcessLauncher& launcher, const std::filesystem::path& folder) const;
  std::string path_text() const;
  void write_frontend_line(std::string_view level, std::string_view message,
                           const std::optional<std::string>& context);

 private:
  void print(int fd, std::string_view text) const;
  void rotate(const std::filesystem::path& folder, const std::filesystem::path& current);

  Options options_;
  mutable Poisonable<UniqueFd> file_;
  mutable Poisonable<std::optional<std::filesystem::path>> path_;
};

// The process's session log.
SessionLog& session_log();

// The five log commands, as the dispatcher calls them.
Result<Json> clear_log_file();
Result<Json> open_latest_log(win::ProcessLauncher& launcher);
Result<Json> open_log_folder(win::ProcessLauncher& launcher);
std::string get_log_file_path();
Result<Json> write_frontend_log(std::string_view level, std::string_view message,
                                const std::optional<std::string>& context);

using pexolan::unicode_upper;

}  // namespace pexolan::shell
