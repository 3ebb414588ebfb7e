/*
 * Turns a fatal error into a hook call followed by a C++ unwind, and supplies the thread
 * boundaries where that unwind stops. raise() gathers message, place, thread name and stack into a
 * PanicInfo, runs the hook and throws PanicUnwind. spawn_thread and run_main_thread catch what
 * escapes and pass it to report_escaped_exception, which runs the hook for other exceptions but
 * not again for PanicUnwind. The hook sits in one mutex-guarded slot, where an empty function
 * stands for default_hook; the thread name and the already-reported flag are kept per thread.
 */
#include "common/panic.h"

#include <boost/stacktrace.hpp>
#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

namespace pexolan {

namespace {

thread_local std::optional<std::string> tls_thread_name;
// Set on the panicking thread between the hook and the unwind, so the terminate
// handler does not report a panic twice.
thread_local bool tls_panic_reported = false;

void default_hook(const PanicInfo& info) {
  std::fprintf(stderr, "thread '%s' panicked at %s:\n%s\n",
               info.thread_name.value_or("<unnamed>").c_str(), info.location.text().c_str(),
               info.message.value_or("Box<dyn Any>").c_str());
}

struct HookSlot {
  std::mutex mutex;
  PanicHook hook;
};

// The one process-wide panic hook.
HookSlot& hook_slot() {
  static HookSlot slot;
  return slot;
}

void run_hook(const PanicInfo& info) {
  // Copied under the lock but called outside it: the mutex is not recursive, so a hook that
  // replaces the hook or panics itself would otherwise deadlock.
  PanicHook hook;
  {
    std::lock_guard lock(hook_slot().mutex);
    hook = hook_slot().hook;
  }
  if (hook) {
    hook(info);
  } else {
    default_hook(info);
  }
}

[[noreturn]] void raise(std::optional<std::string> message, const std::source_location& loc) {
  // The 2 stands for raise() and the panic function that called it; capture() adds one more for
  // itself.
  PanicInfo info{std::move(message), PanicLocation::from(loc), current_thread_name(),
                 Backtrace::capture(2)};
  run_hook(info);
  // Set only once the hook has returned, so an exception thrown by the hook itself does not count
  // as reported.
  tls_panic_reported = true;
  throw PanicUnwind();
}

}  // namespace

PanicLocation PanicLocation::from(const std::source_location& loc) {
  return PanicLocation{loc.file_name(), loc.line(), loc.column()};
}

std::string PanicLocation::text() const { return fmt::format("{}:{}:{}", file, line, column); }

struct Backtrace::Frames {
  boost::stacktrace::stacktrace trace;
};

Backtrace Backtrace::capture(std::size_t skip) {
  Backtrace b;
  b.frames_ = std::make_shared<const Frames>(Frames{boost::stacktrace::stacktrace(skip + 1, 256)});
  return b;
}

std::size_t Backtrace::size() const { return frames_ ? frames_->trace.size() : 0; }

std::string Backtrace::display() const {
  if (!frames_) return {};
  std::string out;
  std::size_t index = 0;
  for (const auto& frame : frames_->trace) {
    std::string name = frame.name();
    std::string file = frame.source_file();
    out += fmt::format("{:>4}: {}\n", index++, name.empty() ? fmt::format("{}", frame.address()) : name);
    if (!file.empty()) out += fmt::format("             at {}:{}\n", file, frame.source_line());
  }
  return out;
}

// Gives "[]" without frames, otherwise entries such as [{ fn: "main", file: "a.cpp", line: 7 }]. A
// frame without a symbol name shows its address as fn; one without a source file omits file and
// line.
std::string Backtrace::debug() const {
  std::string out = "[";
  if (frames_) {
    bool first = true;
    for (const auto& frame : frames_->trace) {
      if (!first) out += ", ";
      first = false;
      std::string name = frame.name();
      std::string file = frame.source_file();
      out += fmt::format("{{ fn: {:?}", name.empty() ? fmt::format("{}", frame.address()) : name);
      if (!file.empty()) out += fmt::format(", file: {:?}, line: {}", file, frame.source_line());
      out += " }";
    }
  }
  out += "]";
  return out;
}

PanicHook take_panic_hook() {
  std::lock_guard lock(hook_slot().mutex);
  // Reading and clearing are one step under the lock, so two concurrent callers cannot both take
  // the same installed hook.
  PanicHook previous = std::exchange(hook_slot().hook, PanicHook{});
  if (!previous) previous = default_hook;
  return previous;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_slot().mutex);
  hook_slot().hook = std::move(hook);
}

void panic(std::string message, std::source_location loc) { raise(std::move(message), loc); }

void panic_without_text(std::source_location loc) { raise(std::nullopt, loc); }

void report_escaped_exception(std::exception_ptr e, const std::source_location& where) {
  if (!e) return;
  std::optional<std::string> message;
  try {
    std::rethrow_exception(e);
  } catch (const PanicUnwind&) {
    // raise() already ran the hook. A runtime worker goes on after this, and a flag left set would
    // keep the terminate handler silent about a later, unrelated exception.
    tls_panic_reported = false;
    return;
  } catch (const std::exception& ex) {
    message = ex.what();
  } catch (...) {
  }
  PanicInfo info{std::move(message), PanicLocation::from(where), current_thread_name(),
                 Backtrace::capture(1)};
  run_hook(info);
}

void set_current_thread_name(std::string name) {
  // The kernel keeps 15 bytes; the full name stays in the thread's own record.
  std::string short_name = name.substr(0, 15);
  // A longer name would be refused with an error, not shortened. After the cut,
  // "runtime-blocking-0" (18 bytes) becomes "runtime-blockin", so system tools cannot tell such
  // threads apart.
  pthread_setname_np(pthread_self(), short_name.c_str());
  tls_thread_name = std::move(name);
}

std::optional<std::string> current_thread_name() { return tls_thread_name; }

std::string thread_name_debug(const std::optional<std::string>& name) {
  if (!name) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *name) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

std::thread spawn_thread(std::string name, std::function<void()> body, std::source_location loc) {
  return std::thread([name = std::move(name), body = std::move(body), loc]() mutable {
    // Must run on the new thread, since it names the calling thread and fills a thread_local.
    set_current_thread_name(std::move(name));
    try {
      body();
    } catch (...) {
      report_escaped_exception(std::current_exception(), loc);
    }
  });
}

namespace {
[[noreturn]] void terminate_with_panic_code() {
  // A PanicUnwind can arrive here from a noexcept function, after its hook has run; the flag
  // prevents a second report.
  if (auto e = std::current_exception(); e && !tls_panic_reported) {
    report_escaped_exception(e, std::source_location::current());
  }
  // _Exit runs no atexit handlers or static destructors and need not flush stdio, so buffered
  // output is written out first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(kPanicExitCode);
}
}  // namespace

int run_main_thread(const std::function<int()>& body) {
  set_current_thread_name("main");
  std::set_terminate(terminate_with_panic_code);
  try {
    return body();
  } catch (...) {
    report_escaped_exception(std::current_exception(), std::source_location::current());
    std::fflush(stdout);
    return kPanicExitCode;
  }
}

}  // namespace pexolan
