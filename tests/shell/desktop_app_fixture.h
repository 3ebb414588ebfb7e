// An application core on a simulated desktop for shell tests: one or more
// monitors, a FakeShell behind the desktop link on its own UI thread, the runtime
// and an application handle whose shell is the link; command bodies are called
// with the dispatcher table's entries (their kind and window guard).
#pragma once

#include "common/runtime.h"
#include "common/state_registry.h"
#include "fixtures.h"
#include "fake_shell.h"
#include "platform/win/system/adapters.h"
#include "platform/webview/desktop_shell_link.h"
#include "platform/win/system/launcher.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/registry.h"
#include "shell/app.h"
#include "shell/lib_dispatch.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace pexolan::testing {

class DesktopApp {
 public:
  explicit DesktopApp(std::vector<win::Rect> monitors = {win::Rect{0, 0, 1920, 1080}},
                      std::vector<webview::WindowConfig> windows = {main_window()}) {
    for (const win::Rect& rect : monitors) {
      win::MonitorSettings settings;
      settings.rect = rect;
      machine.add_monitor(settings);
    }
    app = std::make_shared<shell::AppContext>(shell::AppContext{.shell = link,
                                                                .runtime = runtime,
                                                                .states = states,
                                                                .launcher = launcher,
                                                                .registry = registry,
                                                                .adapters = nullptr,
                                                                .args = {"pexolan"}});
    webview::ShellConfig config;
    config.windows = std::move(windows);
    ui = std::thread([this, config] { (void)link.run(config, [] {}); });
    running = fake.wait_until_running();
  }

  ~DesktopApp() {
    stop();
    runtime.stop();  // no task runs while the states go
  }

  void stop() {
    link.exit(0);
    if (ui.joinable()) ui.join();
  }

  static webview::WindowConfig main_window() {
    webview::WindowConfig main;
    main.label = "main";
    main.title = "Pexolan - Acesso Remoto";
    main.x = 200;
    main.y = 100;
    main.width = 1280;
    main.height = 720;
    return main;
  }

  // Runs `f` on the UI thread and waits for its result.
  template <class F>
  auto on_ui(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    link.post([&task] { task(); });
    return result.get();
  }

  win::Hwnd hwnd(std::string_view label) {
    auto handle = link.native_handle(label);
    return handle ? *handle : win::Hwnd{};
  }

  // Calls a command body as the dispatcher would for window `label`.
  Result<shell::CommandReply> call_sync(std::string_view command, std::string label, Json args,
                                        const shell::SyncBody& body) {
    auto call = make_call(command, std::move(label), std::move(args));
    return body(call);
  }
  Result<shell::CommandReply> call_async(std::string_view command, std::string label, Json args,
                                         const shell::AsyncBody& body) {
    auto call = make_call(command, std::move(label), std::move(args));
    return runtime.block_on(body(call));
  }

  TempDir dir;
  win::Machine machine;
  webview::FakeShell fake;
  win::DesktopShellLink link{fake, machine};
  Runtime runtime{2, 2};
  StateRegistry states;
  win::RecordingLauncher launcher;
  win::Registry registry{dir / "registry.json"};
  shell::AppHandle app;
  std::thread ui;
  bool running = false;

 private:
  shell::CommandCall make_call(std::string_view command, std::string label, Json args) {
    static const shell::CommandSpec unknown{};
    const shell::CommandSpec* entry = shell::find_command(command);
    EXPECT_NE(entry, nullptr) << command;
    webview::Invocation invocation;
    invocation.command = std::string(command);
    invocation.window_label = std::move(label);
    invocation.args = std::move(args);
    return shell::CommandCall(app, entry ? *entry : unknown, std::move(invocation));
  }
};

inline std::string error_text(const Result<shell::CommandReply>& reply) {
  return reply ? std::string("<no error>") : reply.error().text();
}

inline Json reply_json(const Result<shell::CommandReply>& reply) {
  if (!reply) return Json("<error: " + reply.error().text() + ">");
  return reply->json() ? Json(*reply->json()) : Json("<bytes>");
}

}  // namespace pexolan::testing
