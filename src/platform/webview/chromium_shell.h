// The shell on Debian's Chromium. One browser process (exec'd directly, dying with
// us, on a profile folder of the caller's) shows every labelled window as an app
// window; the native side drives it over the DevTools pipe and, when there is a
// display, sets what the protocol cannot through the X server. The windows load the
// assets from a loopback origin served here; each window's page talks to us over a
// WebSocket that only its own token opens (see chromium_shell_page_script.h for the
// page's side).
//
// How the Shell operations are carried out:
//   windows            "main" and the rest open as --app windows (headed: one browser,
//                      later windows through a short-lived launcher that hands its
//                      command line to it; headless: Target.createTarget); a window is
//                      created once its page has connected
//   show / hide        map / withdraw through the X server (a model flag headless)
//   (un)minimize, (un)maximize, placement, outer_rect
//                      Browser.getWindowBounds / setWindowBounds; the normal rectangle
//                      is kept here (the protocol has none for a maximized window)
//   close              Page.close: the page's beforeunload asks, the window-event
//                      handler decides (CloseRequested), the dialog is answered
//   destroy            Target.closeTarget (no CloseRequested)
//   moved / resized    X ConfigureNotify, map and state changes of the window
//   focus              Target.activateTarget + _NET_ACTIVE_WINDOW; focus events come
//                      from the page
//   title              kept at the configured title whatever the page's document.title
//   always-on-top, skip-taskbar, frameless, click-through, minimum size: EWMH, Motif
//                      hints, XShape, WM_NORMAL_HINTS
//   content protection kept as a flag: X11 has no capture exclusion, the capture
//                      stand-in must leave the window out itself
//   tray               a model, clicked through click_tray_icon / click_tray_menu;
//                      also a StatusNotifierItem where the session bus has a tray
//                      host (status_notifier.h), whose clicks take the same way
//   browser shortcuts  the page swallows the engine's shortcuts it can see; the link
//                      status bubble cannot be switched off (ignored, as a failed
//                      status-bar switch is)
// Without a display the browser runs headless: hide/show, the X attributes and the
// moved/resized events are then modelled or absent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/webview/shell.h"
#include "platform/webview/status_notifier.h"
#include "platform/webview/tray_model.h"
#include "platform/webview/ui_loop.h"
#include "platform/win/system/launcher.h"

namespace pexolan::webview {

struct ChromiumOptions {
  // The browser's profile folder (under the data directory in real use); created if missing.
  std::filesystem::path profile_dir;
  std::filesystem::path browser = "/usr/lib/chromium/chromium";
  enum class Mode { Auto, Headless, Headed };
  Mode mode = Mode::Auto;                           // Auto: headed when there is a display
  std::string display;                              // the X display of a headed run; "" uses $DISPLAY
  std::chrono::milliseconds window_timeout{20000};  // to open one window
  std::chrono::milliseconds call_timeout{10000};    // for one DevTools call
  std::string session_bus;                          // the tray icon's D-Bus; "" uses $DBUS_SESSION_BUS_ADDRESS
};

class ChromiumEngine;

class ChromiumShell final : public Shell {
 public:
  // `opener` opens the links the pages send to the system (plugin:opener|open_url).
  ChromiumShell(ChromiumOptions options, win::ProcessLauncher& opener);
  // Destroy only after run() has returned.
  ~ChromiumShell() override;
  ChromiumShell(const ChromiumShell&) = delete;
  ChromiumShell& operator=(const ChromiumShell&) = delete;

  // ---- Shell ----
  void set_command_handler(CommandHandler handler) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  Result<int> run(const ShellConfig& config, std::function<void()> setup) override;
  void exit(int code) override;
  bool post(std::function<void()> step) override;
  bool on_ui_thread() const override;
  std::vector<std::string> window_labels() const override;
  bool has_window(std::string_view label) const override;
  Result<void> create_window(const WindowConfig& config) override;
  Result<void> show(std::string_view label) override;
  Result<void> hide(std::string_view label) override;
  Result<void> minimize(std::string_view label) override;
  Result<void> unminimize(std::string_view label) override;
  Result<void> maximize(std::string_view label) override;
  Result<void> unmaximize(std::string_view label) override;
  Result<void> set_focus(std::string_view label) override;
  Result<void> close(std::string_view label) override;
  Result<void> destroy(std::string_view label) override;
  Result<void> start_dragging(std::string_view label) override;
  Result<void> set_always_on_top(std::string_view label, bool on) override;
  Result<void> set_ignore_cursor(std::string_view label, bool ignore) override;
  Result<void> set_content_protected(std::string_view label, bool on) override;
  Result<bool> is_visible(std::string_view label) const override;
  Result<bool> is_minimized(std::string_view label) const override;
  Result<bool> is_maximized(std::string_view label) const override;
  Result<WindowPlacement> placement(std::string_view label) const override;
  Result<void> set_placement(std::string_view label, const WindowPlacement& placement) override;
  Result<WindowRect> outer_rect(std::string_view label) const override;
  Result<void> set_title(std::string_view label, std::string_view title) override;
  Result<void> show_window_menu(std::string_view label) override;
  Result<void> disable_browser_shortcuts(std::string_view label) override;
  Result<void> emit_to(std::string_view label, std::string_view event, const OrderedJson& payload) override;
  Result<void> emit_all(std::string_view event, const OrderedJson& payload) override;
  Result<void> create_tray(TrayConfig config) override;
  // Whether a tray host on the session bus took the icon (status_notifier.h).
  bool has_tray_host() const override;

  // ---- diagnostics and tests (any thread but the shell's own) ----
  bool headless() const;
  // Waits until run() has opened the windows and run the setup step; false when run()
  // ended first or `timeout` passed.
  bool wait_until_running(std::chrono::milliseconds timeout);
  // "http://127.0.0.1:<port>" while running, else "".
  std::string origin() const;
  std::optional<pid_t> browser_pid() const;
  // The token of a window's page connection.
  std::optional<std::string> window_token(std::string_view label) const;
  // The X window of a window (headed runs).
  Result<std::uint64_t> native_window(std::string_view label) const;
  // Evaluates a script expression in a window's page, awaiting a promise it gives;
  // the value as JSON, or the exception's text.
  Result<Json> evaluate(std::string_view label, std::string_view expression);
  // Sends one DevTools command to a window's page (or, for an empty label, to the browser).
  Result<Json> devtools_call(std::string_view label, std::string_view method, const Json& params);
  // The tray model, and clicks on it (delivered on the UI thread).
  std::optional<TraySnapshot> tray() const;
  Result<void> click_tray_icon(TrayIconEvent event);
  Result<void> click_tray_menu(const std::string& item_id);

 private:
  std::shared_ptr<ChromiumEngine> engine() const;

  ChromiumOptions options_;
  win::ProcessLauncher& opener_;
  UiLoop loop_;
  TrayModel tray_;
  mutable std::mutex mutex_;
  std::condition_variable state_changed_;
  enum class Phase { NotStarted, Starting, Running, Ended } phase_ = Phase::NotStarted;
  std::shared_ptr<ChromiumEngine> engine_;
  std::shared_ptr<CommandHandler> command_handler_;
  std::shared_ptr<WindowEventHandler> window_event_handler_;
  // Last: it goes first, its thread joined before the model and the loop it calls.
  std::unique_ptr<StatusNotifierItem> tray_icon_;
};

}  // namespace pexolan::webview
