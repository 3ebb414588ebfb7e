// The application core in the real shell, for browser tests of remote control: the
// Chromium shell behind the desktop link, the application's states on the test's
// simulated machine, and the command table answering the pages.
#pragma once

#include "common/json.h"
#include "common/runtime.h"
#include "common/state_registry.h"
#include "platform/webview/chromium_shell.h"
#include "platform/webview/invocation_support.h"
#include "platform/webview/desktop_shell_link.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/adapters.h"
#include "platform/win/system/launcher.h"
#include "platform/win/system/registry.h"
#include "shell/app.h"
#include "shell/lib_app_states.h"
#include "shell/lib_dispatch.h"
#include "shell/lib_startup.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace pexolan::testing {

class ShellApp {
 public:
  // `dir` holds the browser's profile and the registry; both outlive the application.
  ShellApp(std::shared_ptr<win::Machine> machine, const std::filesystem::path& dir)
      : machine_(std::move(machine)), registry_(dir / "registry.json") {
    webview::ChromiumOptions options;
    options.profile_dir = dir / "browser";
    chromium = std::make_unique<webview::ChromiumShell>(options, opener_);
    link = std::make_unique<win::DesktopShellLink>(*chromium, *machine_);
    shell::register_app_states(states, runtime_, *link, machine_, adapters_);
    app_ = std::make_shared<shell::AppContext>(
        shell::AppContext{*link, runtime_, states, launcher_, registry_, adapters_, {"pexolan"}});
    link->set_command_handler([app = app_](webview::Invocation invocation) {
      if (!shell::invoke_dispatch(app, invocation)) {
        invocation.reply->reject(webview::command_not_found_text(invocation.command));
      }
    });
  }

  ~ShellApp() {
    shell::stop_running_activities(states);
    link->exit(0);
    if (ui_.joinable()) ui_.join();
    runtime_.stop();  // no task runs while the states go
  }
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  // Opens the configured windows; false when the shell did not start in time.
  bool run(webview::ShellConfig config) {
    ui_ = std::thread([this, config = std::move(config)] { (void)link->run(config, [] {}); });
    return chromium->wait_until_running(std::chrono::seconds(30));
  }

  // Evaluates in a window's page; the value, or a JSON string "error: <text>".
  Json eval(const std::string& label, const std::string& expression) {
    auto value = chromium->evaluate(label, expression);
    return value ? *value : Json("error: " + value.error().text());
  }

 private:
  std::shared_ptr<win::Machine> machine_;
  win::RecordingLauncher opener_;
  win::RecordingLauncher launcher_;
  win::Registry registry_;
  std::shared_ptr<win::FixedAdapterList> adapters_ = std::make_shared<win::FixedAdapterList>();
  Runtime runtime_{2, 2};

 public:
  StateRegistry states;
  std::unique_ptr<webview::ChromiumShell> chromium;
  std::unique_ptr<win::DesktopShellLink> link;

 private:
  shell::AppHandle app_;
  std::thread ui_;
};

}  // namespace pexolan::testing
