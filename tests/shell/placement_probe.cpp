// A process that keeps its main window's placement across runs the way the
// application does, on a simulated desktop with a FakeShell behind the desktop link:
//   placement_probe store X Y WIDTH HEIGHT [max]
//     opens the main window, restores what is stored, moves and sizes it as the
//     user would (and maximizes it with "max"), then closes it;
//   placement_probe restore
//     opens the main window, restores what is stored, shows it as the start-up step
//     does (maximized when the stored flag says so) and prints one JSON line:
//     {"restored": <flag or error>, "normal": [x, y, width, height], "state": "..."}.
#include "fake_shell.h"
#include "platform/webview/desktop_shell_link.h"
#include "platform/win/machine/machine.h"
#include "platform/win/desktop/window.h"
#include "shell/window_placement.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace pexolan;

namespace {

webview::ShellConfig probe_config() {
  webview::WindowConfig main;
  main.label = "main";
  main.title = "Pexolan - Acesso Remoto";
  main.x = 100;
  main.y = 100;
  main.width = 800;
  main.height = 600;
  main.visible = false;
  webview::ShellConfig config;
  config.windows.push_back(main);
  return config;
}

void raise(webview::FakeShell& fake, webview::WindowEventKind kind, int a, int b) {
  webview::WindowEvent event;
  event.kind = kind;
  event.x = event.width = a;
  event.y = event.height = b;
  (void)fake.raise_window_event("main", event).get();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  win::Machine machine;
  win::MonitorSettings primary;
  primary.rect = win::Rect{0, 0, 1920, 1080};
  machine.add_monitor(primary);
  webview::FakeShell fake;
  win::DesktopShellLink link(fake, machine);
  link.set_window_event_handler([&link](const std::string& label, webview::WindowEvent& event) {
    shell::track_window_placement(link, label, event);
  });

  if (args[0] == "store" && args.size() >= 5) {
    std::thread ui([&] {
      (void)link.run(probe_config(), [&link] { (void)shell::restore_main_placement(link); });
    });
    if (!fake.wait_until_running()) return 3;
    raise(fake, webview::WindowEventKind::Moved, std::stoi(args[1]), std::stoi(args[2]));
    raise(fake, webview::WindowEventKind::Resized, std::stoi(args[3]), std::stoi(args[4]));
    if (args.size() > 5 && args[5] == "max") {
      (void)link.maximize("main");
      raise(fake, webview::WindowEventKind::Resized, 1920, 1080);
    }
    (void)link.close("main");  // the last window: the shell ends once it is destroyed
    ui.join();
    return 0;
  }

  if (args[0] == "restore") {
    nlohmann::ordered_json out;
    std::thread ui([&] {
      (void)link.run(probe_config(), [&] {
        auto restored = shell::restore_main_placement(link);
        out["restored"] = restored ? nlohmann::ordered_json(*restored) : nlohmann::ordered_json(restored.error().text());
        if (restored && *restored) (void)link.maximize("main");
        (void)link.show("main");
        auto placement = win::get_window_placement(machine, *link.native_handle("main"));
        const win::Rect r = placement ? placement->normal_position : win::Rect{};
        out["normal"] = {r.left, r.top, r.width(), r.height()};
        out["state"] = fake.window("main")->state == webview::WindowState::Maximized ? "maximized" : "normal";
        link.exit(0);
      });
    });
    ui.join();
    std::printf("%s\n", out.dump().c_str());
    return 0;
  }
  return 2;
}
