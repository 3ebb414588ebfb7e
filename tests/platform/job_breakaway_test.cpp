// The job stand-in decides each start as the system does: CREATE_BREAKAWAY_FROM_JOB
// needs BREAKAWAY_OK and is refused with ERROR_ACCESS_DENIED without it, also under
// SILENT_BREAKAWAY_OK; without the flag a child is outside the job under
// SILENT_BREAKAWAY_OK and inside it otherwise. A child in the job ends with the job's
// last process; one outside runs on.
#include "fixtures.h"
#include "platform/win/system/job_object.h"
#include "platform/win/system/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <sstream>

using namespace pexolan::win;
using pexolan::testing::eventually;
using pexolan::testing::run_process;
namespace fs = std::filesystem;

namespace {

// Alive and not a zombie waiting for its new parent to reap it.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::string hex(std::uint32_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

TEST(JobBreakaway, EachStartDecidedAsTheSystemDoes) {
  pexolan::testing::TempDir runtime;
  fs::permissions(runtime.path(), fs::perms::owner_all);
  const std::uint32_t breakaway = kCreateBreakawayFromJob;
  const std::uint32_t detached = kDetachedProcess | kCreateNoWindow;
  struct Case {
    std::string name;
    std::uint32_t limits;
    std::uint32_t creation;
    std::string verdict;  // "refused", "in" or "out"
  };
  const std::vector<Case> cases = {
      {"plain child", 0, 0, "in"},
      {"detached child", 0, detached, "in"},
      {"breakaway not allowed", 0, breakaway | detached, "refused"},
      {"breakaway allowed", kJobObjectLimitBreakawayOk, breakaway | detached, "out"},
      {"plain child where breakaway is allowed", kJobObjectLimitBreakawayOk, detached, "in"},
      {"breakaway asked under silent breakaway", kJobObjectLimitSilentBreakawayOk, breakaway | detached, "refused"},
      {"plain child under silent breakaway", kJobObjectLimitSilentBreakawayOk, detached, "out"},
      {"breakaway under both", kJobObjectLimitBreakawayOk | kJobObjectLimitSilentBreakawayOk, breakaway, "out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = run_process(pexolan::testing::built_program("tests/platform/job_probe"), {hex(c.limits), hex(c.creation)},
                             {{"XDG_RUNTIME_DIR", runtime.path().string()}});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    std::istringstream words(probe.out);
    std::string what;
    words >> what;
    if (c.verdict == "refused") {
      EXPECT_EQ(probe.out, "refused Access is denied. (os error 5)\n");
      continue;
    }
    ASSERT_EQ(what, "started") << probe.out;
    int pid = 0;
    std::string where;
    words >> pid >> where;
    EXPECT_EQ(where, c.verdict);
    // The probe has ended: its job is closed.
    if (c.verdict == "in") {
      EXPECT_TRUE(eventually([&] { return !running(pid); }));
    } else {
      EXPECT_TRUE(running(pid));
    }
    ::kill(pid, SIGKILL);
  }
}

// A group id is only held while a process of the group remains: once it is empty
// the system may reuse the id for an unrelated process, which the job's end must
// not kill. A group whose leader has ended but whose other members run is still
// the job's.
TEST(JobBreakaway, TheJobForgetsAGroupOnceNoProcessOfItRemains) {
  pexolan::testing::TempDir runtime;
  fs::permissions(runtime.path(), fs::perms::owner_all);
  auto probe = run_process(pexolan::testing::built_program("tests/platform/job_probe"), {"groups"},
                           {{"XDG_RUNTIME_DIR", runtime.path().string()}});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  std::istringstream lines(probe.out);
  int sleeper = 0;
  lines >> sleeper;
  ASSERT_GT(sleeper, 1) << probe.out;
  std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest, "\nleft held\nended forgotten\n");
  EXPECT_TRUE(eventually([&] { return !running(sleeper); }));
  ::kill(sleeper, SIGKILL);
}

}  // namespace
