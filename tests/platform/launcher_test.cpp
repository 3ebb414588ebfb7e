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

// Only the program name is replaced and the arguments pass through untouched; a program that is
// not one of the shell names, such as sh, comes back exactly as asked.
TEST(SystemLauncher, ShellProgramsOpenThroughXdgOpen) {
  EXPECT_EQ(win::SystemLauncher::native_request({"explorer.exe", {"/a b"}}), (win::LaunchRequest{"xdg-open", {"/a b"}}));
  EXPECT_EQ(win::SystemLauncher::native_request({"notepad.exe", {"/x.log"}}), (win::LaunchRequest{"xdg-open", {"/x.log"}}));
  EXPECT_EQ(win::SystemLauncher::native_request({"sh", {"-c", "x"}}), (win::LaunchRequest{"sh", {"-c", "x"}}));
}

TEST(SystemLauncher, SelectingAFileOpensItsFolder) {
  // With "/select," as an argument of its own, the path after it is cut to its parent:
  // "/home/u/Downloads/a b.txt" gives "/home/u/Downloads". A file directly under the root gives
  // "/", and a bare file name gives "." instead of an empty argument.
  struct Case {
    win::LaunchRequest request, native;
  } cases[] = {
      {{"explorer.exe", {"/select,", "/home/u/Downloads/a b.txt"}}, {"xdg-open", {"/home/u/Downloads"}}},
      {{"explorer", {"/select,", "/a.txt"}}, {"xdg-open", {"/"}}},
      {{"explorer.exe", {"/select,", "relative.txt"}}, {"xdg-open", {"."}}},
      // Only the exact two-argument form selects.
      {{"explorer.exe", {"/select,/x/y"}}, {"xdg-open", {"/select,/x/y"}}},
      {{"notepad.exe", {"/select,", "/x/y"}}, {"xdg-open", {"/select,", "/x/y"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(win::SystemLauncher::native_request(c.request), c.native);
}

TEST(SystemLauncher, StartsARealProcessWithExactArguments) {
  TempDir dir;
  // A stand-in xdg-open on PATH that records its arguments.
  fs::path script = dir / "xdg-open";
  // printf repeats its format for each argument, so every argument ends in "|" and its boundaries
  // stay visible. The text goes to a .part file that is then renamed, so whoever waits for
  // args.txt cannot read it half written.
  pexolan::testing::write_file(script, "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/args.txt.part\"\n"
                                       "mv \"$(dirname \"$0\")/args.txt.part\" \"$(dirname \"$0\")/args.txt\"\n");
  ::chmod(script.c_str(), 0755);
  // The temporary folder comes first so that its xdg-open wins; the system folders must stay
  // because the script itself needs dirname and mv.
  ScopedEnv env("PATH", dir.path().string() + ":/usr/bin:/bin");
  win::SystemLauncher launcher;
  // A shell between launcher and program would split the blanks and expand "$(...)"; both must
  // arrive as plain text.
  ASSERT_TRUE(launcher.launch_detached({"explorer.exe", {"/path with spaces/logs", "$(no-expansion)"}}));
  pexolan::testing::eventually([&] { return fs::exists(dir / "args.txt"); }, std::chrono::seconds(30));
  EXPECT_EQ(pexolan::testing::read_file(dir / "args.txt"), "/path with spaces/logs|$(no-expansion)|");
}

TEST(SystemLauncher, PowerShellScriptsRunAsTheirShTwin) {
  // The options that come before the script path in a recognised script run; the mapping drops
  // them all, as sh has no use for them.
  const std::vector<std::string> head{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"};
  auto with = [&](std::vector<std::string> rest) {
    std::vector<std::string> args = head;
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  };
  // The path after -File keeps its folder and stem and changes .ps1 to .sh: "/t/s.ps1" runs as sh
  // with "/t/s.sh". The script's own arguments and the creation flags are carried over. Another
  // extension, or -Command, leaves the whole request unchanged.
  struct Case {
    win::LaunchRequest request, native;
  } cases[] = {
      {{"powershell", with({"/t/pexolan_relaunch.ps1", "42", "/a b/pexolan", "/t/x"}), 0x08000008},
       {"sh", {"/t/pexolan_relaunch.sh", "42", "/a b/pexolan", "/t/x"}, 0x08000008}},
      {{"powershell.exe", with({"/t/s.ps1"})}, {"sh", {"/t/s.sh"}}},
      // Not a script file run: left as asked (and not found here).
      {{"powershell", {"-Command", "x"}}, {"powershell", {"-Command", "x"}}},
      {{"powershell", with({"/t/s.txt"})}, {"powershell", with({"/t/s.txt"})}},
  };
  for (const auto& c : cases) EXPECT_EQ(win::SystemLauncher::native_request(c.request), c.native);

  TempDir dir;
  win::SystemLauncher launcher;
  const std::string script = (dir / "s.ps1").string();
  // Neither script exists yet. sh alone would start and only then fail on the missing file, so the
  // error has to be returned by the start itself and not show up as an exit code.
  auto missing = launcher.start_process({"powershell", with({script, "1"})});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

  // Written beside the requested s.ps1, which never exists: only the twin is needed. The script's
  // first argument names its output file, so that path also leads the expected text.
  pexolan::testing::write_file(dir / "s.sh", "printf '%s|' \"$@\" > \"$1.part\"; mv \"$1.part\" \"$1\"\n");
  const std::string out = (dir / "args").string();
  auto started = launcher.start_process({"powershell", with({script, out, "a b", "'q'"}), win::kCreateNoWindow});
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_GT(started->pid(), 0);
  // Waiting for the end comes first: only then is the exit code final and the rename done, so the
  // file can be read without polling.
  EXPECT_EQ(win::wait_for_single_object(*started, std::chrono::seconds(60)), win::kWaitObject0);
  EXPECT_EQ(started->exit_code(), 0);
  EXPECT_EQ(pexolan::testing::read_file(out), out + "|a b|'q'|");
}

TEST(SystemLauncher, MissingProgramFailsWithTheSystemText) {
  win::SystemLauncher launcher;
  // A detached launch still reports a program that cannot be found, in the same text as a start
  // that is waited for.
  auto r = launcher.launch_detached({"/nonexistent/program", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
}

TEST(SystemRunner, WaitsAndReturnsTheExitCodeAndBothOutputsAsText) {
  win::SystemRunner runner;
  // Output larger than a pipe's buffer on both streams, and bytes that are not UTF-8.
  auto run = runner.run({"/bin/sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' a; printf 'e\\377rr' >&2; exit 42"}});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 42);
  // A Linux pipe holds 65536 bytes by default, so the child cannot finish writing 200000 unless
  // the runner reads while it waits; reading only after the exit would hang.
  EXPECT_EQ(run->out, std::string(200000, 'a'));
  // The octal 377 is byte 0xFF, which no valid UTF-8 contains; it becomes U+FFFD (EF BF BD) and
  // the letters around it survive.
  EXPECT_EQ(run->err, "e\xEF\xBF\xBDrr");
  // Arguments reach the program one by one, blanks and quotes kept; no standard input.
  auto echo = runner.run({"printf", {"[%s]", "a b", "'c'", ""}});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->out, "[a b]['c'][]");
  // cat without arguments ends only at the end of its input, so an inherited terminal or open pipe
  // would block this run.
  auto input = runner.run({"cat", {}});
  ASSERT_TRUE(input);
  EXPECT_EQ(input->out, "");
  // A child ended by a signal has no exit code of its own; it is reported as a shell does, 128
  // plus the signal, here 137.
  EXPECT_EQ(runner.run({"/bin/sh", {"-c", "kill -9 $$"}})->exit_code, 128 + 9);
}

TEST(SystemRunner, MachineChangingProgramsAreRefusedUnlessAStandInIsNamed) {
  TempDir dir;
  // Even with programs of those names on PATH.
  for (const char* name : {"sc", "sc.exe", "powershell", "powershell.exe", "shutdown", "netsh"}) {
    // Each of these would print "ran" and succeed, so a lookup that reached PATH would fail the
    // assertions below.
    pexolan::testing::write_file(dir / name, "#!/bin/sh\necho ran\n");
    ::chmod((dir / name).c_str(), 0755);
  }
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  win::SystemRunner plain;
  for (const char* name : {"sc", "sc.exe", "powershell", "powershell.exe", "shutdown", "shutdown.exe", "netsh"}) {
    auto run = plain.run({name, {"query"}});
    ASSERT_FALSE(run) << name;
    // The refusal reads just like a program that is not installed, so callers need only one error
    // path for both.
    EXPECT_EQ(run.error().text(), "No such file or directory (os error 2)") << name;
  }
  const auto stand_in = dir / "sc-stand-in";
  pexolan::testing::write_file(stand_in, "#!/bin/sh\necho \"$*\"\n");
  ::chmod(stand_in.c_str(), 0755);
  win::SystemRunner with_stand_in({{"sc", stand_in}});
  auto run = with_stand_in.run({"sc.exe", {"qc", "PexolanService"}});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->out, "qc PexolanService\n");
  EXPECT_FALSE(with_stand_in.run({"powershell", {}}));
  // What it refuses it says it cannot run, without trying.
  for (const char* name : {"sc", "sc.exe", "powershell", "powershell.exe", "shutdown", "netsh.exe"}) {
    EXPECT_FALSE(plain.can_run(name)) << name;
  }
  EXPECT_TRUE(plain.can_run("sh"));
  EXPECT_TRUE(with_stand_in.can_run("sc.exe"));
  EXPECT_FALSE(with_stand_in.can_run("powershell"));
  EXPECT_EQ(plain.run({"no-such-program-here", {}}).error().text(), "No such file or directory (os error 2)");
}

TEST(RecordingRunner, RecordsTheRequestsAndAnswersAsTold) {
  win::RecordingRunner silent;
  EXPECT_EQ(silent.run({"sc", {"qc", "X"}})->exit_code, 0);
  // The function sees each request and picks its answer, an output or an error; without one, as
  // above, a run succeeds with exit code 0.
  win::RecordingRunner scripted([](const win::RunRequest& r) -> Result<win::RunOutput> {
    if (r.program == "netsh") return fail("refused");
    return win::RunOutput{3, "o", "e"};
  });
  EXPECT_EQ(scripted.run({"sc", {"start", "X"}})->out, "o");
  EXPECT_EQ(scripted.run({"netsh", {}, 0}).error().text(), "refused");
  // The failed netsh run is recorded as well. A request made without flags counts as
  // kCreateNoWindow, while an explicit 0 stays 0.
  EXPECT_EQ(scripted.requests(), (std::vector<win::RunRequest>{{"sc", {"start", "X"}, win::kCreateNoWindow}, {"netsh", {}, 0}}));
}

TEST(RecordingLauncher, RecordsAndFailsOnRequest) {
  win::RecordingLauncher launcher;
  launcher.fail_next_with("denied");
  EXPECT_EQ(launcher.launch_detached({"a", {}}).error().text(), "denied");
  EXPECT_TRUE(launcher.launch_detached({"b", {"1"}}));
  // The refused launch is in the list too, which puts "b" at index 1.
  EXPECT_EQ(launcher.requests().size(), 2u);
  EXPECT_EQ(launcher.requests()[1], (win::LaunchRequest{"b", {"1"}}));
  // The count covers the next two starts and the third succeeds. With "a" and "b" at 0 and 1, the
  // two failures take 2 and 3, so index 3 is the one with kCreateNoWindow.
  launcher.fail_next_with("twice", 2);
  EXPECT_FALSE(launcher.start_process({"c", {}}));
  EXPECT_FALSE(launcher.start_process({"c", {}, win::kCreateNoWindow}));
  auto started = launcher.start_process({"c", {}});
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->valid());
  EXPECT_EQ(launcher.requests()[3], (win::LaunchRequest{"c", {}, win::kCreateNoWindow}));
}

}  // namespace
