// Real child processes: a vault save killed at random points, and record locks
// contended by two processes while a third prunes and deletes.
#include "common/panic.h"
#include "vault/pexolan_host.h"
#include "vault/room_vault.h"
#include "vault_sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pexolan::vault {
namespace {

namespace fs = std::filesystem;
using pexolan::testing::built_program;
using pexolan::testing::run_process;
using testing::VaultSandbox;

fs::path helper() { return built_program("tests/vault/vault_helper"); }

// A running helper whose standard output is a pipe; killed and reaped on destruction.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> storage{helper().string()};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const int rc = ::posix_spawn(&pid_, storage[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) throw std::runtime_error("posix_spawn " + storage[0]);
  }
  ~Child() {
    kill_and_reap();
    ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The first line it prints, or "" when it ends or stays silent for 10 s.
  std::string first_line() {
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return "";
      char buffer[64];
      ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return "";
      line.append(buffer, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
  }

  void kill_and_reap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(VaultProcesses, SavesKilledAtRandomPointsKeepTheIdentity) {
  VaultSandbox box;  // its LOCALAPPDATA is inherited by the children
  auto first = load_or_create_device_vault(box.vault_path());
  ASSERT_TRUE(first) << first.error().text();
  const std::string device_id = first->device_id;
  const fs::path corrupt = fs::path(box.vault_path()) += ".corrupt";

  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> delay_us(0, 2500);
  constexpr int kRuns = 300;
  const auto started = std::chrono::steady_clock::now();
  for (int run = 0; run < kRuns; ++run) {
    {
      Child child({"save-loop", box.data_dir().string()});
      ASSERT_EQ(child.first_line(), "ready") << "run " << run;
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
      child.kill_and_reap();
    }
    auto vault = load_or_create_device_vault(box.vault_path());
    ASSERT_TRUE(vault) << "run " << run << ": " << vault.error().text();
    ASSERT_EQ(vault->device_id, device_id) << "run " << run;
    ASSERT_FALSE(fs::exists(corrupt)) << "run " << run;
    ASSERT_TRUE(vault->alias.starts_with("round ")) << vault->alias;
  }
  // Not a timing assertion: a note when the machine is too slow for the budget.
  const auto spent = std::chrono::steady_clock::now() - started;
  RecordProperty("seconds", static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(spent).count()));
}

TEST(VaultProcesses, ContendedRoomLockHasOneHolderDespitePruneAndDelete) {
  VaultSandbox box;
  fs::create_directories(box.rooms());
  const std::string room = "0123456789abcdef0123456789abcdef";
  // Tight retries on both sides make the open-to-flock window of one locker meet the
  // unlink of another holder often: an implementation without the inode check, or
  // one that unlinks after releasing, fails here nearly every run.
  const std::string rounds = "1000";
  pexolan::testing::ProcessResult results[3];
  std::vector<std::thread> threads;
  const std::vector<std::vector<std::string>> args = {
      {"lock-loop", box.rooms().string(), room, rounds},
      {"lock-loop", box.rooms().string(), room, rounds},
      {"churn", box.rooms().string(), room, rounds},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    threads.push_back(spawn_thread("child-" + std::to_string(i), [&, i] { results[i] = run_process(helper(), args[i]); }));
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(results[i].exit_code, 0) << args[i][0] << ": " << results[i].err;
  }
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(results[i].out.starts_with("held ")) << results[i].out;
  EXPECT_FALSE(fs::exists(box.rooms() / "holder.marker"));
}

}  // namespace
}  // namespace pexolan::vault
