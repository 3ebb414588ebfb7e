/*
 * Checks how panics and log lines travel to the handlers that a program installs. A panic, or an
 * exception that escapes a thread started through spawn_thread(), reaches the process-wide panic
 * hook with its message, thread name, location and backtrace; run_main_thread() does the same for
 * the main body and turns a panic into an exit code. Log lines go to one installed sink. Hook and
 * sink are global, so tests install them, join their threads, and put them back before the next
 * test.
 */
#include "common/log.h"
#include "common/panic.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace pexolan;

// Replaces the process's panic hook for one test and records what reaches it.
class RecordingHook {
 public:
  // The old hook is fetched before the new one is set, so the destructor can restore it. The new
  // hook captures this, so threads that may panic must be joined before the object goes away.
  RecordingHook() {
    previous_ = take_panic_hook();
    set_panic_hook([this](const PanicInfo& info) {
      // The hook runs on the panicking thread while the test reads from its own, so both sides
      // take the lock; seen() returns a copy for the same reason.
      std::lock_guard lock(mutex_);
      seen_.push_back(info);
    });
  }
  ~RecordingHook() { set_panic_hook(previous_); }
  std::vector<PanicInfo> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  PanicHook previous_;
  std::mutex mutex_;
  std::vector<PanicInfo> seen_;
};

TEST(Panic, HookRunsOnThePanickingThreadBeforeTheUnwind) {
  RecordingHook hook;
  int line = 0;
  auto worker = spawn_thread("capture", [&] {
    // Must stay directly above the panic() call, since the expected line is this one plus one.
    line = __LINE__ + 1;
    panic("frame pool exhausted");
  });
  worker.join();
  auto seen = hook.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "frame pool exhausted");
  EXPECT_EQ(seen[0].thread_name, "capture");
  EXPECT_EQ(seen[0].location.line, static_cast<unsigned>(line));
  EXPECT_TRUE(seen[0].location.file.ends_with("panic_test.cpp"));
  EXPECT_GT(seen[0].location.column, 0u);
  // The backtrace was taken where the panic was raised: this test's frame is in it.
  EXPECT_NE(seen[0].backtrace.display().find("HookRunsOnThePanickingThreadBeforeTheUnwind"), std::string::npos)
      << seen[0].backtrace.display();
  EXPECT_TRUE(seen[0].backtrace.debug().starts_with("[{ fn: "));
}

TEST(Panic, EscapingExceptionsAreReportedOnceWithTheirText) {
  RecordingHook hook;
  // Each thread is joined before the next starts, which fixes the order of the entries checked
  // below.
  spawn_thread("a", [] { throw std::runtime_error("plain exception"); }).join();
  // An int carries no text, so the entry has no message.
  spawn_thread("b", [] { throw 42; }).join();
  spawn_thread("c", [] { panic_without_text(); }).join();
  auto seen = hook.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].message, "plain exception");
  EXPECT_EQ(seen[1].message, std::nullopt);
  EXPECT_EQ(seen[2].message, std::nullopt);
  EXPECT_EQ(seen[2].thread_name, "c");
}

TEST(Panic, UnnamedThreadsHaveNoName) {
  RecordingHook hook;
  // A bare std::thread must catch the unwind itself, because an exception leaving it would end the
  // process.
  std::thread([] {
    try {
      panic("x");
    } catch (const PanicUnwind&) {
    }
  }).join();
  ASSERT_EQ(hook.seen().size(), 1u);
  EXPECT_EQ(hook.seen()[0].thread_name, std::nullopt);
}

TEST(Panic, MainThreadBodyEndsWithTheExitCode) {
  RecordingHook hook;
  EXPECT_EQ(run_main_thread([] { return 3; }), 3);
  // The return type is spelled out because the body has no return statement and would otherwise be
  // deduced as void.
  EXPECT_EQ(run_main_thread([]() -> int { panic("startup failed"); }), kPanicExitCode);
  ASSERT_EQ(hook.seen().size(), 1u);
  EXPECT_EQ(hook.seen()[0].thread_name, "main");
}

std::vector<std::string>& sunk_lines() {
  static std::vector<std::string> lines;
  return lines;
}

void sink_into_vector(std::string_view level, std::string_view target, std::string_view message) {
  sunk_lines().push_back(fmt::format("{}|{}|{}", level, target, message));
}

TEST(Log, TheSinkTakesProgramLinesAndLibraryLinesUpToItsLevel) {
  sunk_lines().clear();
  EXPECT_FALSE(library_log_enabled(LogLevel::Error)) << "no library line passes before a sink is installed";
  // The level limits library lines, not program lines: the Info and DEBUG lines below still
  // arrive, while the library's Info line is dropped.
  set_log_sink(&sink_into_vector, LogLevel::Warn);
  log_line(LogLevel::Info, "capture.start", "started");
  log_line("DEBUG", "frontend", "from the page");
  library_log({LogLevel::Error, "gst", "e", std::string("a.c"), 7});
  library_log({LogLevel::Warn, "gst", "w", std::nullopt, std::nullopt});
  library_log({LogLevel::Info, "gst", "i", std::nullopt, std::nullopt});
  EXPECT_FALSE(library_log_enabled(LogLevel::Debug));
  std::once_flag once;
  log_stub_once(once, "audio", "start_loopback_capture");
  // The shared once_flag makes this second call silent.
  log_stub_once(once, "audio", "start_loopback_capture");
  // Removing the sink keeps the later line out of the vector.
  set_log_sink(nullptr, LogLevel::Warn);
  EXPECT_FALSE(library_log_enabled(LogLevel::Error));
  log_line(LogLevel::Info, "after", "goes to standard output");
  EXPECT_EQ(sunk_lines(), (std::vector<std::string>{
                              "INFO|capture.start|started",
                              "DEBUG|frontend|from the page",
                              "ERROR|gst|e (a.c:7)",
                              "WARN|gst|w (unknown:0)",
                              "INFO|audio|start_loopback_capture is not available in this build",
                          }));
}

TEST(Log, LineFormat) {
  auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  // Level names are padded to five characters, so "INFO" gains a space.
  EXPECT_EQ(format_log_line(log_timestamp_at(when), "INFO", "t", "m"),
            "[2023-11-14 22:13:20.123 UTC][INFO ][t] m\r\n");
}

}  // namespace
