#include "platform/win/desktop/file_dialogs.h"
#include "platform/win/system/logical_drives.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace pexolan;
using pexolan::testing::ScopedEnv;
using pexolan::testing::TempDir;

namespace {

// The outer result is tested first, because a failed one holds no optional to look into. An empty
// optional means the user cancelled, which is not an error.
std::string text_of(const Result<std::optional<fs::path>>& answer) {
  if (!answer) return "error: " + answer.error().text();
  return *answer ? (*answer)->string() : std::string("cancelled");
}

TEST(ScriptedFileDialogs, AnswerInOrderThenCancel) {
  win::ScriptedFileDialogs dialogs;
  dialogs.choose("/a/b.txt");
  dialogs.fail("dialog broke");
  dialogs.cancel();
  EXPECT_EQ(text_of(dialogs.open_file()), "/a/b.txt");
  EXPECT_EQ(text_of(dialogs.save_file("x.bin")), "error: dialog broke");
  EXPECT_EQ(text_of(dialogs.open_file()), "cancelled");
  // Three answers were queued and this is the fourth question: a used-up script answers as
  // cancelled, and the question is still recorded in asked().
  EXPECT_EQ(text_of(dialogs.open_file()), "cancelled");
  EXPECT_EQ(dialogs.asked(), (std::vector<win::ScriptedFileDialogs::Asked>{
                                 {false, ""}, {true, "x.bin"}, {false, ""}, {false, ""}}));
}

// zenity stands on PATH as a script that records its arguments and answers as the
// test says.
struct ZenityOnPath {
  // Members are destroyed in reverse order, so env goes before the directory that its PATH names.
  TempDir dir;
  ScopedEnv env;
  explicit ZenityOnPath(const std::string& answer, int exit_code) {
    const fs::path script = dir / "zenity";
    // printf repeats its format for each argument, so two arguments a and b are recorded as
    // "a|b|". The answer is pasted in as a printf format inside single quotes: a backslash and n
    // in a test case become a newline when the script runs, and an answer must not contain a quote
    // or a percent sign.
    pexolan::testing::write_file(script, "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"\nprintf '" +
                                             answer + "'\nexit " + std::to_string(exit_code) + "\n");
    ::chmod(script.c_str(), 0755);
    // The temporary directory comes first so that it hides an installed zenity; the system
    // directories stay because the script itself calls dirname.
    env.set("PATH", dir.path().string() + ":/usr/bin:/bin");
    // Cleared so that DISPLAY, which each test sets or clears itself, is the only display variable
    // left to matter.
    env.set("WAYLAND_DISPLAY", std::nullopt);
  }
  std::string args() const { return fs::exists(dir / "args") ? pexolan::testing::read_file(dir / "args") : "<not run>"; }
};

TEST(SystemFileDialogs, UnderADisplayZenityChooses) {
  struct Case {
    std::string answer;
    int exit_code;
    bool save;
    std::string expected, args;
  } cases[] = {
      {"/home/u/picked file.txt\\n", 0, false, "/home/u/picked file.txt", "--file-selection|"},
      {"/home/u/out.bin\\n", 0, true, "/home/u/out.bin", "--file-selection|--save|--filename=out.bin|"},
      {"", 1, false, "cancelled", "--file-selection|"},
      {"", 0, true, "cancelled", "--file-selection|--save|--filename=out.bin|"},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so an args file left by an earlier case cannot satisfy the
    // check below.
    ZenityOnPath zenity(c.answer, c.exit_code);
    zenity.env.set("DISPLAY", std::string(":99"));
    win::SystemFileDialogs dialogs;
    EXPECT_EQ(text_of(c.save ? dialogs.save_file("out.bin") : dialogs.open_file()), c.expected) << c.answer;
    EXPECT_EQ(zenity.args(), c.args);
  }
}

TEST(SystemFileDialogs, WithoutADisplayEveryDialogIsCancelled) {
  ZenityOnPath zenity("/chosen\\n", 0);
  zenity.env.set("DISPLAY", std::nullopt);
  win::SystemFileDialogs dialogs;
  EXPECT_EQ(text_of(dialogs.open_file()), "cancelled");
  EXPECT_EQ(text_of(dialogs.save_file("a")), "cancelled");
  // The script would have answered /chosen, so a cancelled result together with no args file shows
  // that zenity was not started at all.
  EXPECT_EQ(zenity.args(), "<not run>");
}

TEST(LogicalDrives, ScriptedDrivesAnswerMaskTypeAndSpace) {
  win::ScriptedLogicalDrives drives;
  drives.add('C', win::DriveType::Fixed, win::VolumeSpace{100, 40});
  drives.add('e', win::DriveType::CdRom, std::nullopt);
  drives.add('Z', win::DriveType::Remote, win::VolumeSpace{1, 1});
  // A drive's bit is its letter's distance from A: C gives bit 2, E bit 4 and Z bit 25. The drive
  // added as a lower-case e lands on the same bit as E.
  EXPECT_EQ(drives.drive_mask(), (1u << 2) | (1u << 4) | (1u << 25));
  EXPECT_EQ(drives.drive_type("C:\\"), win::DriveType::Fixed);
  EXPECT_EQ(drives.drive_type("e:\\"), win::DriveType::CdRom);
  EXPECT_EQ(drives.drive_type("Q:\\"), win::DriveType::NoRootDir);
  EXPECT_EQ(drives.free_space("C:\\")->free_bytes, 40u);
  EXPECT_EQ(drives.free_space("E:\\").error().text(), "No medium found (os error 123)");
  // C: has space to report, so this failure comes from the root being written without its
  // backslash.
  EXPECT_FALSE(drives.free_space("C:"));

  win::SystemLogicalDrives system;
  EXPECT_EQ(system.drive_mask(), 0u);
  EXPECT_FALSE(system.free_space("C:\\"));
}

}  // namespace
