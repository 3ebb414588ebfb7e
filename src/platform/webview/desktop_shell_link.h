// Puts the web-view shell's windows into the simulated machine.
//
// DesktopShellLink is a Shell that forwards every call to the real shell and keeps,
// for each of the shell's windows, a top-level window of the machine with the same
// normal rectangle, show state, visibility, topmost and mouse-transparency flags,
// taskbar style, background colour and display affinity, owned by the shell's UI
// thread. Calls made on the machine window (SetWindowPlacement, SetWindowPos,
// ShowWindow, SetWindowDisplayAffinity on its native handle) are carried out by the
// shell, and the machine then holds what the shell reports. So what the application
// does to a window, and what capture and placement see of it, are one state.
//
// Wiring: build the real shell and the machine, wrap the shell in a link, and hand
// the link (not the real shell) to everything that uses a Shell, run() included.
#pragma once

#include "common/result.h"
#include "platform/webview/shell.h"
#include "platform/win/machine/machine.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::win {

// The native side of a shell's windows.
class NativeWindows {
 public:
  virtual ~NativeWindows() = default;
  virtual Machine& machine() const = 0;
  // The window's native handle; the error is the shell's text.
  virtual Result<Hwnd> native_handle(std::string_view label) const = 0;
  // The window's scale factor: its monitor's DPI over 96; the error is the shell's text.
  virtual Result<double> scale_factor(std::string_view label) const = 0;
};

// The native-window side of a shell, or null when the shell has none.
NativeWindows* native_windows_of(webview::Shell& shell);

// The error text when a shell gives no native windows at all.
inline constexpr std::string_view kNoNativeWindowsText = "the shell has no native windows";

class DesktopShellLink final : public webview::Shell, public NativeWindows {
 public:
  DesktopShellLink(webview::Shell& inner, Machine& machine);
  // Removes the machine windows it made.
  ~DesktopShellLink() override;
  DesktopShellLink(const DesktopShellLink&) = delete;
  DesktopShellLink& operator=(const DesktopShellLink&) = delete;

  // ---- NativeWindows ----
  Machine& machine() const override { return machine_; }
  Result<Hwnd> native_handle(std::string_view label) const override;
  Result<double> scale_factor(std::string_view label) const override;

  // ---- Shell ----
  void set_command_handler(CommandHandler handler) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  Result<int> run(const webview::ShellConfig& config, std::function<void()> setup) override;
  void exit(int code) override;
  bool post(std::function<void()> step) override;
  bool on_ui_thread() const override;
  std::vector<std::string> window_labels() const override;
  bool has_window(std::string_view label) const override;
  Result<void> create_window(const webview::WindowConfig& config) override;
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
  Result<webview::WindowPlacement> placement(std::string_view label) const override;
  Result<void> set_placement(std::string_view label, const webview::WindowPlacement& placement) override;
  Result<webview::WindowRect> outer_rect(std::string_view label) const override;
  Result<void> set_title(std::string_view label, std::string_view title) override;
  Result<void> show_window_menu(std::string_view label) override;
  Result<void> disable_browser_shortcuts(std::string_view label) override;
  Result<void> emit_to(std::string_view label, std::string_view event, const OrderedJson& payload) override;
  Result<void> emit_all(std::string_view event, const OrderedJson& payload) override;
  Result<void> create_tray(webview::TrayConfig config) override;
  bool has_tray_host() const override { return inner_.has_tray_host(); }

 private:
  class Backing;

  std::optional<Hwnd> lookup(std::string_view label) const;
  // Makes the machine window of a shell window (once).
  void adopt(const std::string& label, const std::optional<webview::WindowConfig>& config);
  // Copies the shell's view of the window into its machine window.
  void mirror(std::string_view label);
  // Removes the machine window of a shell window that has ended by a close or destroy
  // this link saw (or that a new window of its label replaces); its
  // Destroyed event is still to come and must not take a newer window of that label.
  // With `only_if_known`, only when the link still holds a machine window for it.
  void forget_ended(std::string_view label, bool only_if_known = false);
  // A Destroyed event: the machine window goes, unless the event belongs to an ended
  // window forgotten already (then a window now under the label is a newer one).
  void on_destroyed(std::string_view label);
  void on_window_event(const std::string& label, webview::WindowEvent& event);
  Result<void> then_mirror(std::string_view label, Result<void> done);

  webview::Shell& inner_;
  Machine& machine_;
  mutable std::mutex mutex_;
  std::map<std::string, Hwnd, std::less<>> windows_;
  // Per label, the Destroyed events still to come for windows already forgotten.
  std::map<std::string, int, std::less<>> destroyed_owed_;
  WindowEventHandler app_handler_;
  std::uint32_t ui_thread_ = 0;
};

}  // namespace pexolan::win
