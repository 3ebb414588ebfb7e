/*
 * Starts a test's applications one after another in their network namespaces, makes their DevTools
 * endpoints reachable from outside, and runs Node scripts against them. SetUp works in two passes:
 * the first starts each program and waits for its page, the second waits for the browser's port
 * file and starts two socat processes beside it. What the passes find stays in apps_, which
 * describe_apps() turns into the JSON that run_node() and run_driver() hand to a script, so both
 * need a finished SetUp. TearDown ends the bridges first, then the applications, then their users
 * and displays, and the network last.
 */
#include "apps_in_namespaces.h"

#include "browser_fixture.h"
#include "requirements.h"
#include "platform/webview/chromium_shell_process.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <sstream>

namespace pexolan::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each wait gets this long for itself: one application may use it for its page, again for its port
// file and again for its bridge's socket.
constexpr auto kStartWait = 90s;
// Searched for as plain text in the session logs, so it must match the logged line to the letter.
// It stops after main, so the rest of that line may vary.
constexpr const char* kPageUp = "[frontend.startup] Frontend diagnostics ready { \"surface\": main";
constexpr const char* kSocat = "/usr/bin/socat";
constexpr const char* kNode = "/usr/bin/node";
constexpr const char* kIp = "/usr/sbin/ip";
// Free in every namespace: each has its own loopback.
constexpr int kLinkPort = 47100;

// The two lines Chromium writes once its DevTools endpoint listens: port and browser path.
std::optional<std::pair<std::string, std::string>> devtools_endpoint(const fs::path& profile) {
  std::istringstream lines(read_if_present(profile / "DevToolsActivePort"));
  std::string port, path;
  // A file caught half-written counts as not there yet, and the caller polls again. "41233" alone
  // gives nullopt; "41233" followed by a line "/devtools/browser/ab" gives that pair.
  if (!std::getline(lines, port) || !std::getline(lines, path) || port.empty() || !path.starts_with("/devtools/")) {
    return std::nullopt;
  }
  return std::pair{port, path};
}

}  // namespace

void AppsInNamespaces::SetUp() {
  std::vector<std::string> programs = {std::string(webview::kChromiumProgram), kSocat, kNode};
  if (with_display()) {
    programs.emplace_back(kXvfbProgram);
    programs.emplace_back(kOpenboxProgram);
  }
  for (const auto& p : needed_programs()) programs.push_back(p);
  // Checked before the base class sets anything up, so a missing program is reported first.
  if (auto missing = missing_programs(programs)) {
    PEXOLAN_SKIP_OR_FAIL(*missing);
  }
  LanNetworkTest::SetUp();
  // A skip or fatal failure raised inside a called function returns only from that function, so
  // SetUp has to look for it after each call and stop by itself.
  if (IsSkipped() || HasFatalFailure()) return;
  before_apps();
  if (IsSkipped() || HasFatalFailure()) return;

  for (std::size_t i = 0; i < app_count(); ++i) {
    auto app = std::make_unique<App>(program());
    before_start(i, *app);
    if (HasFatalFailure()) return;
    if (with_display()) {
      auto display = XDisplay::start(display_options(i));
      ASSERT_TRUE(display) << display.error().text();
      app->display = std::move(*display);
      app->user.display = app->display->name();
      // The display's socket file is what a client inside the namespace reaches (the
      // abstract socket of the same name belongs to this namespace only).
      const auto reached = net().run(i, {kSocat, "-u", "OPEN:/dev/null",
                                         "UNIX-CONNECT:/tmp/.X11-unix/X" + app->display->name().substr(1)});
      // With /dev/null as its one-way source socat has nothing to send and ends once connected, so
      // exit code 0 means the socket could be opened. Display ":7" is tried at /tmp/.X11-unix/X7.
      ASSERT_EQ(reached.exit_code, 0) << "display " << app->display->name() << " is not reachable from "
                                      << net().name(i) << ": " << reached.err;
      display_ready(i, *app);
      if (HasFatalFailure()) return;
    }
    // Without a display the application runs its browser headless. The DevTools port
    // is the browser's own, on the namespace's loopback.
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "DISPLAY"};
    // env drops the inherited DISPLAY first and applies assignments afterwards, so a DISPLAY among
    // these still reaches the program.
    for (const auto& [name, value] : app->user.env()) {
      if (value) argv.push_back(name + "=" + *value);
    }
    // For a name given twice env keeps the last assignment: a test's variables override the
    // user's, and the browser arguments below override both.
    for (const auto& variable : app_environment(i)) argv.push_back(variable);
    // Port 0 lets Chromium choose a free port, which it then writes to DevToolsActivePort; the
    // second pass waits for that file.
    argv.emplace_back("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=--remote-debugging-port=0");
    argv.push_back(app->user.program.string());
    auto started = net().start(i, argv);
    ASSERT_TRUE(started) << started.error().text();
    app->process.emplace(std::move(*started));
    app->argv = std::move(argv);
    // From here on TearDown ends this application and can print its output. A failure before this
    // line destroys it as SetUp returns. Holding it by pointer keeps the App in place while the
    // vector grows.
    apps_.push_back(std::move(app));
    // One at a time: a start-up competes for the cores with the one before it.
    const App& last = *apps_.back();
    ASSERT_TRUE(eventually([&] { return last.user.session_logs().find(kPageUp) != std::string::npos; }, kStartWait))
        << "the page of application " << i << " did not come up\n" << last.process->output();
  }
  for (std::size_t i = 0; i < apps_.size(); ++i) {
    App& app = *apps_[i];
    const fs::path profile = app.user.root / "roaming" / "Pexolan" / "webview";
    std::optional<std::pair<std::string, std::string>> endpoint;
    // Only the presence of a complete file matters here; the port is not kept, because the script
    // written below reads it again.
    ASSERT_TRUE(eventually([&] { return (endpoint = devtools_endpoint(profile)).has_value(); }, kStartWait))
        << "application " << i << " opened no DevTools endpoint\n" << app.process->output();
    app.devtools_socket = app.user.root / "devtools.sock";
    // The port is read anew for every connection: the file names the browser running now.
    app.endpoint_file = profile / "DevToolsActivePort";
    const fs::path connect = app.user.root / "devtools-connect.sh";
    write_file(connect, fmt::format("#!/bin/sh\nexec {} STDIO TCP:127.0.0.1:\"$(head -n 1 '{}')\"\n", kSocat,
                                    app.endpoint_file.string()));
    fs::permissions(connect, fs::perms::owner_all);
    auto bridge = net().start(i, {kSocat, fmt::format("UNIX-LISTEN:{},fork,mode=600", app.devtools_socket.string()),
                                  "EXEC:" + connect.string()});
    ASSERT_TRUE(bridge) << bridge.error().text();
    app.bridge.emplace(std::move(*bridge));
    // The page's way out: 127.0.0.1:kLinkPort of the namespace reaches link.sock, where
    // the harness listens.
    auto link = net().start(i, {kSocat, fmt::format("TCP-LISTEN:{},bind=127.0.0.1,fork,reuseaddr", kLinkPort),
                                fmt::format("UNIX-CONNECT:{}", (app.user.root / "link.sock").string())});
    ASSERT_TRUE(link) << link.error().text();
    // socat connects to link.sock only when a page has connected, so the harness may create that
    // socket later.
    app.link.emplace(std::move(*link));
    ASSERT_TRUE(eventually([&] { return fs::exists(app.devtools_socket); }, kStartWait)) << app.bridge->output();
  }
}

void AppsInNamespaces::TearDown() {
  // Printed before anything is reset, because the output is read from the process objects.
  // TearDown also runs after a failed or skipped SetUp, so apps_ may hold fewer applications than
  // app_count(), or none.
  if (HasFailure()) {
    for (std::size_t i = 0; i < apps_.size(); ++i) {
      std::cout << "---- application " << i << " printed:\n"
                << (apps_[i]->process ? apps_[i]->process->output() : "") << "\n---- its session logs:\n"
                << apps_[i]->user.session_logs() << "\n";
    }
  }
  // Bridges first, then the applications (their browsers end with them).
  for (auto& app : apps_) {
    app->bridge.reset();
    app->link.reset();
  }
  for (auto& app : apps_) app->process.reset();
  // Destroys the displays and users only now, so each display outlasts the program that shows its
  // window on it.
  apps_.clear();
  after_apps();
  LanNetworkTest::TearDown();
}

// The array follows the namespace indexes, so entry i is application i. An application without a
// display gets "", one without a process gets pid -1.
std::string AppsInNamespaces::describe_apps() {
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < apps_.size(); ++i) {
    list.push_back({{"namespace", net().name(i)},
                    {"address", net().address(i)},
                    {"home", apps_[i]->user.root.path().string()},
                    {"program", apps_[i]->user.program.string()},
                    {"devtools", apps_[i]->devtools_socket.string()},
                    {"endpoint", apps_[i]->endpoint_file.string()},
                    {"logs", apps_[i]->user.logs().string()},
                    {"control", (apps_[i]->user.root / "run" / "pexolan-e2e.sock").string()},
                    {"display", apps_[i]->user.display.value_or("")},
                    {"link", {{"port", kLinkPort}, {"socket", (apps_[i]->user.root / "link.sock").string()}}},
                    {"pid", apps_[i]->process ? apps_[i]->process->pid() : -1},
                    {"start", apps_[i]->argv}});
  }
  return list.dump();
}

std::vector<std::pair<std::string, std::optional<std::string>>> AppsInNamespaces::node_environment() {
  const fs::path source = fs::path(PEXOLAN_SOURCE_DIR);
  return {{"PEXOLAN_E2E_APPS", describe_apps()},
          {"PEXOLAN_UI_DIR", (source / "ui").string()},
          {"PEXOLAN_NODE_PEERS_DIR", (source / "tests" / "node").string()},
          {"NO_COLOR", "1"},
          {"FORCE_COLOR", "0"}};
}

namespace {

fs::path e2e_script(const std::string& script) {
  return script.starts_with("/") ? fs::path(script) : fs::path(PEXOLAN_SOURCE_DIR) / "tests" / "e2e" / script;
}

}  // namespace

int AppsInNamespaces::run_node(const std::string& script, std::chrono::milliseconds timeout,
                               const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
                               std::optional<std::size_t> inside) {
  std::vector<std::string> args = {"--test", "--test-reporter=spec", e2e_script(script).string()};
  fs::path program = kNode;
  if (inside) {
    // Gives "ip netns exec <name> /usr/bin/node --test ...": the program becomes ip, and Node
    // moves into its arguments.
    args.insert(args.begin(), {"netns", "exec", net().name(*inside), kNode});
    program = kIp;
  }
  auto vars = node_environment();
  vars.insert(vars.end(), env.begin(), env.end());
  auto result = run_process(program, args, vars, {}, timeout);
  // Printed once the run is over, so all of standard output comes before all of standard error,
  // not interleaved as the script wrote them.
  std::cout << result.out << result.err << std::flush;
  return result.exit_code;
}

int AppsInNamespaces::run_driver(const std::string& script, const std::vector<std::pair<std::string, std::string>>& env,
                                 std::chrono::milliseconds timeout) {
  auto environment = node_environment();
  for (const auto& [name, value] : env) environment.emplace_back(name, value);
  // Without --test the exit code is the script's own, not the test runner's verdict.
  auto result = run_process(kNode, {e2e_script(script).string()}, environment, {}, timeout);
  std::cout << result.out << result.err << std::flush;
  return result.exit_code;
}

}  // namespace pexolan::testing
