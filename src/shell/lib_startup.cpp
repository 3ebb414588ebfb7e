/*
 * Runs the application from its arguments to its exit code. run_app prepares the browser switches,
 * configuration, machine, shell and states, then stays in the shell's run until the event loop
 * ends. At the start of that loop setup_app starts the background services, creates the tray and
 * decides whether the main window appears. Window and tray events then come back through callbacks
 * that hold the app handle. The quitting flag links the two: once the tray's quit item sets it, a
 * close of the main window is no longer turned into a hide.
 */
#include "shell/lib_startup.h"

#include "audio/audio_event_gate.h"
#include "audio/audio_loopback.h"
#include "audio/process_manager.h"
#include "capture/screen_sources.h"
#include "common/ascii.h"
#include "common/large_stack.h"
#include "common/panic.h"
#include "common/runtime.h"
#include "common/unique_fd.h"
#include "lan/lan_discovery.h"
#include "lan/lan_signaling.h"
#include "lan/upnp.h"
#include "common/state_registry.h"
#include "platform/webview/chromium_shell.h"
#include "platform/webview/invocation_support.h"
#include "platform/webview/shell.h"
#include "platform/win/system/adapters.h"
#include "platform/webview/desktop_shell_link.h"
#include "platform/win/system/launcher.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/registry.h"
#include "platform/win/system/environment.h"
#include "remote_control/clipboard_sync.h"
#include "remote_control/remote_control.h"
#include "shell/lib_app_states.h"
#include "shell/lib_data_dir.h"
#include "shell/lib_dispatch.h"
#include "shell/lib_entry.h"
#include "shell/lib_session_log.h"
#include "shell/single_instance.h"
#include "shell/window_placement.h"
#include "shell/lib_commands_updater.h"
#include "ui/app_config.h"
#include "vault/pexolan_host.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>

namespace pexolan::shell {

std::atomic<bool>& launched_minimized_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& quitting_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Only the first matching switch is examined, and text that already lists the feature comes back
// unchanged. For example, "--a --disable-features=X" becomes "--a
// --disable-features=X,WebRtcHideLocalIpsWithMdns".
std::string merge_browser_arguments(std::string_view current) {
  constexpr std::string_view kSwitch = "--disable-features=";
  std::istringstream parts{std::string(current)};
  std::string part;
  while (parts >> part) {
    if (!part.starts_with(kSwitch)) continue;
    std::string_view items = std::string_view(part).substr(kSwitch.size());
    while (true) {
      // Items are compared whole, so a longer name that merely starts with the feature does not
      // count. With no comma left, substr takes the rest, which lets the last item be compared
      // before the loop ends.
      auto comma = items.find(',');
      if (items.substr(0, comma) == kMdnsFeature) return std::string(current);
      if (comma == std::string_view::npos) break;
      items.remove_prefix(comma + 1);
    }
    std::string merged(current);
    merged.replace(merged.find(part), part.size(), part + "," + std::string(kMdnsFeature));
    return merged;
  }
  // Reached when no such switch exists. For an empty input the trim removes the space that would
  // otherwise lead the text.
  return std::string(trim_ascii_space(std::string(current) + " --disable-features=" + std::string(kMdnsFeature)));
}

std::string browser_arguments_value(std::string_view current) {
  return std::string(trim_ascii_space(merge_browser_arguments(current) + " " + std::string(kAppendedBrowserSwitches)));
}

// A state that is not registered is skipped, and a failed capture stop does not hold up the
// loopback stop. The close path and run_app can both come through here in one exit, so every stop
// must bear being repeated.
void stop_running_activities(const StateRegistry& states) {
  if (auto* remote = states.try_get<remote_control::RemoteControl>()) remote_control::shutdown_remote_control(*remote);
  // The watcher emits through the shell: it ends before the shell goes.
  if (auto* clipboard = states.try_get<remote_control::ClipboardSync>()) clipboard->stop_watcher();
  if (auto* capture = states.try_get<capture::CaptureSessionTable>()) (void)capture::stop_native_screen_capture(*capture);
  (void)audio::stop_loopback_capture();
}

void setup_app(const AppHandle& app, bool launched_minimized, const BackgroundServices& services) {
  // Calling an empty std::function would throw, hence the test before each call.
  if (services.discover_upnp_gateway) services.discover_upnp_gateway(app);
  if (services.start_lan_discovery) services.start_lan_discovery(app);
  webview::Shell& shell = app->shell;
  webview::TrayConfig tray;
  tray.tooltip = std::string(kTrayTooltip);
  tray.icon_png = app->default_window_icon_png;
  // on_tray_menu_event compares these ids as text: change an id in both places.
  tray.menu = {{"tray_show", "Abrir Pexolan", true}, {"tray_quit", "Sair completamente", true}};
  // Keeps the left click free for on_tray_icon_event, which opens the window.
  tray.menu_on_left_click = false;
  tray.on_icon_event = [app](const webview::TrayIconEvent& event) { on_tray_icon_event(app, event); };
  tray.on_menu_event = [app](const std::string& id) { on_tray_menu_event(app, id); };
  (void)shell.create_tray(std::move(tray));

  if (shell.has_window("main")) {
    // Done on a minimized start too, so a window first opened from the tray has been placed
    // already.
    auto maximized = restore_main_placement(shell);
    if (launched_minimized) {
      log_line(LogLevel::Info, "startup", "Pexolan started minimized in system tray");
    } else {
      // The optional may be empty; only a present true maximizes. The results are dropped, so a
      // failed maximize still lets the window be shown.
      if (maximized && *maximized) (void)shell.maximize("main");
      (void)shell.show("main");
      (void)shell.set_focus("main");
    }
  }
  // These two start even when there is no main window or it stays hidden.
  updater_commands::start_update_host_server(app);
  start_wake_listener(app);
}

void on_window_event(const AppHandle& app, const std::string& label, webview::WindowEvent& event) {
  // Comes before the early returns below, so placement tracking sees the events of every window.
  track_window_placement(app->shell, label, event);
  if (label == "main" && event.kind == webview::WindowEventKind::Reloaded) {
    // The LAN rooms are the page's: left open, the old page's sessions would fill
    // every place and keep it a member of its peers' rooms.
    if (auto* rooms = app->states.try_get<lan::LanSignalingState>()) rooms->end_page();
    log_line(LogLevel::Info, "startup", "Main page started again; the old page's LAN rooms ended");
    return;
  }
  if (label != "main" || event.kind != webview::WindowEventKind::CloseRequested) return;
  // With the tray setting on, the close button only hides the window and the activities keep
  // running. After the tray's quit, or with the setting off, the same event falls through to the
  // stop and the close goes ahead.
  if (!quitting_flag().load() && vault::minimize_to_tray_flag().load()) {
    event.prevent_close();
    hide_main_window_now(app->shell);
    return;
  }
  stop_running_activities(app->states);
}

void on_tray_icon_event(const AppHandle& app, const webview::TrayIconEvent& event) {
  // Acting on the release alone makes one press and release show the window once.
  if (event.kind == webview::TrayIconEventKind::Click && event.button == webview::MouseButton::Left &&
      event.state == webview::ButtonState::Up) {
    show_main_window_now(app->shell);
  }
}

void on_tray_menu_event(const AppHandle& app, const std::string& item_id) {
  if (item_id == "tray_show") {
    show_main_window_now(app->shell);
  } else if (item_id == "tray_quit") {
    // Set before the stops and the exit, so that a close request arriving during either is not
    // answered by hiding the window.
    quitting_flag().exchange(true);
    stop_running_activities(app->states);
    app->shell.exit(0);
  }
}

namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;
// An emit under way and a capture thread's last round end well within this.
constexpr std::chrono::milliseconds kAudioCloseDeadline{3000};

// Splits at whitespace only: runs of spaces give no empty items, and quotes have no special
// meaning, so a quoted value with a space becomes two arguments.
std::vector<std::string> split_arguments(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string part; in >> part;) out.push_back(part);
  return out;
}

// Best effort: without a path or an open file it returns quietly, because the callers go on to
// panic with the same text.
void write_start_failure(const std::string& text) {
  const auto path = crash_report_path();
  if (!path) return;
  UniqueFd fd(open_crash_report(*path, true));
  if (!fd) return;
  std::string line = text + "\n";
  (void)!::write(fd.get(), line.data(), line.size());
}

}  // namespace

// The order of the locals matters, since they are destroyed in reverse: the shell and app context
// go before the states and runtime they refer to. The environment variable is set before this
// function creates its runtime or the configuration thread, as setenv must not race with other
// threads reading the environment.
int run_app(const std::vector<std::string>& args, const StartHook& start_hook) {
  const std::string browser_args =
      browser_arguments_value(win::env_var(kBrowserArgumentsVariable).value_or(""));
  ::setenv(std::string(kBrowserArgumentsVariable).c_str(), browser_args.c_str(), 1);
  init_session_log();
  audio::bind_process_job();
  for (const auto& arg : args) {
    if (arg == "--tray" || arg == "--minimized") launched_minimized_flag().store(true);
  }
  const bool launched_minimized = launched_minimized_flag().load();
  log_line(LogLevel::Info, "startup", "Session log: " + get_log_file_path());

  Runtime runtime;
  StateRegistry states;

  // Two layers: the optional is filled by the lambda on the other thread, and the Result inside
  // says whether the build succeeded. Past both checks, **config is the built configuration.
  std::optional<Result<ui::AppContext>> config;
  if (!run_on_large_stack(kConfigThreadStack, "build-config", [&] { config = ui::build_app_config(); })) {
    std::fprintf(stderr, "building the application configuration panicked\n");
    return kPanicExitCode;
  }
  if (!*config) {
    write_start_failure("Falha ao iniciar Pexolan: " + config->error().text());
    panic("Falha ao iniciar Pexolan: " + config->error().text());
  }

  win::SystemLauncher launcher;
  win::Registry registry(win::Registry::default_backing_file());
  auto made_machine = make_app_machine();
  if (!made_machine) {
    log_line(LogLevel::Error, "startup", made_machine.error().text());
    write_start_failure("Falha ao iniciar Pexolan: " + made_machine.error().text());
    panic("Falha ao iniciar Pexolan: " + made_machine.error().text());
  }
  // Shared, because the audio services and the registered states receive this machine as well.
  std::shared_ptr<win::Machine> machine = std::move(*made_machine);

  webview::ChromiumOptions options;
  // Without a data directory the profile folder keeps its default.
  if (auto data = app_data_dir()) options.profile_dir = *data / "webview";
  webview::ChromiumShell chromium(options, launcher);
  win::DesktopShellLink shell(chromium, *machine);
  // Audio blocks reach the page through a gate that is closed before the shell goes.
  auto audio_gate = std::make_shared<audio::AudioEventGate>(
      [&shell](std::string_view label, std::string_view event, const OrderedJson& payload) {
        (void)shell.emit_to(label, event, payload);
      });
  states.manage(std::make_shared<audio::AudioCaptureServices>(audio::AudioCaptureServices{machine, audio_gate}));
  auto adapters = std::make_shared<win::SystemAdapterList>();
  register_app_states(states, runtime, shell, machine, adapters);

  auto app = std::make_shared<const AppContext>(
      AppContext{shell, runtime, states, launcher, registry, adapters, args, (**config).default_window_icon_png});
  // A false answer means that no command has this name; rejecting the reply gives the page an
  // error instead of a call left waiting.
  shell.set_command_handler([app](webview::Invocation invocation) {
    if (!invoke_dispatch(app, invocation)) {
      invocation.reply->reject(webview::command_not_found_text(invocation.command));
    }
  });
  shell.set_window_event_handler(
      [app](const std::string& label, webview::WindowEvent& event) { on_window_event(app, label, event); });

  webview::ShellConfig shell_config = ui::make_shell_config(**config);
  // The same text went into the environment variable, so both routes carry the same switches.
  shell_config.browser_arguments = split_arguments(browser_args);
  BackgroundServices services;
  services.discover_upnp_gateway = [](const AppHandle& app) {
    // The spawned task works on a state owned by the registry, one reason why the runtime is
    // stopped before the states are destroyed.
    if (auto* upnp = app->states.try_get<lan::UpnpState>()) app->runtime.spawn(lan::discover_upnp_gateway(*upnp));
  };
  services.start_lan_discovery = [](const AppHandle& app) {
    lan::start_lan_discovery(
        [app](std::string_view event, const OrderedJson& payload) { (void)app->shell.emit_to("main", event, payload); });
  };
  std::shared_ptr<void> hooked = start_hook ? start_hook(app) : nullptr;
  auto result = shell.run(shell_config, [app, launched_minimized, services] { setup_app(app, launched_minimized, services); });
  // Released before the result is examined, so a failed run lets go of it too.
  hooked.reset();
  if (!result) {
    write_start_failure("Falha ao iniciar Pexolan: " + result.error().text());
    panic("Falha ao iniciar Pexolan: " + result.error().text());
  }
  // The run may end without a close of the main window or the tray's quit, so the stops are made
  // here as well.
  stop_running_activities(states);
  audio::close_loopback_capture(*audio_gate, kAudioCloseDeadline);
  // No task may run while the states below are destroyed.
  runtime.stop();
  return *result;
}

}  // namespace pexolan::shell
