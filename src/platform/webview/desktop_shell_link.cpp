/*
 * Wraps a shell so that each window it manages has a counterpart window in the machine, keyed by
 * label in windows_. Calls arriving on the link go to the inner shell first, and after a success
 * the result is copied into the machine window. Calls arriving on the machine window go through
 * Backing to the same inner shell, so the shell's answer decides in both directions. Shell events
 * also pass through here before the application's handler sees them. The mutex guards only the
 * link's own maps, handler and thread id; it is released before the shell, the machine or a
 * handler is called, because those calls can come back into the link.
 */
#include "platform/webview/desktop_shell_link.h"

#include "platform/win/desktop/thread_messages.h"
#include "platform/win/desktop/window.h"

#include <fmt/format.h>

#include <charconv>

namespace pexolan::win {

namespace {

Rect to_rect(const webview::WindowRect& r) { return Rect::from_size(r.x, r.y, r.width, r.height); }
webview::WindowRect to_window_rect(const Rect& r) { return webview::WindowRect{r.left, r.top, r.width(), r.height()}; }

// Yields only Minimized, Maximized or Normal. Fullscreen and Hidden have no ShowState, so mirror
// folds them before they get here, and a state read from the machine and written back does not
// restore them.
webview::WindowState to_window_state(ShowState state) {
  switch (state) {
    case ShowState::Minimized: return webview::WindowState::Minimized;
    case ShowState::Maximized: return webview::WindowState::Maximized;
    case ShowState::Normal: break;
  }
  return webview::WindowState::Normal;
}

// "#rrggbb" as an opaque colour; white otherwise.
Rgba parse_background(const std::optional<std::string>& text) {
  // For example "#1e90ff" parses to 0x1e90ff: shifting by 16 gives 0x1e (30), shifting by 8 and
  // cutting to a byte gives 0x90 (144), and the low byte is 0xff (255).
  Rgba white{255, 255, 255, 255};
  if (!text || text->size() != 7 || (*text)[0] != '#') return white;
  unsigned value = 0;
  const char* begin = text->data() + 1;
  auto [end, ec] = std::from_chars(begin, text->data() + text->size(), value, 16);
  // from_chars stops at the first character that is not a hex digit and still reports success, so
  // the end pointer must be checked too: "#12345g" would otherwise pass as 0x12345.
  if (ec != std::errc() || end != text->data() + text->size()) return white;
  return Rgba{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
              static_cast<std::uint8_t>(value), 255};
}

}  // namespace

// A cross-cast between two unrelated bases: it succeeds only when the object behind the Shell
// reference also derives from NativeWindows, as DesktopShellLink does.
NativeWindows* native_windows_of(webview::Shell& shell) { return dynamic_cast<NativeWindows*>(&shell); }

// Carries out, through the shell, what the machine's calls ask of a shell window.
class DesktopShellLink::Backing final : public WindowBacking {
 public:
  // Holds the label rather than a handle and looks the window up on each call. The link is held by
  // reference, so it must outlive every call made through this object.
  Backing(DesktopShellLink& link, std::string label) : link_(link), label_(std::move(label)) {}

  WinResult<void> apply_placement(ShowState state, const Rect& normal, bool restore_to_maximized) override {
    // restore_to_maximized is passed on only with Minimized; for any other state the flag is sent
    // as false.
    webview::WindowPlacement placement{to_window_rect(normal), to_window_state(state),
                                       state == ShowState::Minimized && restore_to_maximized};
    return outcome(link_.inner_.set_placement(label_, placement));
  }

  WinResult<void> apply_visible(bool visible) override {
    return outcome(visible ? link_.inner_.show(label_) : link_.inner_.hide(label_));
  }

  WinResult<void> apply_bounds(const Rect& rect) override {
    // Starts from the shell's current placement so that only the normal rectangle changes: a
    // maximized window stays maximized and gets a new rectangle to restore to.
    auto now = link_.inner_.placement(label_);
    if (!now) return outcome(Result<void>(now.error()));
    webview::WindowPlacement placement = *now;
    placement.normal = to_window_rect(rect);
    // Hidden is replaced by Normal before the placement is sent back to the shell.
    if (placement.state == webview::WindowState::Hidden) placement.state = webview::WindowState::Normal;
    return outcome(link_.inner_.set_placement(label_, placement));
  }

  WinResult<void> apply_display_affinity(std::uint32_t affinity) override {
    // The shell knows only protected or not, so every affinity other than kWdaNone turns
    // protection on. The exact value is then stored in the machine window, since mirror does not
    // copy the affinity.
    auto done = link_.inner_.set_content_protected(label_, affinity != kWdaNone);
    if (done) {
      if (auto hwnd = link_.lookup(label_)) {
        link_.machine_.update_window(*hwnd, [affinity](WindowSettings& settings) { settings.display_affinity = affinity; });
      }
    }
    return outcome(std::move(done));
  }

 private:
  // The shell's failure as a system error: the handle is invalid when the window is gone.
  WinResult<void> outcome(Result<void> done) {
    // Runs after failures as well, so the machine window shows what the shell reports even if a
    // call was refused. The shell's error text is dropped here; only one of two system codes is
    // returned.
    link_.mirror(label_);
    if (done) return win_ok();
    return win_error(link_.inner_.has_window(label_) ? kErrorGenFailure : kErrorInvalidWindowHandle);
  }

  DesktopShellLink& link_;
  std::string label_;
};

DesktopShellLink::DesktopShellLink(webview::Shell& inner, Machine& machine) : inner_(inner), machine_(machine) {
  // The link occupies the inner shell's event handler itself and passes events on to app_handler_.
  // The handler captures this, so the shell must raise no window events once the link is gone.
  inner_.set_window_event_handler(
      [this](const std::string& label, webview::WindowEvent& event) { on_window_event(label, event); });
}

DesktopShellLink::~DesktopShellLink() {
  std::map<std::string, Hwnd, std::less<>> windows;
  {
    std::lock_guard lock(mutex_);
    // The map is emptied under the lock and the windows are removed after it, so a lookup made
    // during the removal finds nothing and does not block on the mutex.
    windows.swap(windows_);
  }
  for (const auto& [label, hwnd] : windows) machine_.remove_window(hwnd);
}

std::optional<Hwnd> DesktopShellLink::lookup(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

Result<Hwnd> DesktopShellLink::native_handle(std::string_view label) const {
  if (auto hwnd = lookup(label)) return *hwnd;
  return fail(fmt::format("window `{}` not found", label));
}

Result<double> DesktopShellLink::scale_factor(std::string_view label) const {
  auto hwnd = native_handle(label);
  if (!hwnd) return hwnd.error();
  auto dpi = get_dpi_for_window(machine_, *hwnd);
  if (!dpi) return dpi.error().error();
  // A DPI of 96 gives 1.0 and 144 gives 1.5.
  return static_cast<double>(*dpi) / 96.0;
}

// Does nothing when the label already has a machine window, so a caller replacing a window must
// forget the old one first. Without a config the title, flags and fill keep the WindowSettings
// defaults.
void DesktopShellLink::adopt(const std::string& label, const std::optional<webview::WindowConfig>& config) {
  if (lookup(label)) return;
  WindowSettings settings;
  settings.process_id = machine_.process_id();
  if (config) {
    settings.title = config->title;
    settings.topmost = config->always_on_top;
    settings.mouse_transparent = config->ignore_cursor;
    settings.tool_window = config->skip_taskbar;
    settings.fill = parse_background(config->background_color);
  }
  const Hwnd hwnd = machine_.add_window(settings);
  std::uint32_t ui_thread = 0;
  {
    std::lock_guard lock(mutex_);
    windows_.emplace(label, hwnd);
    // Still 0 until the setup step in run has recorded the UI thread; that step assigns the real
    // id to windows already in the map.
    ui_thread = ui_thread_;
  }
  machine_.set_window_thread(hwnd, ui_thread);
  machine_.set_window_backing(hwnd, std::make_shared<Backing>(*this, label));
  // Has to follow the emplace above, because mirror finds the handle through windows_.
  mirror(label);
}

void DesktopShellLink::mirror(std::string_view label) {
  auto hwnd = lookup(label);
  if (!hwnd) return;
  // The shell is asked before update_window, so the update itself only copies values. If the
  // placement cannot be read, the machine window is left as it was, visibility included.
  auto placement = inner_.placement(label);
  auto visible = inner_.is_visible(label);
  if (!placement) return;
  // Captures locals by reference, which relies on update_window running the function before it
  // returns.
  machine_.update_window(*hwnd, [&](WindowSettings& settings) {
    settings.normal = to_rect(placement->normal);
    settings.restore_to_maximized = placement->restore_to_maximized;
    switch (placement->state) {
      case webview::WindowState::Minimized: settings.state = ShowState::Minimized; break;
      case webview::WindowState::Maximized:
      case webview::WindowState::Fullscreen: settings.state = ShowState::Maximized; break;
      case webview::WindowState::Normal:
      case webview::WindowState::Hidden: settings.state = ShowState::Normal; break;
    }
    if (visible) settings.visible = *visible;
    // Comes after the line above so that Hidden wins even if is_visible reported true. If
    // is_visible failed, the previous visibility stays for the other states.
    if (placement->state == webview::WindowState::Hidden) settings.visible = false;
  });
}

// Counts one Destroyed event as owed, then drops the machine window. Example: "main" is closed, so
// its count becomes 1; a new "main" is created; the late Destroyed event brings the count back to
// 0 and leaves the new window alone.
void DesktopShellLink::forget_ended(std::string_view label, bool only_if_known) {
  std::optional<Hwnd> hwnd;
  {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    // Without only_if_known the event is counted even when no machine window is held, since the
    // shell window's end was seen and its event is still expected.
    if (found == windows_.end() && only_if_known) return;
    auto owed = destroyed_owed_.find(label);
    if (owed == destroyed_owed_.end()) owed = destroyed_owed_.emplace(std::string(label), 0).first;
    ++owed->second;
    if (found == windows_.end()) return;
    hwnd = found->second;
    windows_.erase(found);
  }
  machine_.remove_window(*hwnd);
}

void DesktopShellLink::on_destroyed(std::string_view label) {
  std::optional<Hwnd> hwnd;
  {
    std::lock_guard lock(mutex_);
    if (auto owed = destroyed_owed_.find(label); owed != destroyed_owed_.end()) {
      // The entry is erased at zero, because its mere presence makes the next Destroyed event
      // count as an old one.
      if (--owed->second == 0) destroyed_owed_.erase(owed);
      return;
    }
    auto found = windows_.find(label);
    if (found == windows_.end()) return;
    hwnd = found->second;
    windows_.erase(found);
  }
  machine_.remove_window(*hwnd);
}

// The machine side is updated before the application's handler runs, so a handler reading the
// native window sees the state after the event. Unfocused changes nothing here: the foreground
// window moves only when some window gains focus.
void DesktopShellLink::on_window_event(const std::string& label, webview::WindowEvent& event) {
  switch (event.kind) {
    case webview::WindowEventKind::Moved:
    case webview::WindowEventKind::Resized:
      mirror(label);
      break;
    case webview::WindowEventKind::Focused:
      if (auto hwnd = lookup(label)) machine_.set_foreground(*hwnd);
      break;
    case webview::WindowEventKind::Destroyed:
      on_destroyed(label);
      break;
    case webview::WindowEventKind::Unfocused:
    case webview::WindowEventKind::CloseRequested:
    case webview::WindowEventKind::Reloaded:
      break;
  }
  WindowEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Copied out so the handler runs without the lock. It may call back into the link, even to
    // replace itself, and std::mutex cannot be locked twice by one thread.
    handler = app_handler_;
  }
  // Must run before the close check below, since the handler can prevent the close through the
  // event it receives by reference.
  if (handler) handler(label, event);
  // A close request nobody prevented destroys the window.
  if (event.kind == webview::WindowEventKind::CloseRequested && !event.close_prevented()) forget_ended(label);
}

// The shell call has already happened by the time this runs, as it is evaluated for the argument.
// After a failure the machine window is not touched.
Result<void> DesktopShellLink::then_mirror(std::string_view label, Result<void> done) {
  if (done) mirror(label);
  return done;
}

void DesktopShellLink::set_command_handler(CommandHandler handler) { inner_.set_command_handler(std::move(handler)); }

void DesktopShellLink::set_window_event_handler(WindowEventHandler handler) {
  // Stored here and not forwarded: handing it to the inner shell would replace the link's own
  // handler and stop the mirroring.
  std::lock_guard lock(mutex_);
  app_handler_ = std::move(handler);
}

Result<int> DesktopShellLink::run(const webview::ShellConfig& config, std::function<void()> setup) {
  std::map<std::string, webview::WindowConfig> configs;
  // With duplicate labels the first config is kept, because emplace does not overwrite.
  for (const auto& window : config.windows) configs.emplace(window.label, window);
  return inner_.run(config, [this, configs = std::move(configs), setup = std::move(setup)] {
    // Taken inside the setup step, so it is the id of the thread on which the inner shell runs
    // that step, not necessarily the one that called run.
    const std::uint32_t ui_thread = get_current_thread_id();
    std::vector<Hwnd> known;
    {
      std::lock_guard lock(mutex_);
      ui_thread_ = ui_thread;
      for (const auto& [label, hwnd] : windows_) known.push_back(hwnd);
    }
    for (Hwnd hwnd : known) machine_.set_window_thread(hwnd, ui_thread);
    // Goes by the labels the shell reports, not by the config list; a window without a matching
    // config is adopted with default settings.
    for (const std::string& label : inner_.window_labels()) {
      auto found = configs.find(label);
      adopt(label, found == configs.end() ? std::nullopt : std::optional<webview::WindowConfig>(found->second));
    }
    // Last, so the application's setup can already get native handles for the initial windows.
    if (setup) setup();
  });
}

void DesktopShellLink::exit(int code) { inner_.exit(code); }
bool DesktopShellLink::post(std::function<void()> step) { return inner_.post(std::move(step)); }
bool DesktopShellLink::on_ui_thread() const { return inner_.on_ui_thread(); }
std::vector<std::string> DesktopShellLink::window_labels() const { return inner_.window_labels(); }
bool DesktopShellLink::has_window(std::string_view label) const { return inner_.has_window(label); }

Result<void> DesktopShellLink::create_window(const webview::WindowConfig& config) {
  auto created = inner_.create_window(config);
  if (!created) return created;
  // A machine window still under this label belongs to a window that ended without
  // this link seeing it end (a close the page did not turn into a close request):
  // its Destroyed event is still on its way.
  forget_ended(config.label, true);
  // Depends on the step above: adopt would return early if the label still had its old machine
  // window.
  adopt(config.label, config);
  return created;
}

Result<void> DesktopShellLink::show(std::string_view label) { return then_mirror(label, inner_.show(label)); }
Result<void> DesktopShellLink::hide(std::string_view label) { return then_mirror(label, inner_.hide(label)); }
Result<void> DesktopShellLink::minimize(std::string_view label) { return then_mirror(label, inner_.minimize(label)); }
Result<void> DesktopShellLink::unminimize(std::string_view label) {
  return then_mirror(label, inner_.unminimize(label));
}
Result<void> DesktopShellLink::maximize(std::string_view label) { return then_mirror(label, inner_.maximize(label)); }
Result<void> DesktopShellLink::unmaximize(std::string_view label) {
  return then_mirror(label, inner_.unmaximize(label));
}

Result<void> DesktopShellLink::set_focus(std::string_view label) {
  auto done = inner_.set_focus(label);
  if (done) {
    if (auto hwnd = lookup(label)) machine_.set_foreground(*hwnd);
  }
  return done;
}

// No bookkeeping here: the machine window stays until a close request goes unprevented or a
// Destroyed event arrives, so a prevented close keeps it.
Result<void> DesktopShellLink::close(std::string_view label) { return inner_.close(label); }

Result<void> DesktopShellLink::destroy(std::string_view label) {
  // Owed before the shell is asked: its Destroyed event may come before this returns.
  {
    std::lock_guard lock(mutex_);
    ++destroyed_owed_[std::string(label)];
  }
  auto done = inner_.destroy(label);
  std::optional<Hwnd> hwnd;
  {
    std::lock_guard lock(mutex_);
    // A refused destroy brings no event, so the count added above is taken back; left in place, it
    // would swallow the window's real Destroyed event later.
    if (!done) {
      if (auto owed = destroyed_owed_.find(label); owed != destroyed_owed_.end() && --owed->second == 0) {
        destroyed_owed_.erase(owed);
      }
      return done;
    }
    // A Destroyed event that came during the call only used up the owed count, so removing the
    // machine window is left to this step.
    if (auto found = windows_.find(label); found != windows_.end()) {
      hwnd = found->second;
      windows_.erase(found);
    }
  }
  if (hwnd) machine_.remove_window(*hwnd);
  return done;
}

Result<void> DesktopShellLink::start_dragging(std::string_view label) { return inner_.start_dragging(label); }

Result<void> DesktopShellLink::set_always_on_top(std::string_view label, bool on) {
  auto done = inner_.set_always_on_top(label, on);
  if (done) {
    // mirror does not cover topmost, so it is written directly, and only once the shell has
    // accepted the change. Mouse transparency and the title are handled the same way below.
    if (auto hwnd = lookup(label)) machine_.update_window(*hwnd, [on](WindowSettings& settings) { settings.topmost = on; });
  }
  return done;
}

Result<void> DesktopShellLink::set_ignore_cursor(std::string_view label, bool ignore) {
  auto done = inner_.set_ignore_cursor(label, ignore);
  if (done) {
    if (auto hwnd = lookup(label)) {
      machine_.update_window(*hwnd, [ignore](WindowSettings& settings) { settings.mouse_transparent = ignore; });
    }
  }
  return done;
}

Result<void> DesktopShellLink::set_content_protected(std::string_view label, bool on) {
  // A real desktop's picture holds every mapped window: an exclusion it cannot keep is
  // refused here as the machine refuses it, and the machine window keeps showing in
  // the capture, so nothing later reads back an exclusion that never happened.
  if (on && machine_.has_desktop_backing()) return win_error(kErrorNotSupported).error();
  // Turning protection off always reaches the shell. This calls the inner shell directly and
  // records kWdaExcludeFromCapture for on, whereas a call made on the machine window keeps the
  // affinity value it was given.
  auto done = inner_.set_content_protected(label, on);
  if (done) {
    if (auto hwnd = lookup(label)) {
      machine_.update_window(*hwnd, [on](WindowSettings& settings) { settings.display_affinity = on ? kWdaExcludeFromCapture : kWdaNone; });
    }
  }
  return done;
}

// State queries are answered by the shell and not from the machine's copy, which can lag until the
// next mirror.
Result<bool> DesktopShellLink::is_visible(std::string_view label) const { return inner_.is_visible(label); }
Result<bool> DesktopShellLink::is_minimized(std::string_view label) const { return inner_.is_minimized(label); }
Result<bool> DesktopShellLink::is_maximized(std::string_view label) const { return inner_.is_maximized(label); }

Result<webview::WindowPlacement> DesktopShellLink::placement(std::string_view label) const {
  return inner_.placement(label);
}

Result<void> DesktopShellLink::set_placement(std::string_view label, const webview::WindowPlacement& placement) {
  return then_mirror(label, inner_.set_placement(label, placement));
}

Result<webview::WindowRect> DesktopShellLink::outer_rect(std::string_view label) const {
  return inner_.outer_rect(label);
}

Result<void> DesktopShellLink::set_title(std::string_view label, std::string_view title) {
  auto done = inner_.set_title(label, title);
  if (done) {
    if (auto hwnd = lookup(label)) {
      machine_.update_window(*hwnd, [title](WindowSettings& settings) { settings.title = std::string(title); });
    }
  }
  return done;
}

Result<void> DesktopShellLink::show_window_menu(std::string_view label) { return inner_.show_window_menu(label); }

Result<void> DesktopShellLink::disable_browser_shortcuts(std::string_view label) {
  return inner_.disable_browser_shortcuts(label);
}

// Page events, like the menu, shortcut and tray calls, are passed straight on with no update of
// the machine window.
Result<void> DesktopShellLink::emit_to(std::string_view label, std::string_view event, const OrderedJson& payload) {
  return inner_.emit_to(label, event, payload);
}

Result<void> DesktopShellLink::emit_all(std::string_view event, const OrderedJson& payload) {
  return inner_.emit_all(event, payload);
}

Result<void> DesktopShellLink::create_tray(webview::TrayConfig config) { return inner_.create_tray(std::move(config)); }


}  // namespace pexolan::win
