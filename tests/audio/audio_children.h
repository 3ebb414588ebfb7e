// Real processes for the audio tests: the test child program copied under a chosen
// name into a temporary folder and started in its own process group, in a parent
// chain of copies of itself. Killed with its whole group when the fixture goes.
#pragma once

#include "fixtures.h"
#include "platform/win/system/process_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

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
    char* args[] = {program_text.data(), depth_text.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program_text.c_str(), nullptr, &attr, args, nullptr);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(rc, 0);
    root_ = static_cast<std::uint32_t>(pid);
    // Waits until the whole chain runs under its name.
    EXPECT_TRUE(pexolan::testing::eventually([&] {
      pids_ = chain_from(root_);
      return static_cast<int>(pids_.size()) == depth;
    }));
  }
  ~ChildChain() { kill_all(); }
  ChildChain(const ChildChain&) = delete;
  ChildChain& operator=(const ChildChain&) = delete;

  void kill_all() {
    if (root_ == 0) return;
    ::kill(-static_cast<pid_t>(root_), SIGKILL);
    ::waitpid(static_cast<pid_t>(root_), nullptr, 0);
    root_ = 0;
  }

  std::uint32_t root() const { return pids_.empty() ? 0 : pids_.front(); }
  // Root first, then each child.
  const std::vector<std::uint32_t>& pids() const { return pids_; }

 private:
  static std::vector<std::uint32_t> chain_from(std::uint32_t root) {
    win::ProcessTable table;
    table.refresh();
    std::vector<std::uint32_t> chain;
    const win::ProcessRecord* at = table.find(root);
    while (at != nullptr) {
      chain.push_back(at->pid);
      const win::ProcessRecord* next = nullptr;
      for (const auto& p : table.processes())
        if (p.parent == at->pid && p.name == at->name) next = &p;
      at = next;
    }
    return chain;
  }

  std::uint32_t root_ = 0;
  std::vector<std::uint32_t> pids_;
};

}  // namespace pexolan::audio::testing
