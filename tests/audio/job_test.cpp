#include "audio/process_manager.h"
#include "fixtures.h"
#include "platform/win/system/process_table.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pexolan::audio {
namespace {

using pexolan::testing::eventually;

// The sleep processes started below `parent`, children or grandchildren, in the
// order the parent started them (the i-th sleeps for 1000 + i seconds).
std::vector<std::uint32_t> sleeps_below(pid_t parent) {
  win::ProcessTable table;
  table.refresh();
  std::map<std::string, std::uint32_t> by_argument;
  for (const auto& p : table.processes()) {
    if (p.name != "sleep" || p.cmd.size() != 2) continue;
    const win::ProcessRecord* up = table.find(p.parent.value_or(0));
    for (int depth = 0; up != nullptr && depth < 2; ++depth) {
      if (up->pid == static_cast<std::uint32_t>(parent)) {
        by_argument.emplace(p.cmd[1], p.pid);
        break;
      }
      up = table.find(up->parent.value_or(0));
    }
  }
  std::vector<std::uint32_t> out;
  for (const auto& [argument, pid] : by_argument) out.push_back(pid);
  return out;
}

bool running(std::uint32_t pid) {
  win::ProcessTable table;
  table.refresh();
  return table.find(pid) != nullptr;
}

// The job test program, bound to the job of a private runtime folder.
class BoundParent {
 public:
  BoundParent(const std::filesystem::path& runtime, int children, bool policy, std::string role = "child",
              std::string way = "launcher", std::string keeper = "keep-keeper") {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = pexolan::testing::built_program("tests/audio/job_test_parent").string();
    std::string count = std::to_string(children);
    std::string mode = policy ? "policy" : "plain";
    char* argv[] = {program.data(), count.data(), mode.data(), way.data(), keeper.data(), nullptr};
    std::vector<std::string> env_text{"XDG_RUNTIME_DIR=" + runtime.string(), "PATH=/usr/bin:/bin",
                                      "KIMBRASK_JOB_TEST_ROLE=" + role};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    pollfd fd{out[0], POLLIN, 0};
    while (text.find("ready\n") == std::string::npos && ::poll(&fd, 1, 20000) > 0) {
      char buffer[256];
      const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    output_ = text;
    EXPECT_NE(text.find("ready\n"), std::string::npos) << text;
    EXPECT_TRUE(eventually([&] { return static_cast<int>((children_ = sleeps_below(pid_)).size()) == children; }));
  }
  ~BoundParent() { kill(); }

  void kill() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  const std::vector<std::uint32_t>& children() const { return children_; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = 0;
  std::vector<std::uint32_t> children_;
  std::string output_;
};

class JobTest : public ::testing::Test {
 protected:
  JobTest() { std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all); }
  ~JobTest() override {
    for (std::uint32_t pid : survivors_) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  pexolan::testing::TempDir dir_;
  std::vector<std::uint32_t> survivors_;
};

// The ways the application starts children: the system launcher, ShellExecuteExW and
// the browser engine's start (whose helpers are grandchildren).
constexpr const char* kStartWays[] = {"launcher", "runas", "browser"};

TEST_F(JobTest, ChildrenEndWithAKilledProcess) {
  for (const char* way : kStartWays) {
    SCOPED_TRACE(way);
    BoundParent parent(dir_.path(), 2, false, "child", way);
    EXPECT_EQ(parent.output(), "[Process Manager] Bound Kimbrask to Windows Job Object with KILL_ON_JOB_CLOSE.\nready\n");
    const auto children = parent.children();
    ASSERT_EQ(children.size(), 2u);
    survivors_.insert(survivors_.end(), children.begin(), children.end());
    parent.kill();
    EXPECT_TRUE(eventually([&] { return !running(children[0]) && !running(children[1]); }));
  }
}

TEST_F(JobTest, AChildStartedWithTheUpdaterPolicyOutlivesTheProcess) {
  // "breakaway": the policy lets a start that asks to leave the job do so (without it
  // the system refuses such a start, and the updater's helper needed its second try).
  for (const char* way : {"launcher", "runas", "browser", "breakaway"}) {
    SCOPED_TRACE(way);
    BoundParent parent(dir_.path(), 2, true, "child", way);
    const auto children = parent.children();
    ASSERT_EQ(children.size(), 2u);
    survivors_.insert(survivors_.end(), children.begin(), children.end());
    parent.kill();
    // The first child was started in the job, the second after the policy was set.
    const std::uint32_t in_job = children[0];
    const std::uint32_t outside = children[1];
    EXPECT_TRUE(eventually([&] { return !running(in_job); }));
    EXPECT_TRUE(running(outside));
  }
}

// The keeper is this same executable, so a kill by the program's name ends it too.
// The next start then finds its job gone: a new keeper takes the job over with the
// limits this process set, so starts, the updater's policy and the kill at the end
// all work as before.
TEST_F(JobTest, AKilledKeeperIsReplacedAtTheNextStart) {
  for (const char* way : kStartWays) {
    SCOPED_TRACE(way);
    BoundParent parent(dir_.path(), 2, false, "child", way, "kill-keeper");
    const auto children = parent.children();
    ASSERT_EQ(children.size(), 2u) << parent.output();
    survivors_.insert(survivors_.end(), children.begin(), children.end());
    parent.kill();
    EXPECT_TRUE(eventually([&] { return !running(children[0]) && !running(children[1]); }));
  }
  BoundParent parent(dir_.path(), 2, true, "child", "launcher", "kill-keeper");
  const auto children = parent.children();
  ASSERT_EQ(children.size(), 2u) << parent.output();
  survivors_.insert(survivors_.end(), children.begin(), children.end());
  parent.kill();
  EXPECT_TRUE(eventually([&] { return !running(children[0]); }));
  EXPECT_TRUE(running(children[1]));
}

TEST_F(JobTest, TwoProcessesShareTheNamedJobUntilTheLastEnds) {
  BoundParent first(dir_.path(), 1, false);
  BoundParent second(dir_.path(), 1, false, "");
  const std::uint32_t a = first.children()[0];
  const std::uint32_t b = second.children()[0];
  survivors_ = {a, b};
  first.kill();
  // The job lives on with the second process: a check after the second's own
  // request round trip shows both children still there.
  EXPECT_TRUE(running(a));
  EXPECT_TRUE(running(b));
  second.kill();
  EXPECT_TRUE(eventually([&] { return !running(a) && !running(b); }));
}

TEST_F(JobTest, AnInvalidTestRoleGivesAJobOfItsOwn) {
  BoundParent first(dir_.path(), 1, false, "\xff\xfe");
  BoundParent second(dir_.path(), 1, false);
  const std::uint32_t own = first.children()[0];
  const std::uint32_t named = second.children()[0];
  survivors_ = {own, named};
  first.kill();
  EXPECT_TRUE(eventually([&] { return !running(own); }));
  EXPECT_TRUE(running(named));
}

TEST(JobName, OnlyAValueThatIsNotUtf8ChoosesAnUnnamedJob) {
  EXPECT_EQ(job_name_for_test_role(nullptr), std::string(kJobName));
  EXPECT_EQ(job_name_for_test_role(""), std::string(kJobName));
  EXPECT_EQ(job_name_for_test_role("child"), std::string(kJobName));
  EXPECT_EQ(job_name_for_test_role("\xc3\xa9"), std::string(kJobName));
  EXPECT_EQ(job_name_for_test_role("\xff"), std::nullopt);
}

TEST(JobPolicy, WithoutAJobThePolicyIsANoOp) { EXPECT_TRUE(set_updater_process_policy(true)); }

}  // namespace
}  // namespace pexolan::audio
