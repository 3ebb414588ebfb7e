#include "platform/win/system/launcher.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;
using namespace pexolan;
using pexolan::testing::ScopedEnv;
using pexolan::testing::TempDir;

namespace {

TEST(SystemLauncher, ShellProgramsOpenThroughXdgOpen) {
  EXPECT_EQ(win::SystemLauncher::native_request({"explorer.exe", {"/a b"}}), (win::LaunchRequest{"xdg-open", {"/a b"}}));
  EXPECT_EQ(win::SystemLauncher::native_request({"notepad.exe", {"/x.log"}}), (win::LaunchRequest{"xdg-open", {"/x.log"}}));
  EXPECT_EQ(win::SystemLauncher::native_request({"sh", {"-c", "x"}}), (win::LaunchRequest{"sh", {"-c", "x"}}));
}

TEST(SystemLauncher, StartsARealProcessWithExactArguments) {
  TempDir dir;
  // A stand-in xdg-open on PATH that records its arguments.
  fs::path script = dir / "xdg-open";
  pexolan::testing::write_file(script, "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/args.txt.part\"\n"
                                       "mv \"$(dirname \"$0\")/args.txt.part\" \"$(dirname \"$0\")/args.txt\"\n");
  ::chmod(script.c_str(), 0755);
  ScopedEnv env("PATH", dir.path().string() + ":/usr/bin:/bin");
  win::SystemLauncher launcher;
  ASSERT_TRUE(launcher.launch_detached({"explorer.exe", {"/path with spaces/logs", "$(no-expansion)"}}));
  pexolan::testing::eventually([&] { return fs::exists(dir / "args.txt"); }, std::chrono::seconds(30));
  EXPECT_EQ(pexolan::testing::read_file(dir / "args.txt"), "/path with spaces/logs|$(no-expansion)|");
}

TEST(SystemLauncher, MissingProgramFailsWithTheSystemText) {
  win::SystemLauncher launcher;
  auto r = launcher.launch_detached({"/nonexistent/program", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
}

TEST(RecordingLauncher, RecordsAndFailsOnRequest) {
  win::RecordingLauncher launcher;
  launcher.fail_next_with("denied");
  EXPECT_EQ(launcher.launch_detached({"a", {}}).error().text(), "denied");
  EXPECT_TRUE(launcher.launch_detached({"b", {"1"}}));
  EXPECT_EQ(launcher.requests().size(), 2u);
  EXPECT_EQ(launcher.requests()[1], (win::LaunchRequest{"b", {"1"}}));
}

}  // namespace
