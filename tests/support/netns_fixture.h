// Private test networks made of Linux network namespaces.
//
// LanNetwork::create(n) makes n namespaces, each with one interface "eth0" holding
// 10.213.S.(i+1)/24 (S = options.subnet) and MAC 02:00:00:00:S:(i+1), lo up and a
// default route through eth0, all joined by veth pairs to one bridge in a hub
// namespace. Broadcasts to 255.255.255.255 and 10.213.S.255 therefore reach every
// member, and nothing is connected to the machine's real network. Names carry the
// process id and a random part, so parallel runs never collide; namespaces left by
// a crashed run are removed by the next one. The destructor removes everything.
//
// Ways to run something inside namespace i:
//   - net.enter(i): the calling thread joins it until the scope ends; threads,
//     Runtime pools and sockets created meanwhile stay in it for their whole life;
//   - net.run(i, {"prog", "arg"}): a program through `ip netns exec`, waited for;
//   - net.start(i, {...}): the same in the background, stopped by the handle.
// enter_new_namespace() puts the calling thread into a fresh, unconnected namespace
// (only a down lo), where every send fails.
//
// Tests derive from LanNetworkTest: it skips when namespaces cannot be made, or
// fails in CI's runs (requirements.h).
#pragma once

#include "common/result.h"
#include "common/unique_fd.h"
#include "fixtures.h"
#include "requirements.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace pexolan::testing {

// The calling thread inside another network namespace; the destructor takes the
// thread back to the namespace it came from.
class NamespaceScope {
 public:
  NamespaceScope(NamespaceScope&&) noexcept = default;
  NamespaceScope& operator=(NamespaceScope&&) = delete;
  NamespaceScope(const NamespaceScope&) = delete;
  ~NamespaceScope();

 private:
  friend class LanNetwork;
  friend Result<NamespaceScope> enter_new_namespace();
  explicit NamespaceScope(UniqueFd original) : original_(std::move(original)) {}
  UniqueFd original_;
};

// A fresh namespace for the calling thread, connected to nothing.
Result<NamespaceScope> enter_new_namespace();

// A program running inside a namespace; stopped (SIGTERM, then waited for) when
// the handle goes.
class BackgroundProcess {
 public:
  BackgroundProcess(BackgroundProcess&& other) noexcept;
  BackgroundProcess& operator=(BackgroundProcess&&) = delete;
  BackgroundProcess(const BackgroundProcess&) = delete;
  ~BackgroundProcess();

  pid_t pid() const { return pid_; }
  // What it wrote to standard output and standard error so far.
  std::string output() const;
  // Waits for it to end by itself; its exit code.
  int wait();

 private:
  friend class LanNetwork;
  BackgroundProcess(pid_t pid, std::filesystem::path output);
  pid_t pid_ = -1;
  std::filesystem::path output_;
};

struct LanNetworkOptions {
  std::size_t namespaces = 2;
  std::uint8_t subnet = 0;  // the third octet of 10.213.S.0/24
};

class LanNetwork {
 public:
  static constexpr std::string_view kInterface = "eth0";

  static Result<std::unique_ptr<LanNetwork>> create(LanNetworkOptions options = {});
  ~LanNetwork();
  LanNetwork(const LanNetwork&) = delete;
  LanNetwork& operator=(const LanNetwork&) = delete;

  std::size_t size() const { return names_.size(); }
  // The namespace's name, as `ip netns exec` takes it.
  const std::string& name(std::size_t i) const { return names_.at(i); }
  // "10.213.S.(i+1)", "10.213.S.255", "02:00:00:00:SS:II" (upper-case hex).
  std::string address(std::size_t i) const;
  std::string broadcast() const;
  std::string mac(std::size_t i) const;

  // Runs `ip <args>` inside namespace i, e.g. {"addr", "add", "192.168.7.1/24", "dev", "eth0"}.
  Result<void> ip(std::size_t i, const std::vector<std::string>& args);
  // Runs a program inside namespace i and waits for it.
  ProcessResult run(std::size_t i, const std::vector<std::string>& argv);
  // Starts a program inside namespace i.
  Result<BackgroundProcess> start(std::size_t i, const std::vector<std::string>& argv);
  // Puts the calling thread into namespace i until the scope ends.
  Result<NamespaceScope> enter(std::size_t i);

 private:
  // Only create() makes one.
  class Key {
    friend class LanNetwork;
    Key() = default;
  };

 public:
  LanNetwork(Key, std::string prefix, std::uint8_t subnet);

 private:
  std::string prefix_;
  std::uint8_t subnet_;
  std::string hub_;
  std::vector<std::string> names_;
  std::unique_ptr<TempDir> scratch_;
};

// GoogleTest base class: the network is made in SetUp and removed in TearDown.
class LanNetworkTest : public ::testing::Test {
 protected:
  virtual LanNetworkOptions network_options() const { return {}; }
  void SetUp() override;
  void TearDown() override;
  LanNetwork& net() { return *net_; }

 private:
  std::unique_ptr<LanNetwork> net_;
};

}  // namespace pexolan::testing
