// Real processes for the audio tests: the test child program copied under a chosen
// name into a temporary folder and started in its own process group, in a parent
// chain of copies of itself that is no descendant of the test (its first process
// leaves the test's child, which ends). Killed with its whole group when the
// fixture goes.
#pragma once

#include "fixtures.h"
#include "platform/win/system/process_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pexolan::audio::testing {

class ChildChain {
 public:
  // Starts `name` (copied from the test child) with `depth` processes in a chain.
  ChildChain(const pexolan::testing::TempDir& dir, const std::string& name, int depth) {
    const auto program = dir / name;
    std::filesystem::copy_file(pexolan::testing::built_program("tests/audio/audio_test_child"), program,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::string program_text = program.string();
    std::string depth_text = std::to_string(depth);
    std::string detach = "detach";
    char* args[] = {program_text.data(), depth_text.data(), detach.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program_text.c_str(), nullptr, &attr, args, nullptr);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(rc, 0);
    group_ = pid;
    ::waitpid(pid, nullptr, 0);  // the first process has left: the chain runs on in its group
    // Waits until the whole chain runs under its name.
    EXPECT_TRUE(pexolan::testing::eventually([&] {
      pids_ = chain_of(program_text);
      return static_cast<int>(pids_.size()) == depth;
    }));
  }
  ~ChildChain() { kill_all(); }
  ChildChain(const ChildChain&) = delete;
  ChildChain& operator=(const ChildChain&) = delete;

  void kill_all() {
    if (group_ == 0) return;
    ::kill(-group_, SIGKILL);
    group_ = 0;
  }

  std::uint32_t root() const { return pids_.empty() ? 0 : pids_.front(); }
  // Root first, then each child.
  const std::vector<std::uint32_t>& pids() const { return pids_; }

 private:
  // The processes of this program: the one whose parent is not one of them first,
  // then each child.
  static std::vector<std::uint32_t> chain_of(const std::string& program) {
    win::ProcessTable table;
    table.refresh(true);
    std::vector<const win::ProcessRecord*> mine;
    for (const auto& p : table.processes())
      if (p.exe_path == program) mine.push_back(&p);
    std::vector<std::uint32_t> chain;
    for (const auto* p : mine) {
      const bool has_parent_here =
          std::any_of(mine.begin(), mine.end(), [&](const auto* q) { return p->parent == q->pid; });
      if (!has_parent_here) chain.push_back(p->pid);
    }
    if (chain.size() != 1) return {};
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto* p : mine)
        if (p->parent == chain.back()) {
          chain.push_back(p->pid);
          grew = true;
        }
    }
    return chain;
  }

  pid_t group_ = 0;
  std::vector<std::uint32_t> pids_;
};

}  // namespace pexolan::audio::testing
