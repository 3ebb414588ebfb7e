// Applications for end-to-end runs between devices: each the real program as a user
// of its own (home, data, temporary and runtime folders), alone in a network
// namespace of a private test network, so what it serves on 127.0.0.1 is reachable
// only by what runs in that namespace. Each browser's DevTools endpoint is bridged to
// a socket file, through which the Node harness (tests/e2e/harness/apps.mjs) drives
// the application's own page with playwright-core. A page reaches the harness through
// ws://127.0.0.1:<link port> of its namespace, bridged to a socket file where the
// harness listens, for traffic too heavy for DevTools messages.
//
// A test derives from AppsInNamespaces and runs a Node script of tests/e2e with
// run_node(); the script finds the applications in PEXOLAN_E2E_APPS (a JSON array of
// {namespace, address, home, program, devtools, endpoint, link: {port, socket}}) and runs programs inside a
// namespace with `ip netns exec`. A network may have more namespaces than
// applications (network_options()); run_node() can run the script inside one of them,
// where it still reaches every application's page through the socket files. It skips
// like LanNetworkTest, and fails under CI=true where a needed program is missing.
#pragma once

#include "app_user.h"
#include "netns_fixture.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pexolan::testing {

class AppsInNamespaces : public LanNetworkTest {
 protected:
  struct App {
    explicit App(const std::string& built) : user(built) {}
    AppUser user;
    std::optional<BackgroundProcess> process;
    std::optional<BackgroundProcess> bridge;
    std::optional<BackgroundProcess> link;
    std::filesystem::path devtools_socket;
    std::filesystem::path endpoint_file;  // the browser's DevToolsActivePort
  };

  // How many applications, and programs beyond Chromium, socat and Node the test needs.
  virtual std::size_t app_count() const { return 2; }
  virtual std::vector<std::string> needed_programs() const { return {}; }
  // The program each application runs, below the build folder (AppUser).
  virtual std::string program() const { return "src/app/pexolan"; }

  LanNetworkOptions network_options() const override { return {app_count(), 41}; }
  // Called for each application before its program starts (its user's folders exist).
  virtual void before_start(std::size_t /*index*/, App& /*app*/) {}
  void SetUp() override;
  void TearDown() override;

  // Runs tests/e2e/<script> with Node's test runner, with `env` added to what it
  // finds, inside namespace `inside` when given; what it printed goes to the test's
  // output, and its exit code is returned (0: every case passed).
  int run_node(const std::string& script, std::chrono::milliseconds timeout,
               const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {},
               std::optional<std::size_t> inside = std::nullopt);

  std::vector<std::unique_ptr<App>> apps_;

 private:
  std::string describe_apps();
};

}  // namespace pexolan::testing
