// Start-up of the application role: browser arguments, session log, job object, the
// shell with its states and callbacks, the setup step, window-event and tray handling.
#pragma once

#include "shell/app.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::webview {
class WindowEvent;
struct TrayIconEvent;
}  // namespace pexolan::webview

namespace pexolan {
class StateRegistry;
}

namespace pexolan::shell {

inline constexpr std::string_view kBrowserArgumentsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr std::string_view kMdnsFeature = "WebRtcHideLocalIpsWithMdns";
inline constexpr std::string_view kAppendedBrowserSwitches =
    "--enable-gpu-rasterization --enable-zero-copy --ignore-gpu-blocklist --autoplay-policy=no-user-gesture-required";
inline constexpr std::string_view kTrayTooltip = "Pexolan \u2014 Acesso Remoto";

// Process-wide flags of the application role.
std::atomic<bool>& launched_minimized_flag();
std::atomic<bool>& quitting_flag();

// The browser-argument text with the mDNS feature switch merged into the first
// "--disable-features=" switch (or added).
std::string merge_browser_arguments(std::string_view current);
// The full new value of the browser-argument variable for its current value.
std::string browser_arguments_value(std::string_view current);

// The background services the setup step starts first; empty ones are skipped
// (tests start none, so nothing reaches the network).
struct BackgroundServices {
  std::function<void(const AppHandle&)> discover_upnp_gateway;  // a detached task
  std::function<void(const AppHandle&)> start_lan_discovery;    // its thread, once per process
};

// The setup step, run once on the UI thread when the event loop starts.
void setup_app(const AppHandle& app, bool launched_minimized, const BackgroundServices& services = {});
// The window-event callback, for every event of every window.
void on_window_event(const AppHandle& app, const std::string& label, webview::WindowEvent& event);
void on_tray_icon_event(const AppHandle& app, const webview::TrayIconEvent& event);
void on_tray_menu_event(const AppHandle& app, const std::string& item_id);

// Stops remote control, every capture session and the loopback audio capture, in
// that order (the close and quit paths).
void stop_running_activities(const StateRegistry& states);

// Called once the process-wide states exist, before the shell runs; what it returns
// is held until the shell's run ends and released before the activities stop. The
// shipped program passes none; test programs serve their own controls through it.
using StartHook = std::function<std::shared_ptr<void>(const AppHandle& app)>;

// Runs the application; returns the process's exit code.
int run_app(const std::vector<std::string>& args, const StartHook& start_hook = {});

}  // namespace pexolan::shell
