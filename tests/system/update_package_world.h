// The surroundings of an update command in a test: a settings folder, an update
// folder, a private staging folder, a current version, and recorders in place of
// the launch, the instance release and the process exit.
#pragma once

#include "common/runtime.h"
#include "fixtures.h"
#include "system/update_package.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace pexolan::testing {

struct LaunchRecord {
  std::filesystem::path executable;
  std::filesystem::path package;
  bool is_installer = false;
  std::string staged_bytes;  // what lay under the package's name at the launch
};

class UpdateWorld {
 public:
  explicit UpdateWorld(const std::filesystem::path& root, std::string current_version = "1.2.0")
      : root_(root), current_version_(std::move(current_version)) {
    std::filesystem::create_directories(data_dir());
    std::filesystem::create_directories(update_dir());
    std::filesystem::create_directories(staging_dir());
    ::chmod(staging_dir().c_str(), 0700);
    write_file(executable(), "running executable bytes");
  }

  std::filesystem::path data_dir() const { return root_ / "data"; }
  std::filesystem::path update_dir() const { return root_ / "updates"; }
  std::filesystem::path staging_dir() const { return root_ / "staging"; }
  std::filesystem::path executable() const { return root_ / "bin" / "pexolan"; }

  // "updater.json" with these addresses and the update folder.
  void settings(const std::string& external_url, const std::string& host_url = "") const {
    system::UpdaterConfig config;
    config.update_dir = update_dir().string();
    config.external_url = external_url;
    config.host_url = host_url;
    write_file(data_dir() / "updater.json", system::updater_config_text(config));
  }

  system::UpdateContext context(Runtime& runtime, bool portable) {
    system::UpdateContext c;
    c.runtime = &runtime;
    c.flag = &flag;
    const std::filesystem::path data = data_dir();
    c.places.data_dir = [data]() -> Result<std::filesystem::path> { return data; };
    c.places.executable = executable();
    c.current_version = current_version_;
    c.is_portable = [portable] { return portable; };
    const std::filesystem::path exe = executable();
    c.executable = [this, exe]() -> std::optional<std::filesystem::path> {
      if (!executable_known) return std::nullopt;
      return exe;
    };
    c.lan_peers = [this] { return peers; };
    c.manifest.timeout = std::chrono::seconds(60);
    c.manifest.ca_file = ca_file;
    const std::filesystem::path staging = staging_dir();
    c.staging.folder = [staging]() -> Result<std::filesystem::path> { return staging; };
    c.staging.sleep = [this](std::chrono::milliseconds pause) {
      std::lock_guard lock(mutex_);
      sleeps.push_back(pause);
    };
    c.launch = [this](const std::filesystem::path& executable, const std::filesystem::path& package,
                      bool is_installer) -> Result<void> {
      LaunchRecord record{executable, package, is_installer, read_file(package)};
      {
        std::unique_lock lock(mutex_);
        launches.push_back(std::move(record));
        changed_.notify_all();
        changed_.wait(lock, [this] { return !hold_launch; });
      }
      if (launch_verdict) return launch_verdict(package, is_installer);
      return {};
    };
    c.release_instance = [this] {
      std::lock_guard lock(mutex_);
      ++releases;
    };
    c.exit = [this](int code) {
      std::lock_guard lock(mutex_);
      exits.push_back(code);
    };
    return c;
  }

  // The launch waits while held; the test waits for it to be reached.
  void hold() {
    std::lock_guard lock(mutex_);
    hold_launch = true;
  }
  void wait_for_launches(std::size_t count) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(120), [&] { return launches.size() >= count; }));
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    hold_launch = false;
    changed_.notify_all();
  }
  void forget() {
    std::lock_guard lock(mutex_);
    launches.clear();
    exits.clear();
    sleeps.clear();
    releases = 0;
  }

  // A failure with this text, and nothing launched or ended.
  void expect_failed(const Result<void>& result, const std::string& error) const {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), error);
    EXPECT_TRUE(launches.empty());
    EXPECT_TRUE(exits.empty());
  }
  // One launch, then the instance given up and the exit with code 0.
  void expect_one_launch(const Result<void>& result) const {
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(exits, std::vector<int>{0});
  }

  system::UpdateRunningFlag flag;
  std::vector<lan::LanDiscoveredPeer> peers;
  std::string ca_file;
  bool executable_known = true;
  // The launch's answer (success when unset).
  std::function<Result<void>(const std::filesystem::path& package, bool is_installer)> launch_verdict;

  std::vector<LaunchRecord> launches;
  std::vector<int> exits;
  std::vector<std::chrono::milliseconds> sleeps;
  int releases = 0;

 private:
  std::filesystem::path root_;
  std::string current_version_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_launch = false;
};

}  // namespace pexolan::testing
