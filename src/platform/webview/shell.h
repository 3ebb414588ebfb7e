// The desktop web-view shell: labelled windows showing the embedded web UI, the
// page's script interface (invoke named commands, listen to named events, channel
// objects), window events, a tray icon with a menu, and the UI thread on which
// command invocations, window events and tray events are delivered.
//
// Two implementations: FakeShell (tests/support: records window operations, lets tests
// invoke commands as a page would) and ChromiumShell (Debian's Chromium driven over
// the DevTools protocol, the page talking to us over a loopback WebSocket).
//
// Threading: run() turns the calling thread into the UI thread and returns the exit
// code when the application exits. Everything handed to the application (the setup
// step, invocations, window, tray and menu events, posted steps) runs there, one at a
// time. Window operations, emit and post may be called from any thread; window
// operations block until the shell has carried them out (or failed).
#pragma once

#include "common/json.h"
#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::webview {

// A window's creation attributes (the configuration record's window entry).
struct WindowConfig {
  std::string label;
  std::string url = "index.html";  // relative to the asset origin
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> x, y;
  bool center = false;
  bool resizable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focus = true;
  bool ignore_cursor = false;
  std::optional<std::string> background_color;  // "#rrggbb"
};

struct WindowRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowRect&) const = default;
};

enum class WindowState { Normal, Minimized, Maximized, Fullscreen, Hidden };

// What the native side can learn of a window and restore later.
struct WindowPlacement {
  WindowRect normal;  // the rectangle the window has when neither minimized nor maximized
  WindowState state = WindowState::Normal;
  bool restore_to_maximized = false;  // a minimized window that was maximized before
  bool operator==(const WindowPlacement&) const = default;
};

// Reloaded: the window's page was replaced by a new document (a reload, or the
// recovery after a crash); nothing the old document opened has an owner any more.
enum class WindowEventKind { CloseRequested, Moved, Resized, Focused, Unfocused, Destroyed, Reloaded };

// One window event. For CloseRequested the handler may cancel the close.
class WindowEvent {
 public:
  WindowEventKind kind = WindowEventKind::Moved;
  int x = 0, y = 0;           // Moved: new position
  int width = 0, height = 0;  // Resized: new size
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

// A channel object handed over by the page ({"__channel__": id} in the arguments):
// messages sent into it reach the page's callback in order.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual Result<void> send(const Json& message) = 0;
  virtual Result<void> send_bytes(std::vector<std::uint8_t> bytes) = 0;
  virtual std::uint64_t id() const = 0;
};

// The reply to one invocation; answered exactly once (later answers are ignored; a
// reply dropped unanswered rejects the call with "channel closed").
class Reply {
 public:
  virtual ~Reply() = default;
  // Keys keep their order (a plain Json value converts, with its keys sorted).
  virtual void resolve(OrderedJson value) = 0;
  virtual void resolve_bytes(std::vector<std::uint8_t> bytes) = 0;
  virtual void reject(std::string text) = 0;
};

// One command call from a page.
struct Invocation {
  std::string command;
  std::string window_label;  // the calling window, authenticated by the shell
  // JSON arguments, or, for a raw-body call, the body with its request headers.
  Json args;
  std::optional<std::vector<std::uint8_t>> raw_body;
  std::map<std::string, std::string> headers;
  std::shared_ptr<Reply> reply;
  // The channel object passed under `key`, or an error text when there is none.
  std::function<Result<std::shared_ptr<Channel>>(std::string_view key)> channel;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayConfig {
  std::string tooltip;
  std::vector<std::uint8_t> icon_png;  // may be empty
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(const TrayIconEvent&)> on_icon_event;
  std::function<void(const std::string& item_id)> on_menu_event;
};

// One embedded asset as the asset origin serves it.
struct Asset {
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> content_security_policy;  // set on HTML pages
};

// Maps a request path ("/index.html", "/assets/x.js") to an asset, or nothing (404).
using AssetResolver = std::function<std::optional<Asset>(std::string_view path)>;

// Decides whether a window may call a shell-plugin command ("plugin:<p>|<cmd>"); the
// text is the refusal answered to the page.
using PluginPermissionCheck =
    std::function<Result<void>(std::string_view window_label, std::string_view plugin_command)>;

struct ShellConfig {
  std::string product_name;
  std::string identifier;
  std::vector<WindowConfig> windows;  // created at start, in order
  AssetResolver assets;
  PluginPermissionCheck plugin_permissions;
  std::vector<std::string> browser_arguments;  // passed to the browser engine as they are
};

class Shell {
 public:
  using CommandHandler = std::function<void(Invocation)>;
  using WindowEventHandler = std::function<void(const std::string& label, WindowEvent& event)>;

  virtual ~Shell() = default;

  // Set before run(): the application command handler (the dispatcher) and the
  // window-event handler. Commands the handler does not know it answers itself with
  // "Command <name> not found".
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;

  // Opens the configured windows, runs `setup` on the UI thread, then delivers
  // events until exit(); returns the exit code. A failure to start returns its text.
  virtual Result<int> run(const ShellConfig& config, std::function<void()> setup) = 0;
  virtual void exit(int code) = 0;

  // Runs `step` on the UI thread; false when the shell no longer runs (the step is dropped).
  virtual bool post(std::function<void()> step) = 0;
  virtual bool on_ui_thread() const = 0;

  // Windows, by label.
  virtual std::vector<std::string> window_labels() const = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual Result<void> create_window(const WindowConfig& config) = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> hide(std::string_view label) = 0;
  virtual Result<void> minimize(std::string_view label) = 0;
  virtual Result<void> unminimize(std::string_view label) = 0;
  virtual Result<void> maximize(std::string_view label) = 0;
  virtual Result<void> unmaximize(std::string_view label) = 0;
  virtual Result<void> set_focus(std::string_view label) = 0;
  virtual Result<void> close(std::string_view label) = 0;  // raises CloseRequested
  virtual Result<void> destroy(std::string_view label) = 0;  // no CloseRequested
  virtual Result<void> start_dragging(std::string_view label) = 0;
  virtual Result<void> set_always_on_top(std::string_view label, bool on) = 0;
  virtual Result<void> set_ignore_cursor(std::string_view label, bool ignore) = 0;
  // Keeps the window out of screen capture (display affinity).
  virtual Result<void> set_content_protected(std::string_view label, bool on) = 0;
  virtual Result<bool> is_visible(std::string_view label) const = 0;
  virtual Result<bool> is_minimized(std::string_view label) const = 0;
  virtual Result<bool> is_maximized(std::string_view label) const = 0;
  virtual Result<WindowPlacement> placement(std::string_view label) const = 0;
  virtual Result<void> set_placement(std::string_view label, const WindowPlacement& placement) = 0;
  virtual Result<WindowRect> outer_rect(std::string_view label) const = 0;
  virtual Result<void> set_title(std::string_view label, std::string_view title) = 0;
  // Opens the window's system menu at the pointer (as a right click on the caption).
  virtual Result<void> show_window_menu(std::string_view label) = 0;
  // Switches off the engine's status bar and its own keyboard shortcuts in that window;
  // the error names what the engine could not switch off.
  virtual Result<void> disable_browser_shortcuts(std::string_view label) = 0;

  // Named events to one window, or to every window.
  virtual Result<void> emit_to(std::string_view label, std::string_view event, const OrderedJson& payload) = 0;
  virtual Result<void> emit_all(std::string_view event, const OrderedJson& payload) = 0;

  // The tray icon (at most one); fails when the system has no tray.
  virtual Result<void> create_tray(TrayConfig config) = 0;
  // Whether a tray host shows the tray icon to the user now. Without one the icon is a
  // model only, and a window hidden "to the tray" could not be found again.
  virtual bool has_tray_host() const = 0;
};

}  // namespace pexolan::webview
