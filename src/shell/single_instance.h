// One application instance per user session; a second start wakes the first
// through the wake pipe and by bringing its main window forward, then ends.
#pragma once

#include "shell/app.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::webview {
class Shell;
}

namespace pexolan::shell {

inline constexpr std::string_view kInstanceMutexName = "Local\\Pexolan_SingleInstance_Mutex";
inline constexpr std::string_view kWakePipeName = "\\\\.\\pipe\\Pexolan_WakeUp";
inline constexpr std::string_view kMainWindowTitle = "Pexolan - Acesso Remoto";

// Restores and brings forward a top-level window with exactly this title; false when none.
using RaiseWindowByTitle = std::function<bool(std::string_view title)>;

// True when this process is to run the application.
bool ensure_single_instance(const std::vector<std::string>& args, const RaiseWindowByTitle& raise_window);
// Gives up the instance mutex (before the updater hands over); a second call does nothing.
void release_single_instance_mutex();

// Starts the wake listener as a detached task (not in the service role).
void start_wake_listener(const AppHandle& app);
// Serves the wake pipe: each connection shows the main window. Never ends by itself.
boost::asio::awaitable<void> serve_wake_pipe(AppHandle app);

// Unminimize, show and focus the window "main"; failures and a missing window are ignored.
void show_main_window_now(webview::Shell& shell);
// Hides the window "main" to the tray; where no tray host would show the tray icon it
// minimizes the window instead, so that it stays within reach. Failures and a missing
// window are ignored.
void hide_main_window_now(webview::Shell& shell);

}  // namespace pexolan::shell
