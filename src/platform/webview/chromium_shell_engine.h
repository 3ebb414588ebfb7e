// The running part of ChromiumShell: the I/O thread with the loopback server, the
// DevTools pipe, the X connection, the browser process and the window table. It lives
// for one run(); every operation is carried out on its I/O thread, and callers on
// other threads wait for the outcome. The I/O thread never waits for the UI thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/chromium_shell.h"
#include "platform/webview/shell.h"
#include "platform/webview/ui_loop.h"
#include "platform/win/system/launcher.h"

namespace pexolan::webview {

struct EngineHooks {
  UiLoop* loop = nullptr;
  Shell* shell = nullptr;  // serves the plugin window commands
  win::ProcessLauncher* opener = nullptr;
  std::function<std::shared_ptr<Shell::CommandHandler>()> command_handler;
  std::function<std::shared_ptr<Shell::WindowEventHandler>()> window_event_handler;
};

class ChromiumEngine {
 public:
  ChromiumEngine(ChromiumOptions options, EngineHooks hooks);
  ~ChromiumEngine();
  ChromiumEngine(const ChromiumEngine&) = delete;
  ChromiumEngine& operator=(const ChromiumEngine&) = delete;

  bool headless() const;
  // Starts the I/O thread, the server and (headed) the X connection; the browser
  // starts with the first window.
  Result<void> start(const ShellConfig& config);
  Result<void> open_window(const WindowConfig& config);
  // Lets the invocations and window events held back so far (and all later ones)
  // through to the UI thread; called once the setup step is queued.
  void open_ui();
  // Closes the browser and everything else; joins the I/O thread.
  void stop();
  // Set when the browser ended while windows were open.
  std::optional<std::string> failure() const;

  std::vector<std::string> labels() const;
  bool has_window(std::string_view label) const;
  std::string origin() const;
  std::optional<pid_t> browser_pid() const;

  Result<void> show(std::string label);
  Result<void> hide(std::string label);
  Result<void> minimize(std::string label);
  Result<void> unminimize(std::string label);
  Result<void> maximize(std::string label);
  Result<void> unmaximize(std::string label);
  Result<void> set_focus(std::string label);
  Result<void> close(std::string label);
  Result<void> destroy(std::string label);
  Result<void> start_dragging(std::string label);
  Result<void> set_always_on_top(std::string label, bool on);
  Result<void> set_ignore_cursor(std::string label, bool ignore);
  Result<void> set_content_protected(std::string label, bool on);
  Result<bool> is_visible(std::string label);
  Result<bool> is_minimized(std::string label);
  Result<bool> is_maximized(std::string label);
  Result<WindowPlacement> placement(std::string label);
  Result<void> set_placement(std::string label, WindowPlacement placement);
  Result<WindowRect> outer_rect(std::string label);
  Result<void> set_title(std::string label, std::string title);
  Result<void> show_window_menu(std::string label);
  Result<void> disable_browser_shortcuts(std::string label);
  // Queues the event for the pages of `label` (every page when empty); no wait.
  Result<void> emit(std::optional<std::string> label, std::string event, const OrderedJson& payload);

  std::optional<std::string> window_token(std::string label);
  Result<std::uint64_t> native_window(std::string label);
  Result<Json> evaluate(std::string label, std::string expression);
  Result<Json> devtools_call(std::string label, std::string method, Json params);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pexolan::webview
