// Panics: the program's fatal-error path.
//
// A panic runs the process-wide panic hook on the panicking thread (session-log
// entry, crash report), then unwinds that thread with PanicUnwind. Threads started
// through spawn_thread and tasks of the shared runtime end there and the process
// goes on; a panic that reaches the main thread ends the process with exit code 101.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <thread>

namespace pexolan {

struct PanicLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  static PanicLocation from(const std::source_location& loc);
  // "file:line:column"
  std::string text() const;
};

// A backtrace captured where the panic was raised.
class Backtrace {
 public:
  // Captures the calling thread's stack, leaving out `skip` innermost frames.
  static Backtrace capture(std::size_t skip = 0);
  // The usual multi-line display form: one frame a line.
  std::string display() const;
  // The one-line debug form: [frame, frame, ...].
  std::string debug() const;
  std::size_t size() const;

 private:
  struct Frames;
  std::shared_ptr<const Frames> frames_;
};

struct PanicInfo {
  std::optional<std::string> message;  // empty for a payload that is not text
  PanicLocation location;
  std::optional<std::string> thread_name;
  Backtrace backtrace;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The process-wide panic hook. take_panic_hook returns the hook in place (the
// default one when none was set, which prints the panic to standard error) and
// leaves the default in its place; set_panic_hook replaces it.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Thrown after the hook has run; only the thread or task boundary catches it.
class PanicUnwind final : public std::exception {
 public:
  const char* what() const noexcept override { return "panic"; }
};

[[noreturn]] void panic(std::string message,
                        std::source_location loc = std::source_location::current());
// A panic whose payload is not text.
[[noreturn]] void panic_without_text(std::source_location loc = std::source_location::current());

// Reports an exception that escaped a thread body or task as a panic: std::exception
// gives its what() as the message, any other type no text. PanicUnwind is not
// reported again. `where` stands for the location when the exception carries none.
void report_escaped_exception(std::exception_ptr e, const std::source_location& where);

// The calling thread's name as panics report it; the main thread sets "main".
void set_current_thread_name(std::string name);
std::optional<std::string> current_thread_name();
// Some("name") with debug escapes, or None.
std::string thread_name_debug(const std::optional<std::string>& name);

// Starts a named thread whose escaping exceptions end that thread only, after the
// panic hook ran. The caller joins the returned thread; no thread is detached.
std::thread spawn_thread(std::string name, std::function<void()> body,
                         std::source_location loc = std::source_location::current());

// Runs the program's main body on the calling (main) thread: returns its exit code,
// or 101 when a panic or other exception ends it. Also installs a terminate handler
// that reports the exception in flight and ends the process with 101.
int run_main_thread(const std::function<int()>& body);

inline constexpr int kPanicExitCode = 101;

}  // namespace pexolan
