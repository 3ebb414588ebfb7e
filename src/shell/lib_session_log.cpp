/*
 * Keeps a per-run log file, trims older ones and carries out the log commands. init_session_log
 * opens the file, makes it the sink of the logging call and wraps the current panic hook, so
 * panics are recorded before that hook runs. Lines go through write_line to standard output and
 * then through append to the file. The descriptor and the path sit in two separately locked cells,
 * and no method here holds both locks at once. Until open succeeds, append drops its text and the
 * path-based commands return an error.
 */
#include "shell/lib_session_log.h"

#include "common/file_replace.h"
#include "common/log.h"
#include "common/unicode_case.h"
#include "common/utf8.h"
#include "platform/win/system/environment.h"
#include "platform/win/system/launcher.h"
#include "shell/lib_data_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

namespace pexolan::shell {

namespace fs = std::filesystem;

namespace {

// Counts the current session's file too, so at most seven older ones stay when each removal
// succeeds.
constexpr std::size_t kKeptSessionFiles = 8;
constexpr const char* kNoLogYet = "Arquivo de log ainda não foi criado.";
constexpr const char* kPathLockUnusable = "Não foi possível acessar o caminho do log.";
constexpr const char* kFileLockUnusable = "Não foi possível acessar o log.";

#if defined(__x86_64__)
constexpr const char* kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArchitecture = "aarch64";
#else
constexpr const char* kArchitecture = "unknown";
#endif

#ifdef NDEBUG
constexpr const char* kDebugBuild = "false";
#else
constexpr const char* kDebugBuild = "true";
#endif

// Retries after an interrupting signal and continues after a partial write. Other failures end it
// silently, as a log line has no caller to report to.
void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Same loop as write_fd, but it reports the failure. A write of zero bytes becomes EIO, since
// retrying it could loop forever.
Result<void> write_fd_checked(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) return fail(os_error_text(EIO));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

std::string banner(const fs::path& path, std::string_view title) {
  const std::string rule(80, '=');
  std::string name = path.has_filename() ? win::path_text(path.filename()) : std::string();
  std::string out;
  out += rule + "\r\n";
  out += fmt::format("Pexolan Execution & Diagnostics Log ({})\r\n", name);
  out += fmt::format("{}: {}\r\n", title, log_timestamp());
  out += fmt::format("OS: Linux (Architecture: {})\r\n", kArchitecture);
  out += fmt::format("App Version: {} (debug={})\r\n", PEXOLAN_VERSION, kDebugBuild);
  out += fmt::format("Log File: {}\r\n", win::path_text(path));
  out += rule + "\r\n";
  out += "\r\n";
  return out;
}

// A rotation candidate: "session-" D1 "-" D2 ".log" with D1 < 2^128 and D2 < 2^32.
struct SessionFile {
  // The first number of the name, used as the sort key; names made by session_file_name hold
  // milliseconds since the epoch there.
  unsigned __int128 started = 0;
  std::string name;
  fs::path path;
};

std::optional<unsigned __int128> parse_digits(std::string_view digits, unsigned __int128 max) {
  if (digits.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests for overflow before multiplying. With max 4294967295 and value 429496729, digit 5
    // passes because (max - 5) / 10 is 429496729, while digit 6 lowers the limit to 429496728 and
    // is refused.
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Returns nothing for a name outside the pattern, so rotation leaves foreign files alone.
// "session-1700-42.log" is cut to "1700-42" and gives 1700 and 42; a further dash would land in
// the second part and fail the digit check.
std::optional<SessionFile> session_file(const fs::directory_entry& entry) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link to a regular file is not a candidate.
  if (entry.symlink_status(ec).type() != fs::file_type::regular) return std::nullopt;
  std::string name = entry.path().filename().native();
  if (!is_valid_utf8(name)) return std::nullopt;
  std::string_view rest = name;
  if (!rest.starts_with("session-") || !rest.ends_with(".log")) return std::nullopt;
  rest.remove_prefix(8);
  rest.remove_suffix(4);
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto d1 = parse_digits(rest.substr(0, dash), ~static_cast<unsigned __int128>(0));
  auto d2 = parse_digits(rest.substr(dash + 1), 0xFFFFFFFFu);
  if (!d1 || !d2) return std::nullopt;
  return SessionFile{*d1, name, entry.path()};
}

std::error_code remove_with_filesystem(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return ec;
}

}  // namespace

// A time before the epoch is written as 0, because a minus sign would add a dash that session_file
// cannot parse. For example, 1700 ms and pid 42 give "session-1700-42.log".
std::string session_file_name(std::chrono::system_clock::time_point when, std::uint32_t pid) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return fmt::format("session-{}-{}.log", ms < 0 ? 0 : ms, pid);
}

SessionLog::SessionLog() : SessionLog(Options{}) {}

SessionLog::SessionLog(Options options) : options_(std::move(options)) {
  // Options leaves remove_file empty by default, and rotate calls it without checking, so it is
  // filled in here.
  if (!options_.remove_file) options_.remove_file = remove_with_filesystem;
}

SessionLog::~SessionLog() = default;

void SessionLog::print(int fd, std::string_view text) const { write_fd(fd, text); }

// The banner is written while the descriptor is still local, so no other thread's line can come
// before it. On failure both cells keep their previous contents.
void SessionLog::open(const fs::path& folder, std::uint32_t pid, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path path = folder / session_file_name(now, pid);
  // O_EXCL makes the open fail if the name already exists, so an earlier log is never overwritten.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) {
    print(options_.stderr_fd, fmt::format("[LOGGER] Failed to initialize log file: {}\n", os_error_text(errno)));
    return;
  }
  (void)write_fd_checked(fd.get(), banner(path, "Session Started"));
  *file_.lock_ignoring_poison() = std::move(fd);
  *path_.lock_ignoring_poison() = path;
  // Runs after the new file exists, so the directory listing counts it.
  rotate(folder, path);
}

void SessionLog::rotate(const fs::path& folder, const fs::path& current) {
  std::vector<SessionFile> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    print(options_.stderr_fd, fmt::format("[LOGGER] Failed to rotate session logs: {}\n", ec.message()));
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto file = session_file(*it)) files.push_back(std::move(*file));
  }
  // Oldest first by number, not by text: 999 sorts before 1000. Equal numbers fall back to the
  // name, which keeps the order fixed.
  std::sort(files.begin(), files.end(), [](const SessionFile& a, const SessionFile& b) {
    if (a.started != b.started) return a.started < b.started;
    return a.name < b.name;
  });
  // Ten files give 2 to delete; eight or fewer give 0, and the check keeps the unsigned
  // subtraction from wrapping.
  std::size_t to_delete = files.size() >= kKeptSessionFiles ? files.size() - kKeptSessionFiles : 0;
  for (const auto& file : files) {
    if (to_delete == 0) break;
    // The current file can sort among the oldest if the clock was set back, so it is skipped and
    // the next file is taken instead.
    if (file.path == current) continue;
    if (auto err = options_.remove_file(file.path)) {
      print(options_.stderr_fd, fmt::format("[LOGGER] Failed to remove old session log {}: {} (os error {})\n",
                                            win::path_text(file.path), err.message(), err.value()));
      // A failed removal does not lower to_delete, so the loop tries the next newer file in its
      // place.
      continue;
    }
    --to_delete;
  }
}

void SessionLog::append(std::string_view text) {
  auto file = file_.lock();
  // The first test covers a lock that could not be taken, the second a file that was never opened.
  if (!file || !**file) return;
  write_fd((**file).get(), text);
}

// Printing happens outside the file lock, so lines from several threads may appear in a different
// order on standard output than in the file.
void SessionLog::write_line(std::string_view level, std::string_view target, std::string_view message) {
  std::string line = format_log_line(log_timestamp(), level, target, message);
  print(options_.stdout_fd, line);
  append(line);
  if (level == "WARN" || level == "ERROR" || level == "FATAL") {
    // Each line is one unbuffered write; taking the lock once more orders it
    // after any entry another thread is still writing.
    (void)file_.lock();
  }
}

// Goes to the file alone, not to standard output. The leading line break sets the entry apart from
// the line before it.
void SessionLog::write_panic_entry(const PanicInfo& info) {
  std::string entry = fmt::format("\r\n[{}][FATAL PANIC] Location: {}\r\nThread: {}\r\nPayload: {}\r\nBacktrace:\r\n{}\r\n",
                                  log_timestamp(), info.location.text(), thread_name_debug(info.thread_name),
                                  info.message.value_or("Unknown panic payload"), info.backtrace.debug());
  append(entry);
  (void)file_.lock();
}

Result<fs::path> SessionLog::current_path() const {
  auto cell = path_.lock();
  if (!cell) return fail(kPathLockUnusable);
  if (!**cell) return fail(kNoLogYet);
  // The dereferences go through the lock result, the guard and the optional. The path is returned
  // as a copy, so callers use it after the lock is released.
  return ***cell;
}

// Empties the open file in place, so the descriptor and path stay valid for later lines. The inner
// block releases the file lock before write_line, which takes it again through append.
Result<Json> SessionLog::clear() {
  auto path = current_path();
  if (!path) return path.error();
  {
    auto file = file_.lock();
    if (!file) return fail(kFileLockUnusable);
    if (!**file) return fail(kNoLogYet);
    int fd = (*file)->get();
    if (::ftruncate(fd, 0) != 0) return fail("Falha ao limpar arquivo de log: " + os_error_text(errno));
    // ftruncate does not move the write offset, and the file is not opened with O_APPEND. Without
    // the seek, clearing a 5000-byte log would put the banner at offset 5000 behind a run of zero
    // bytes.
    if (::lseek(fd, 0, SEEK_SET) < 0) return fail("Falha ao reiniciar o log: " + os_error_text(errno));
    if (auto r = write_fd_checked(fd, banner(*path, "Log Cleared")); !r) {
      return fail("Falha ao reescrever o log: " + r.error().text());
    }
  }
  write_line("INFO", "system", "Log file cleared by user request.");
  return Json();
}

Result<Json> SessionLog::open_in_editor(win::ProcessLauncher& launcher) const {
  (void)file_.lock();
  auto path = current_path();
  if (!path) return path.error();
  struct stat st {};
  // A path in the cell shows only that the file was created; it may have been deleted since.
  if (::stat(path->c_str(), &st) != 0) return fail(kNoLogYet);
  if (auto r = launcher.launch_detached({"notepad.exe", {win::path_text(*path)}}); !r) {
    return fail("Falha ao abrir o bloco de notas: " + r.error().text());
  }
  return Json();
}

Result<Json> SessionLog::open_folder(win::ProcessLauncher& launcher, const fs::path& folder) const {
  (void)file_.lock();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // is_directory sets ec too, hence the second test: its own error is kept, and file_exists is
  // used only when no error explains why the path is not a folder.
  if (!ec && !fs::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
  if (ec) return fail(fmt::format("Falha ao acessar a pasta de logs: {} (os error {})", ec.message(), ec.value()));
  if (auto r = launcher.launch_detached({"explorer.exe", {win::path_text(folder)}}); !r) {
    return fail("Falha ao abrir a pasta de logs: " + r.error().text());
  }
  return Json();
}

// Turns either error of current_path into empty text, which the crash hook tests for.
std::string SessionLog::path_text() const {
  auto path = current_path();
  return path ? win::path_text(*path) : std::string();
}

// The level is upper-cased because write_line compares it exactly: "warn" from the frontend has to
// match "WARN". Without a context the target is "frontend".
void SessionLog::write_frontend_line(std::string_view level, std::string_view message,
                                     const std::optional<std::string>& context) {
  write_line(unicode_upper(level), context ? std::string_view(*context) : std::string_view("frontend"), message);
}

// Built on first use, and C++ makes that initialization safe when several threads arrive together.
SessionLog& session_log() {
  static SessionLog log;
  return log;
}

static void write_to_session_log(std::string_view level, std::string_view target, std::string_view message) {
  session_log().write_line(level, target, message);
}

// Libraries' errors and warnings only.
void use_session_log_as_sink() { set_log_sink(&write_to_session_log, LogLevel::Warn); }

// Must run after the crash hook is installed, since it wraps whatever hook is current. A second
// call would wrap its own hook and write each panic entry twice.
void init_session_log() {
  SessionLog& log = session_log();
  log.open(logs_dir(), static_cast<std::uint32_t>(::getpid()), std::chrono::system_clock::now());
  use_session_log_as_sink();
  PanicHook previous = take_panic_hook();
  set_panic_hook([previous = std::move(previous)](const PanicInfo& info) {
    // Written before the previous hook runs, so a message box that names the session log points to
    // a file that already had its entry appended.
    session_log().write_panic_entry(info);
    previous(info);
  });
  log_line(LogLevel::Info, "system", "Kimbrask diagnostics logger initialized successfully.");
}

Result<Json> clear_log_file() { return session_log().clear(); }
Result<Json> open_latest_log(win::ProcessLauncher& launcher) { return session_log().open_in_editor(launcher); }
// Uses logs_dir() rather than the current file's folder, so it works even when no log was opened.
Result<Json> open_log_folder(win::ProcessLauncher& launcher) { return session_log().open_folder(launcher, logs_dir()); }
std::string get_log_file_path() { return session_log().path_text(); }
Result<Json> write_frontend_log(std::string_view level, std::string_view message,
                                const std::optional<std::string>& context) {
  session_log().write_frontend_line(level, message, context);
  return Json();
}

}  // namespace pexolan::shell
