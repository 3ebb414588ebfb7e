#include "common/library_log.h"
#include "common/panic.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

using namespace pexolan;

// Replaces the process's panic hook for one test and records what reaches it.
class RecordingHook {
 public:
  RecordingHook() {
    previous_ = take_panic_hook();
    set_panic_hook([this](const PanicInfo& info) {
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
  spawn_thread("a", [] { throw std::runtime_error("plain exception"); }).join();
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
  EXPECT_EQ(run_main_thread([]() -> int { panic("startup failed"); }), kPanicExitCode);
  ASSERT_EQ(hook.seen().size(), 1u);
  EXPECT_EQ(hook.seen()[0].thread_name, "main");
}

TEST(LibraryLog, OneLoggerAndTheLevelFilter) {
  std::vector<std::string> got;
  bool first = register_library_logger([&](const LibraryRecord& r) { got.push_back(r.text); });
  EXPECT_TRUE(first);
  EXPECT_FALSE(register_library_logger([](const LibraryRecord&) {}));
  set_library_max_level(LibraryLevel::Warn);
  library_log({LibraryLevel::Error, "gst", "e", std::nullopt, std::nullopt});
  library_log({LibraryLevel::Warn, "gst", "w", std::nullopt, std::nullopt});
  library_log({LibraryLevel::Info, "gst", "i", std::nullopt, std::nullopt});
  EXPECT_EQ(got, (std::vector<std::string>{"e", "w"}));
  EXPECT_FALSE(library_log_enabled(LibraryLevel::Debug));
  set_library_max_level(LibraryLevel::Off);
}

}  // namespace
