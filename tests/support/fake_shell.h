// A shell without a browser, for unit tests of the code above the shell. It runs a
// real UI thread (run() executes a task queue until exit), keeps each window's state
// the way a desktop would (visible, minimized, maximized, normal rectangle, title,
// always-on-top, content protection), records every window operation and emitted
// event, and lets the test act as the pages and the desktop: invoke commands as a
// given window, raise window events, click the tray icon and its menu, and make the
// next operation of a kind fail.
//
// Window states follow the desktop's rules: minimizing a maximized window remembers
// to restore it maximized; a placement keeps the normal rectangle whatever the state;
// moves and resizes raised by the test change the normal rectangle only in the normal
// state; the application ends (exit code 0) when its last window is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/webview/invocation_support.h"
#include "platform/webview/shell.h"
#include "platform/webview/tray_model.h"
#include "platform/webview/ui_loop.h"
#include "platform/win/system/launcher.h"

namespace pexolan::webview {

// One window operation as the fake received it: op is the Shell method's name
// ("show", "set_placement", "create_window", ...), args its arguments as JSON.
struct WindowOp {
  std::string label;
  std::string op;
  Json args;
  bool operator==(const WindowOp&) const = default;
};

// One emitted event; label is empty for emit_all.
struct EmittedEvent {
  std::optional<std::string> label;
  std::string event;
  OrderedJson payload;
  bool operator==(const EmittedEvent&) const = default;
};

// A window's state in the fake.
struct FakeWindow {
  WindowConfig config;
  std::string title;
  bool visible = true;
  WindowState state = WindowState::Normal;  // Normal, Minimized, Maximized or Fullscreen
  bool restore_to_maximized = false;
  bool focused = false;
  bool always_on_top = false;
  bool ignore_cursor = false;
  bool content_protected = false;
  bool browser_shortcuts_disabled = false;
  WindowRect normal;
  // Tells this window apart from an earlier or later one under the same label.
  std::uint64_t identity = 0;
};

struct FakeChannelLog;

// A message sent into a channel: JSON or bytes.
using ChannelMessage = std::variant<Json, std::vector<std::uint8_t>>;

// A listen subscription a page made through plugin:event|listen.
struct FakeSubscription {
  std::string label;
  std::string event;
  std::uint64_t id = 0;
  bool operator==(const FakeSubscription&) const = default;
};

class FakeShell final : public Shell {
 public:
  // `opener` serves plugin:opener|open_url (null: the opener fails).
  explicit FakeShell(win::ProcessLauncher* opener = nullptr);
  ~FakeShell() override;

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
  // As a desktop with a tray area, unless a test takes it away.
  bool has_tray_host() const override { return tray_host_.load(); }

  // ---- Test side (any thread) ----

  void set_tray_host(bool present) { tray_host_.store(present); }

  // Waits until run() has created the windows and run the setup step: true then,
  // false when run() ended (or failed) first or `timeout` passed.
  bool wait_until_running(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Runs every step posted before this call, then returns (false when the loop is not running).
  bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Every call of a changing window operation, in order, failed ones included
  // (queries are not recorded).
  std::vector<WindowOp> window_ops() const;
  std::vector<EmittedEvent> emitted() const;
  void clear_records();
  std::optional<FakeWindow> window(std::string_view label) const;
  // The size a maximized or full-screen window takes (default 1920 x 1080).
  void set_screen_size(int width, int height);

  // The next call of `op` (a Shell method name, queries included) fails with `text`
  // and changes nothing.
  void fail_next(std::string op, std::string text);

  // Calls a command as the page of window `label` would (any label is accepted). The
  // future gets the reply: JSON, bytes, or the error text ("channel closed" when the
  // reply is dropped unanswered, also when the shell is not running). Plugin commands
  // pass the permission check of the configuration given to run().
  std::future<ReplyAnswer> invoke(std::string label, std::string command, Json args = Json::object());
  std::future<ReplyAnswer> invoke_bytes(std::string label, std::string command, std::vector<std::uint8_t> body,
                                        std::map<std::string, std::string> headers = {});
  // As invoke, with the reply handed to `on_answer` on whichever thread answers.
  void invoke_then(std::string label, std::string command, Json args, std::function<void(ReplyAnswer)> on_answer);
  // As invoke_bytes, with the reply handed to `on_answer` on whichever thread answers.
  void invoke_bytes_then(std::string label, std::string command, std::vector<std::uint8_t> body,
                         std::map<std::string, std::string> headers, std::function<void(ReplyAnswer)> on_answer);

  // Called with every emitted event after it was recorded, on the emitting thread
  // and outside the shell's lock; replaces an earlier observer.
  using EventObserver = std::function<void(const EmittedEvent&)>;
  void set_event_observer(EventObserver observer);
  // Messages sent into the page-side channel `id` so far, in order.
  std::vector<ChannelMessage> channel_messages(std::uint64_t id) const;
  std::vector<FakeSubscription> subscriptions() const;

  // Raises a window event as the desktop would, on the UI thread. Moved and Resized
  // first change the window's rectangle (in the normal state), Focused/Unfocused its
  // focus. For CloseRequested the future tells whether the handler prevented the
  // close; a close that is not prevented destroys the window. Fails with the window
  // error when there is no such window.
  std::future<Result<bool>> raise_window_event(std::string label, WindowEvent event);

  std::optional<TraySnapshot> tray() const;
  // Delivers a click on the tray icon / the choice of a menu item on the UI thread;
  // the future is ready once the callback ran (or tells why there was nothing to call).
  std::future<Result<void>> click_tray_icon(TrayIconEvent event);
  std::future<Result<void>> click_tray_menu(std::string item_id);

 private:
  // As raise_window_event; with an identity, the event belongs to that window only and
  // finds none once a newer window has taken its label.
  std::future<Result<bool>> raise_window_event_for(std::string label, WindowEvent event,
                                                   std::optional<std::uint64_t> identity);
  Result<void> check_failure(std::string_view op) const;
  void record(std::string_view label, std::string op, Json args);
  // Applies `change` to an existing window under the lock after the failure check.
  template <class F>
  Result<void> change_window(std::string_view op, std::string_view label, Json args, F change);
  template <class T, class F>
  Result<T> query_window(std::string_view op, std::string_view label, F read) const;
  void deliver_window_event(const std::string& label, WindowEvent& event);
  // Removes the window; `announce` delivers its Destroyed event first.
  void remove_window(const std::string& label, bool announce);
  std::future<ReplyAnswer> dispatch(std::string label, std::string command, Json args,
                                    std::optional<std::vector<std::uint8_t>> body,
                                    std::map<std::string, std::string> headers);
  void dispatch_to(std::string label, std::string command, Json args, std::optional<std::vector<std::uint8_t>> body,
                   std::map<std::string, std::string> headers, std::function<void(ReplyAnswer)> on_answer);
  Result<void> record_event(EmittedEvent event, std::string_view op);
  void serve(Invocation invocation);

  win::ProcessLauncher* opener_;
  UiLoop loop_;
  TrayModel tray_;
  std::atomic<bool> tray_host_{true};

  mutable std::mutex mutex_;
  std::condition_variable state_changed_;
  enum class Phase { NotStarted, Running, Ended } phase_ = Phase::NotStarted;
  CommandHandler command_handler_;
  WindowEventHandler window_event_handler_;
  PluginPermissionCheck plugin_permissions_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::uint64_t next_window_identity_ = 1;
  std::vector<std::string> order_;  // labels in creation order
  std::vector<WindowOp> ops_;
  std::vector<EmittedEvent> emitted_;
  std::shared_ptr<const EventObserver> event_observer_;
  mutable std::map<std::string, std::string, std::less<>> failures_;
  std::shared_ptr<FakeChannelLog> channels_;
  std::vector<FakeSubscription> subscriptions_;
  int screen_width_ = 1920;
  int screen_height_ = 1080;
};

}  // namespace pexolan::webview
