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
// {namespace, address, home, program, devtools, endpoint, logs, control, display,
// link: {port, socket}, pid, start}) and runs programs inside a namespace with `ip
// netns exec`; `start` is the command that started the application in its namespace,
// for a script that kills it and starts it again. run_node() can run the script
// inside a namespace of its own, where it still reaches every application's page
// through the socket files. It skips like LanNetworkTest, and fails under CI=true
// where a needed program is missing.
//
// A test may run another build of the program (the end-to-end one with its control
// socket), give each application a private X display of its own, add variables to
// an application's environment and ask for namespaces beyond the applications' (for
// relays or other peers), each of which `net()` reaches by its index after the applications'.
#pragma once

#include "app_user.h"
#include "netns_fixture.h"
#include "x_display.h"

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
    std::unique_ptr<XDisplay> display;
    std::optional<BackgroundProcess> process;
    std::optional<BackgroundProcess> bridge;
    std::optional<BackgroundProcess> link;
    std::filesystem::path devtools_socket;
    std::filesystem::path endpoint_file;  // the browser's DevToolsActivePort
    std::vector<std::string> argv;        // what started it in its namespace
  };

  // How many applications, and programs beyond Chromium, socat and Node the test needs.
  virtual std::size_t app_count() const { return 2; }
  virtual std::vector<std::string> needed_programs() const { return {}; }
  // The build's program each application runs (a path under the build folder, AppUser).
  virtual std::string program() const { return "src/app/pexolan"; }
  // True: each application gets an X display of its own (Xvfb and openbox) and shows
  // its window there; false: its browser runs headless.
  virtual bool with_display() const { return false; }
  // The X display of application i, when it has one.
  virtual XDisplayOptions display_options(std::size_t /*i*/) const { return {}; }
  // Variables ("NAME=value") added to application i's environment.
  virtual std::vector<std::string> app_environment(std::size_t /*i*/) const { return {}; }
  // Namespaces beyond the applications' (for relays), after them in `net()`.
  virtual std::size_t extra_namespaces() const { return 0; }
  // Runs before the first application starts: relays and the like.
  virtual void before_apps() {}
  // Called for each application before its program starts (its user's folders exist).
  virtual void before_start(std::size_t /*index*/, App& /*app*/) {}
  // Called once application i's X display is up, before its program starts: what its
  // server must be set to first (the keyboard layout).
  virtual void display_ready(std::size_t /*index*/, App& /*app*/) {}
  // Runs once the applications have ended.
  virtual void after_apps() {}

  LanNetworkOptions network_options() const override { return {app_count() + extra_namespaces(), 41}; }
  void SetUp() override;
  void TearDown() override;

  // Runs tests/e2e/<script> with Node's test runner, with `env` added to what it
  // finds, inside namespace `inside` when given; what it printed goes to the test's
  // output, and its exit code is returned (0: every case passed).
  int run_node(const std::string& script, std::chrono::milliseconds timeout,
               const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {},
               std::optional<std::size_t> inside = std::nullopt);
  // Runs tests/e2e/<script> as a plain Node program with `env` added to what run_node
  // gives; its exit code.
  int run_driver(const std::string& script, const std::vector<std::pair<std::string, std::string>>& env,
                 std::chrono::milliseconds timeout);

  std::vector<std::unique_ptr<App>> apps_;

 private:
  std::string describe_apps();
  std::vector<std::pair<std::string, std::optional<std::string>>> node_environment();
};

}  // namespace pexolan::testing
