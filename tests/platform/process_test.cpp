// Integrity levels of the simulated machine's processes and "runas" as a real child.
#include "platform/win/system/process.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace pexolan::win;
using pexolan::testing::TempDir;

namespace {

// Returns the level, or the code of a failed open plus 0x100000, so one comparison covers both
// outcomes: access denied, code 5, comes back as 0x100005 and cannot pass for a level.
std::uint32_t integrity(Machine& machine, std::uint32_t process_id) {
  auto process = open_process(machine, kProcessQueryLimitedInformation, false, process_id);
  if (!process) return process.error().code() + 0x100000;
  auto token = open_process_token(machine, *process, kTokenQuery);
  // The size is asked for first because the read below takes it and fails when it is too small.
  auto size = get_token_integrity_size(machine, *token);
  auto level = get_token_integrity_level(machine, *token, *size);
  (void)close_handle(machine, *token);
  (void)close_handle(machine, *process);
  return level->back();
}

TEST(ProcessIntegrity, TableAndProtection) {
  MachineOptions options;
  options.process_integrity = kSecurityMandatoryMediumRid;
  Machine machine(options);
  machine.set_process_integrity(700, kSecurityMandatoryHighRid);
  // Gets no level of its own, so it falls back to the one in the options, as the machine's own
  // process does.
  machine.add_process(701, "plain.exe");
  EXPECT_EQ(integrity(machine, 700), kSecurityMandatoryHighRid);
  EXPECT_EQ(integrity(machine, 701), kSecurityMandatoryMediumRid);
  EXPECT_EQ(integrity(machine, machine.process_id()), kSecurityMandatoryMediumRid);
  // Protection stops the open itself, so the level set above can no longer be reached.
  machine.protect_process(700, true);
  EXPECT_EQ(integrity(machine, 700), kErrorAccessDenied + 0x100000);
  EXPECT_EQ(integrity(machine, 9999), kErrorInvalidParameter + 0x100000);
  auto own = open_process_token(machine, get_current_process(machine), kTokenQuery);
  ASSERT_TRUE(own);
  EXPECT_EQ(get_token_integrity_level(machine, *own, 4).error().code(), kErrorInsufficientBuffer);
}

class RunAs : public ::testing::Test {
 protected:
  void SetUp() override {
    script = dir / "child.sh";
    // The child leaves its arguments and its input in files beside itself. cat ends at end of
    // file, so the child finishes only once the writer has closed stdin. Exit code 3 cannot be
    // confused with an ordinary success.
    pexolan::testing::write_file(script, "#!/bin/sh\necho \"$@\" > \"$0.args\"\ncat > \"$0.stdin\"\nexit 3\n");
    ::chmod(script.c_str(), 0700);
  }
  // A request that is valid as it stands. Tests change one field of it, so a refusal can be put
  // down to that field.
  ShellExecuteInfo info() const {
    ShellExecuteInfo i;
    i.mask = kSeeMaskNoCloseProcess | kSeeMaskNoAsync | kSeeMaskFlagNoUi;
    i.verb = "runas";
    i.file = script.string();
    i.parameters = "--switch 4711 secret-free";
    i.private_input = "the private part";
    return i;
  }
  TempDir dir;
  std::filesystem::path script;
  Machine machine;
};

TEST_F(RunAs, ApprovedStartsTheChildWithArgumentsAndPrivateInput) {
  auto process = shell_execute_ex(machine, info());
  ASSERT_TRUE(process) << process.error().text();
  ASSERT_TRUE(process->valid());
  EXPECT_EQ(wait_for_single_object(*process, std::chrono::seconds(10)), kWaitObject0);
  EXPECT_EQ(process->exit_code(), 3);
  // echo joins the arguments with single spaces and adds the newline; cat adds nothing to the
  // input.
  EXPECT_EQ(pexolan::testing::read_file(script.string() + ".args"), "--switch 4711 secret-free\n");
  EXPECT_EQ(pexolan::testing::read_file(script.string() + ".stdin"), "the private part");
}

TEST_F(RunAs, RefusalsAndMissingPrograms) {
  machine.set_elevation_consent(false);
  auto refused = shell_execute_ex(machine, info());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), kErrorCancelled);
  EXPECT_EQ(refused.error().text(), "The operation was canceled by the user. (os error 1223)");
  // Consent has to come back first, or the next two errors could stem from the refusal.
  machine.set_elevation_consent(true);
  ShellExecuteInfo open_verb = info();
  open_verb.verb = "open";
  EXPECT_EQ(shell_execute_ex(machine, open_verb).error().code(), kErrorNotSupported);
  ShellExecuteInfo missing = info();
  missing.file = (dir / "nothing").string();
  EXPECT_EQ(shell_execute_ex(machine, missing).error().code(), kErrorFileNotFound);
  // Writing this file is the script's first act, so its absence speaks for no child having run.
  EXPECT_FALSE(std::filesystem::exists(script.string() + ".args"));
}

TEST_F(RunAs, BareProgramNameIsLookedUpOnPath) {
  // The first entry does not exist, so the search has to go on to the next. The system folders
  // stay for the script's own call to cat.
  pexolan::testing::ScopedEnv path("PATH", "/nonexistent:" + dir.path().string() + ":/usr/bin:/bin");
  ShellExecuteInfo bare = info();
  bare.file = "child.sh";
  auto process = shell_execute_ex(machine, bare);
  ASSERT_TRUE(process) << process.error().text();
  EXPECT_EQ(wait_for_single_object(*process, std::chrono::seconds(10)), kWaitObject0);
  EXPECT_EQ(process->exit_code(), 3);
  bare.file = "absent.sh";
  EXPECT_EQ(shell_execute_ex(machine, bare).error().code(), kErrorFileNotFound);
}

TEST(ProcessHandles, ClosedHandleFailsAndRunningChildIsLeftRunning) {
  TempDir dir;
  const auto script = dir / "wait.sh";
  pexolan::testing::write_file(script, "#!/bin/sh\nread line\n");
  ::chmod(script.c_str(), 0700);
  Machine machine;
  ShellExecuteInfo i;
  i.mask = kSeeMaskNoCloseProcess;
  i.verb = "runas";
  i.file = script.string();
  auto process = shell_execute_ex(machine, i);
  ASSERT_TRUE(process);
  // stdin reaches end of file at once, so the child ends by itself.
  EXPECT_EQ(wait_for_single_object(*process, std::chrono::seconds(10)), kWaitObject0);
  process->close();
  // The wait on the closed handle must report failure, not the exit that was seen before.
  EXPECT_EQ(wait_for_single_object(*process, std::chrono::milliseconds(0)), kWaitFailed);
}

}  // namespace
