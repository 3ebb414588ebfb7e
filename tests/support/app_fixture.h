// A running application core for shell tests: a FakeShell on its own UI thread, the
// runtime, the process-wide states, a recording launcher and a registry file, with
// the dispatcher installed as the command handler.
#pragma once

#include "common/runtime.h"
#include "common/state_registry.h"
#include "fixtures.h"
#include "fake_shell.h"
#include "platform/win/system/adapters.h"
#include "platform/win/system/launcher.h"
#include "platform/win/system/registry.h"
#include "shell/app.h"
#include "shell/lib_dispatch.h"

#include <nlohmann/json.hpp>

#include <thread>

namespace pexolan::testing {

struct AppFixture {
  TempDir dir;
  ScopedEnv env;
  webview::FakeShell shell;
  Runtime runtime{2, 2};
  StateRegistry states;
  win::RecordingLauncher launcher;
  win::Registry registry{dir / "registry.json"};
  std::shared_ptr<win::FixedAdapterList> adapters = std::make_shared<win::FixedAdapterList>();
  shell::AppHandle app;
  std::thread ui;
  int exit_code = -1;

  explicit AppFixture(std::vector<std::string> args = {"pexolan"},
                      std::vector<webview::WindowConfig> windows = {main_window()}) {
    // Data, runtime and temporary folders inside the test's own folder.
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    env.set("XDG_RUNTIME_DIR", (dir / "run").string());
    env.set("APPDATA", (dir / "roaming").string());
    env.set("TMPDIR", dir.path().string());
    app = std::make_shared<shell::AppContext>(shell::AppContext{shell, runtime, states, launcher, registry, adapters, args});
    shell.set_command_handler([app = app](webview::Invocation invocation) {
      if (!shell::invoke_dispatch(app, invocation)) {
        invocation.reply->reject(webview::command_not_found_text(invocation.command));
      }
    });
    webview::ShellConfig config;
    config.windows = std::move(windows);
    ui = std::thread([this, config] {
      auto r = shell.run(config, [] {});
      exit_code = r ? *r : -2;
    });
    shell.wait_until_running();
  }

  // As the application ends: the shell first, then the runtime, so that no task (the
  // tail of a command that has answered already) runs while the states go.
  ~AppFixture() {
    shell.exit(0);
    ui.join();
    runtime.stop();
  }

  static webview::WindowConfig main_window() {
    webview::WindowConfig main;
    main.label = "main";
    main.title = "Pexolan - Acesso Remoto";
    return main;
  }

  webview::ReplyAnswer call(const std::string& label, const std::string& command, Json args = Json::object()) {
    return shell.invoke(label, command, std::move(args)).get();
  }
};

inline std::string error_of(const webview::ReplyAnswer& answer) {
  const auto* e = std::get_if<webview::InvokeError>(&answer);
  return e ? e->text : std::string("<no error>");
}

inline OrderedJson ordered_json_of(const webview::ReplyAnswer& answer) {
  const auto* j = std::get_if<OrderedJson>(&answer);
  return j ? *j : OrderedJson("<no json: " + error_of(answer) + ">");
}

inline Json json_of(const webview::ReplyAnswer& answer) { return Json(ordered_json_of(answer)); }

}  // namespace pexolan::testing
