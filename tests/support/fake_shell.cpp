/*
 * Keeps a desktop shell in memory: windows, emitted events, page calls, channel messages and a
 * tray, with no display behind them. Window methods change the stored windows under mutex_ and log
 * what was asked, and tests read copies of that state. Close requests, raised events, tray clicks
 * and page calls are posted to loop_, so their handlers run on the thread inside run(). Handlers,
 * the observer and the setup step are called with mutex_ released, since they may call back into
 * the shell. The thread in run() has to be joined before the object goes away.
 */
#include "fake_shell.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/webview/shell_plugins.h"

namespace pexolan::webview {

namespace {

std::string state_name(WindowState state) {
  switch (state) {
    case WindowState::Normal: return "normal";
    case WindowState::Minimized: return "minimized";
    case WindowState::Maximized: return "maximized";
    case WindowState::Fullscreen: return "fullscreen";
    case WindowState::Hidden: return "hidden";
  }
  // Reached just for a value outside the enumeration; the switch has no default.
  return "normal";
}

Json rect_json(const WindowRect& r) { return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}}; }

Json config_json(const WindowConfig& c) {
  Json j = {{"label", c.label},
            {"url", c.url},
            {"title", c.title},
            {"width", c.width},
            {"height", c.height},
            {"visible", c.visible},
            {"decorations", c.decorations},
            {"always_on_top", c.always_on_top},
            {"skip_taskbar", c.skip_taskbar},
            {"ignore_cursor", c.ignore_cursor},
            {"maximized", c.maximized},
            {"fullscreen", c.fullscreen},
            {"focus", c.focus}};
  // Unset optional fields are left out rather than written as null or 0, so a record tells "no
  // position given" from a position of 0.
  if (c.x) j["x"] = *c.x;
  if (c.y) j["y"] = *c.y;
  if (c.background_color) j["background_color"] = *c.background_color;
  return j;
}

// Rounds to the nearest integer with halves away from zero: 640.5 gives 641 and -0.5 gives -1,
// where a plain cast would cut both towards zero.
int to_int(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

// Messages sent into page-side channels, shared with the channel objects handed out
// (they may outlive a call).
struct FakeChannelLog {
  // Guards `messages` apart from the shell's own mutex, because a channel holds this log and not
  // the shell.
  std::mutex mutex;
  std::map<std::uint64_t, std::vector<ChannelMessage>> messages;
};

namespace {

class FakeChannel final : public Channel {
 public:
  FakeChannel(std::shared_ptr<FakeChannelLog> log, std::uint64_t id) : log_(std::move(log)), id_(id) {}
  Result<void> send(const Json& message) override { return push(message); }
  Result<void> send_bytes(std::vector<std::uint8_t> bytes) override { return push(std::move(bytes)); }
  std::uint64_t id() const override { return id_; }

 private:
  Result<void> push(ChannelMessage message) {
    std::lock_guard lock(log_->mutex);
    // Indexing creates the list on the first message, so a channel id needs no registration
    // beforehand.
    log_->messages[id_].push_back(std::move(message));
    return ok();
  }
  std::shared_ptr<FakeChannelLog> log_;
  std::uint64_t id_;
};

}  // namespace

FakeShell::FakeShell(win::ProcessLauncher* opener) : opener_(opener), channels_(std::make_shared<FakeChannelLog>()) {}

// Asks the loop to end but does not wait for it. The thread inside run() still uses the members,
// so its owner calls exit() and joins it before this destructor runs.
FakeShell::~FakeShell() { loop_.exit(0); }

void FakeShell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mutex_);
  // serve() copies the handler for each invocation, so a replacement takes effect for those served
  // afterwards, and a call in progress keeps the handler it started with.
  command_handler_ = std::move(handler);
}

void FakeShell::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  window_event_handler_ = std::move(handler);
}

Result<int> FakeShell::run(const ShellConfig& config, std::function<void()> setup) {
  {
    std::lock_guard lock(mutex_);
    // A shell runs once: after the end phase_ is Ended and does not go back, so a second run()
    // fails here.
    if (phase_ != Phase::NotStarted) return fail("the shell has run already");
    plugin_permissions_ = config.plugin_permissions;
  }
  // Moves to Ended and wakes wait_until_running(). The failed-window path needs it too, or a
  // waiter would sit out its whole timeout.
  auto end = [&] {
    std::lock_guard lock(mutex_);
    phase_ = Phase::Ended;
    state_changed_.notify_all();
  };
  for (const WindowConfig& window : config.windows) {
    // The configured windows are made on the calling thread before the loop starts, so the setup
    // step finds them all. The first one that fails ends the run with its error.
    if (auto created = create_window(window); !created) {
      end();
      return created.error();
    }
  }
  // The setup step runs first on the UI thread; the shell counts as running after it.
  loop_.post([this, setup = std::move(setup)] {
    // Called before the lock is taken, so the setup step can use shell methods that lock mutex_
    // themselves.
    if (setup) setup();
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::NotStarted) phase_ = Phase::Running;
    state_changed_.notify_all();
  });
  int code = loop_.run();
  end();
  return code;
}

void FakeShell::exit(int code) { loop_.exit(code); }

bool FakeShell::post(std::function<void()> step) { return loop_.post(std::move(step)); }

bool FakeShell::on_ui_thread() const { return loop_.on_ui_thread(); }

bool FakeShell::wait_until_running(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  state_changed_.wait_for(lock, timeout, [&] { return phase_ != Phase::NotStarted; });
  // Wakes on any change from NotStarted, so the phase is checked again: a shell that has already
  // ended gives false, just like a timeout.
  return phase_ == Phase::Running;
}

bool FakeShell::drain(std::chrono::milliseconds timeout) {
  // The step shares the promise, so it still has something to set if it runs after this call has
  // timed out and returned.
  auto done = std::make_shared<std::promise<void>>();
  auto ready = done->get_future();
  if (!loop_.post([done] { done->set_value(); })) return false;
  // True means that the marker step has run. Called on the UI thread this times out, since the
  // marker cannot run while that thread waits here.
  return ready.wait_for(timeout) == std::future_status::ready;
}

// ---- records and failures ---------------------------------------------------------

Result<void> FakeShell::check_failure(std::string_view op) const {
  // The caller must hold mutex_. A planted failure is used up by the first matching call: after
  // fail_next("show", "no"), one show() fails with "no" and the next goes through.
  auto found = failures_.find(op);
  if (found == failures_.end()) return ok();
  // The text is taken out before the erase, which destroys the stored string.
  std::string text = std::move(found->second);
  failures_.erase(found);
  return fail(std::move(text));
}

void FakeShell::record(std::string_view label, std::string op, Json args) {
  // Takes no lock itself; callers hold mutex_, so the order of the log is the order in which the
  // calls got the lock.
  ops_.push_back(WindowOp{std::string(label), std::move(op), std::move(args)});
}

void FakeShell::fail_next(std::string op, std::string text) {
  std::lock_guard lock(mutex_);
  // Keeps one pending failure per operation, so planting a second before the first is used
  // replaces its text. `op` must equal the name that the method passes to check_failure(), such as
  // "set_title".
  failures_[std::move(op)] = std::move(text);
}

std::vector<WindowOp> FakeShell::window_ops() const {
  std::lock_guard lock(mutex_);
  return ops_;
}

std::vector<EmittedEvent> FakeShell::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

void FakeShell::clear_records() {
  std::lock_guard lock(mutex_);
  // Clears just the two logs. Planted failures, windows, subscriptions and channel messages stay.
  ops_.clear();
  emitted_.clear();
}

std::optional<FakeWindow> FakeShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  // Returns a copy, so it does not follow later changes; ask again after each step that should
  // change the window.
  return found->second;
}

void FakeShell::set_screen_size(int width, int height) {
  std::lock_guard lock(mutex_);
  // Used by later centring and by outer_rect(). Windows centred earlier keep the position worked
  // out from the old size.
  screen_width_ = width;
  screen_height_ = height;
}

// ---- windows -------------------------------------------------------------------------

template <class F>
Result<void> FakeShell::change_window(std::string_view op, std::string_view label, Json args, F change) {
  std::lock_guard lock(mutex_);
  // Recorded before the failure and label checks, so window_ops() also holds calls that were
  // refused. A planted failure wins over an unknown label and leaves the window unchanged.
  record(label, std::string(op), std::move(args));
  if (auto failed = check_failure(op); !failed) return failed;
  auto found = windows_.find(label);
  if (found == windows_.end()) return fail(window_not_found_text(label));
  // Runs with mutex_ held, so `change` may touch the window it is given but must not call shell
  // methods that lock again.
  change(found->second);
  return ok();
}

template <class T, class F>
Result<T> FakeShell::query_window(std::string_view op, std::string_view label, F read) const {
  std::lock_guard lock(mutex_);
  // Queries can be made to fail like changes, but they are not recorded, so reading state adds
  // nothing to window_ops().
  if (auto failed = check_failure(op); !failed) return failed.error();
  auto found = windows_.find(label);
  if (found == windows_.end()) return fail(window_not_found_text(label));
  return read(found->second);
}

std::vector<std::string> FakeShell::window_labels() const {
  std::lock_guard lock(mutex_);
  // Labels come in creation order, which order_ keeps beside the lookup by label in windows_.
  // Adding or removing a window has to update both under one lock.
  return order_;
}

bool FakeShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

Result<void> FakeShell::create_window(const WindowConfig& config) {
  std::lock_guard lock(mutex_);
  record(config.label, "create_window", config_json(config));
  if (auto failed = check_failure("create_window"); !failed) return failed;
  if (config.label.empty()) return fail("a window needs a label");
  if (windows_.find(config.label) != windows_.end()) {
    return fail(fmt::format("a window with the label `{}` already exists", config.label));
  }
  FakeWindow w;
  w.config = config;
  w.title = config.title;
  w.visible = config.visible;
  // Fullscreen wins when a configuration asks for both fullscreen and maximized.
  w.state =
      config.fullscreen ? WindowState::Fullscreen : (config.maximized ? WindowState::Maximized : WindowState::Normal);
  w.always_on_top = config.always_on_top;
  w.ignore_cursor = config.ignore_cursor;
  w.normal = WindowRect{to_int(config.x.value_or(0)), to_int(config.y.value_or(0)), to_int(config.width),
                        to_int(config.height)};
  // Centring replaces any x and y given. On a screen 1000 wide, a window 640 wide gets x = (1000 -
  // 640) / 2 = 180; a window larger than the screen gets a negative position.
  if (config.center) {
    w.normal.x = (screen_width_ - w.normal.width) / 2;
    w.normal.y = (screen_height_ - w.normal.height) / 2;
  }
  if (config.visible && config.focus) {
    // Focus moves rather than adds up, so the other windows lose it first. A window created hidden
    // leaves the focus where it was.
    for (auto& [label, other] : windows_) other.focused = false;
    w.focused = true;
  }
  // The number changes even when a label is used again, so close() can tell a new window from the
  // one it was asked to close.
  w.identity = next_window_identity_++;
  windows_.emplace(config.label, std::move(w));
  order_.push_back(config.label);
  return ok();
}

Result<void> FakeShell::show(std::string_view label) {
  return change_window("show", label, Json::object(), [](FakeWindow& w) { w.visible = true; });
}

Result<void> FakeShell::hide(std::string_view label) {
  return change_window("hide", label, Json::object(), [](FakeWindow& w) {
    w.visible = false;
    w.focused = false;
  });
}

Result<void> FakeShell::minimize(std::string_view label) {
  return change_window("minimize", label, Json::object(), [](FakeWindow& w) {
    // A second minimize must change nothing: the state is already Minimized, so the next line
    // would set restore_to_maximized to false and forget that the window had been maximized.
    if (w.state == WindowState::Minimized) return;
    w.restore_to_maximized = w.state == WindowState::Maximized;
    w.state = WindowState::Minimized;
    w.focused = false;
  });
}

Result<void> FakeShell::unminimize(std::string_view label) {
  return change_window("unminimize", label, Json::object(), [](FakeWindow& w) {
    if (w.state != WindowState::Minimized) return;
    // Only maximized is remembered, so a window minimized from fullscreen comes back as normal.
    w.state = w.restore_to_maximized ? WindowState::Maximized : WindowState::Normal;
    w.restore_to_maximized = false;
  });
}

Result<void> FakeShell::maximize(std::string_view label) {
  return change_window("maximize", label, Json::object(), [](FakeWindow& w) {
    w.state = WindowState::Maximized;
    w.restore_to_maximized = false;
  });
}

Result<void> FakeShell::unmaximize(std::string_view label) {
  return change_window("unmaximize", label, Json::object(), [](FakeWindow& w) {
    if (w.state == WindowState::Maximized) w.state = WindowState::Normal;
    // A minimized window stays minimized; what changes is where unminimize() takes it, which is
    // now normal.
    if (w.state == WindowState::Minimized) w.restore_to_maximized = false;
  });
}

Result<void> FakeShell::set_focus(std::string_view label) {
  std::lock_guard lock(mutex_);
  record(label, "set_focus", Json::object());
  if (auto failed = check_failure("set_focus"); !failed) return failed;
  auto found = windows_.find(label);
  if (found == windows_.end()) return fail(window_not_found_text(label));
  // Focus touches every window, while change_window() hands over just one, so the steps are
  // written out here. The label is looked up first, so an unknown one leaves the focus as it was.
  for (auto& [other_label, other] : windows_) other.focused = false;
  found->second.focused = true;
  return ok();
}

// Returns once the request has been handed to the loop, so success does not mean that the window
// is gone. The handler can still cancel the close; wait with drain() before checking that case.
Result<void> FakeShell::close(std::string_view label) {
  std::uint64_t identity = 0;
  {
    std::lock_guard lock(mutex_);
    record(label, "close", Json::object());
    if (auto failed = check_failure("close"); !failed) return failed;
    auto found = windows_.find(label);
    if (found == windows_.end()) return fail(window_not_found_text(label));
    // Taken under the same lock as the lookup. Once the lock is released, the label may pass to
    // another window before the request is handled.
    identity = found->second.identity;
  }
  // The close request reaches the handler later on the UI thread, as a desktop's would,
  // and closes the window it was made for, never a newer one under the same label.
  WindowEvent event;
  event.kind = WindowEventKind::CloseRequested;
  (void)raise_window_event_for(std::string(label), event, identity);
  return ok();
}

Result<void> FakeShell::destroy(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    record(label, "destroy", Json::object());
    if (auto failed = check_failure("destroy"); !failed) return failed;
    if (windows_.find(label) == windows_.end()) return fail(window_not_found_text(label));
  }
  // Called after the lock above has ended, since remove_window() takes it again. The window goes
  // at once on the calling thread, with no close request that a handler could cancel; the
  // Destroyed event follows through the loop.
  remove_window(std::string(label), true);
  return ok();
}

void FakeShell::remove_window(const std::string& label, bool announce) {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    // Whoever erases the window first does the rest. A second removal stops here, so it neither
    // announces Destroyed again nor posts another exit.
    if (windows_.erase(label) == 0) return;
    order_.erase(std::remove(order_.begin(), order_.end(), label), order_.end());
    // Subscriptions go with their window, so a new window under the same label starts without the
    // old one's listeners.
    subscriptions_.erase(std::remove_if(subscriptions_.begin(), subscriptions_.end(),
                                        [&](const FakeSubscription& s) { return s.label == label; }),
                         subscriptions_.end());
    // Read under the same lock as the erase, so it tells whether this removal left the shell
    // without windows.
    last = windows_.empty();
  }
  if (announce) {
    loop_.post([this, label] {
      WindowEvent destroyed;
      destroyed.kind = WindowEventKind::Destroyed;
      deliver_window_event(label, destroyed);
    });
  }
  // No window left: the application ends, after the Destroyed event was delivered.
  if (last) loop_.post([this] { loop_.exit(0); });
}

Result<void> FakeShell::start_dragging(std::string_view label) {
  // No stored state changes, but the call is still recorded, can be made to fail and needs an
  // existing window.
  return change_window("start_dragging", label, Json::object(), [](FakeWindow&) {});
}

Result<void> FakeShell::set_always_on_top(std::string_view label, bool on) {
  return change_window("set_always_on_top", label, Json{{"on", on}}, [on](FakeWindow& w) { w.always_on_top = on; });
}

Result<void> FakeShell::set_ignore_cursor(std::string_view label, bool ignore) {
  return change_window("set_ignore_cursor", label, Json{{"ignore", ignore}},
                       [ignore](FakeWindow& w) { w.ignore_cursor = ignore; });
}

Result<void> FakeShell::set_content_protected(std::string_view label, bool on) {
  return change_window("set_content_protected", label, Json{{"on", on}},
                       [on](FakeWindow& w) { w.content_protected = on; });
}

Result<bool> FakeShell::is_visible(std::string_view label) const {
  return query_window<bool>("is_visible", label, [](const FakeWindow& w) { return w.visible; });
}

Result<bool> FakeShell::is_minimized(std::string_view label) const {
  return query_window<bool>("is_minimized", label,
                            [](const FakeWindow& w) { return w.state == WindowState::Minimized; });
}

Result<bool> FakeShell::is_maximized(std::string_view label) const {
  return query_window<bool>("is_maximized", label,
                            [](const FakeWindow& w) { return w.state == WindowState::Maximized; });
}

Result<WindowPlacement> FakeShell::placement(std::string_view label) const {
  return query_window<WindowPlacement>("placement", label, [](const FakeWindow& w) {
    // Gives the normal rectangle even while the window is maximized or minimized, and reports the
    // restore flag just for a minimized window.
    return WindowPlacement{w.normal, w.state, w.state == WindowState::Minimized && w.restore_to_maximized};
  });
}

Result<void> FakeShell::set_placement(std::string_view label, const WindowPlacement& placement) {
  Json args = {{"normal", rect_json(placement.normal)},
               {"state", state_name(placement.state)},
               {"restore_to_maximized", placement.restore_to_maximized}};
  return change_window("set_placement", label, std::move(args), [&placement](FakeWindow& w) {
    w.normal = placement.normal;
    // Hidden is stored as not visible plus Normal, so placement() afterwards reports Normal and
    // is_visible() reports false. The other states leave visibility alone, so a hidden window
    // needs show() as well.
    if (placement.state == WindowState::Hidden) {
      w.visible = false;
      w.state = WindowState::Normal;
      return;
    }
    w.state = placement.state;
    // The flag has meaning just while minimized, so it is dropped for other states even when the
    // caller sets it.
    w.restore_to_maximized = placement.state == WindowState::Minimized && placement.restore_to_maximized;
  });
}

Result<WindowRect> FakeShell::outer_rect(std::string_view label) const {
  std::lock_guard lock(mutex_);
  if (auto failed = check_failure("outer_rect"); !failed) return failed.error();
  auto found = windows_.find(label);
  if (found == windows_.end()) return fail(window_not_found_text(label));
  const FakeWindow& w = found->second;
  // These states cover the whole screen without touching `normal`. A 640 by 480 window at 40, 30
  // reports the screen size from 0, 0 while maximized and its old rectangle after unmaximize(). A
  // minimized window reports its normal rectangle.
  if (w.state == WindowState::Maximized || w.state == WindowState::Fullscreen) {
    return WindowRect{0, 0, screen_width_, screen_height_};
  }
  return w.normal;
}

Result<void> FakeShell::set_title(std::string_view label, std::string_view title) {
  return change_window("set_title", label, Json{{"title", title}},
                       [title](FakeWindow& w) { w.title = std::string(title); });
}

Result<void> FakeShell::show_window_menu(std::string_view label) {
  return change_window("show_window_menu", label, Json::object(), [](FakeWindow&) {});
}

Result<void> FakeShell::disable_browser_shortcuts(std::string_view label) {
  return change_window("disable_browser_shortcuts", label, Json::object(),
                       [](FakeWindow& w) { w.browser_shortcuts_disabled = true; });
}

// ---- events ------------------------------------------------------------------------------

Result<void> FakeShell::emit_to(std::string_view label, std::string_view event, const OrderedJson& payload) {
  return record_event(EmittedEvent{std::string(label), std::string(event), payload}, "emit_to");
}

Result<void> FakeShell::emit_all(std::string_view event, const OrderedJson& payload) {
  return record_event(EmittedEvent{std::nullopt, std::string(event), payload}, "emit_all");
}

Result<void> FakeShell::record_event(EmittedEvent event, std::string_view op) {
  std::shared_ptr<const EventObserver> observer;
  {
    std::lock_guard lock(mutex_);
    // A planted failure stops the event before it is logged, so neither emitted() nor the observer
    // sees it.
    if (auto failed = check_failure(op); !failed) return failed;
    emitted_.push_back(event);
    // The shared pointer copied here keeps the observer alive through the call below, even if
    // set_event_observer() replaces it meanwhile.
    observer = event_observer_;
  }
  // Outside the lock: the observer may call back into the shell.
  if (observer && *observer) (*observer)(event);
  return ok();
}

void FakeShell::set_event_observer(EventObserver observer) {
  std::lock_guard lock(mutex_);
  event_observer_ = std::make_shared<const EventObserver>(std::move(observer));
}

void FakeShell::deliver_window_event(const std::string& label, WindowEvent& event) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called after it, so the handler can use the shell or be replaced
    // while it runs. It gets the event by reference, and that is how a cancelled close comes back
    // to the caller.
    handler = window_event_handler_;
  }
  if (handler) handler(label, event);
}

std::future<Result<bool>> FakeShell::raise_window_event(std::string label, WindowEvent event) {
  // With no identity, the event goes to whichever window has the label when the step runs. The
  // future tells whether the handler prevented closing; waiting for it on the UI thread would
  // block the step that has to set it.
  return raise_window_event_for(std::move(label), event, std::nullopt);
}

std::future<Result<bool>> FakeShell::raise_window_event_for(std::string label, WindowEvent event,
                                                            std::optional<std::uint64_t> identity) {
  auto done = std::make_shared<std::promise<Result<bool>>>();
  auto future = done->get_future();
  bool posted = loop_.post([this, label, event, done, identity]() mutable {
    {
      std::lock_guard lock(mutex_);
      auto found = windows_.find(label);
      // Checked when the step runs, not when it was posted. If window 3 was closed and "main" is
      // now window 4, a request made for 3 fails instead of closing 4.
      if (found == windows_.end() || (identity && found->second.identity != *identity)) {
        done->set_value(fail(window_not_found_text(label)));
        return;
      }
      FakeWindow& w = found->second;
      switch (event.kind) {
        case WindowEventKind::Moved:
          // Positions are taken over just in the normal state, so a move reported while maximized
          // does not overwrite the rectangle to restore. The same holds for sizes below.
          if (w.state == WindowState::Normal) {
            w.normal.x = event.x;
            w.normal.y = event.y;
          }
          break;
        case WindowEventKind::Resized:
          if (w.state == WindowState::Normal) {
            w.normal.width = event.width;
            w.normal.height = event.height;
          }
          break;
        case WindowEventKind::Focused:
          for (auto& [other_label, other] : windows_) other.focused = false;
          w.focused = true;
          break;
        case WindowEventKind::Unfocused: w.focused = false; break;
        default: break;
      }
    }
    // The window's fields were updated first and the lock is free again, so a handler that asks
    // the shell sees the state after the event.
    deliver_window_event(label, event);
    const bool prevented = event.close_prevented();
    // An accepted close removes the window and announces Destroyed in a later step.
    if (event.kind == WindowEventKind::CloseRequested && !prevented) remove_window(label, true);
    // The handler has just been given this Destroyed event, so the removal does not announce it a
    // second time.
    if (event.kind == WindowEventKind::Destroyed) remove_window(label, false);
    done->set_value(prevented);
  });
  if (!posted) done->set_value(fail("the shell is not running"));
  return future;
}

// ---- invocations --------------------------------------------------------------------------

std::future<ReplyAnswer> FakeShell::invoke(std::string label, std::string command, Json args) {
  return dispatch(std::move(label), std::move(command), std::move(args), std::nullopt, {});
}

std::future<ReplyAnswer> FakeShell::invoke_bytes(std::string label, std::string command, std::vector<std::uint8_t> body,
                                                 std::map<std::string, std::string> headers) {
  // The arguments are null and the body is set even when it holds no bytes, so a handler can tell
  // an empty binary call from a JSON call.
  return dispatch(std::move(label), std::move(command), Json(), std::move(body), std::move(headers));
}

void FakeShell::invoke_then(std::string label, std::string command, Json args,
                            std::function<void(ReplyAnswer)> on_answer) {
  dispatch_to(std::move(label), std::move(command), std::move(args), std::nullopt, {}, std::move(on_answer));
}

void FakeShell::invoke_bytes_then(std::string label, std::string command, std::vector<std::uint8_t> body,
                                  std::map<std::string, std::string> headers,
                                  std::function<void(ReplyAnswer)> on_answer) {
  dispatch_to(std::move(label), std::move(command), Json(), std::move(body), std::move(headers), std::move(on_answer));
}

std::future<ReplyAnswer> FakeShell::dispatch(std::string label, std::string command, Json args,
                                             std::optional<std::vector<std::uint8_t>> body,
                                             std::map<std::string, std::string> headers) {
  // Shared because std::function needs a callable it can copy and a promise cannot be copied. A
  // promise takes one value, so the callback may run just once.
  auto promise = std::make_shared<std::promise<ReplyAnswer>>();
  auto future = promise->get_future();
  dispatch_to(std::move(label), std::move(command), std::move(args), std::move(body), std::move(headers),
              [promise](ReplyAnswer answer) { promise->set_value(std::move(answer)); });
  return future;
}

void FakeShell::dispatch_to(std::string label, std::string command, Json args,
                            std::optional<std::vector<std::uint8_t>> body, std::map<std::string, std::string> headers,
                            std::function<void(ReplyAnswer)> on_answer) {
  Invocation inv;
  inv.command = std::move(command);
  inv.window_label = std::move(label);
  inv.args = std::move(args);
  inv.raw_body = std::move(body);
  inv.headers = std::move(headers);
  inv.reply = std::make_shared<OnceReply>(std::move(on_answer));
  // The lookup gets its own copy of the arguments, and inv.args must still be filled at this
  // point, before the invocation is moved into the step. The opener holds the shared log rather
  // than `this`, so its channels can keep recording apart from the shell's lifetime.
  inv.channel = channel_lookup(inv.command, std::make_shared<const Json>(inv.args), inv.raw_body.has_value(),
                               [log = channels_](std::uint64_t id) -> std::shared_ptr<Channel> {
                                 return std::make_shared<FakeChannel>(log, id);
                               });
  // A step the loop refuses is dropped with its reply, which answers "channel closed".
  loop_.post([this, inv = std::move(inv)]() mutable { serve(std::move(inv)); });
}

void FakeShell::serve(Invocation inv) {
  // Plugin commands go to the built-in handling with its permission check and do not reach the
  // command handler.
  if (is_plugin_command(inv.command)) {
    PluginPermissionCheck check;
    {
      std::lock_guard lock(mutex_);
      check = plugin_permissions_;
    }
    PluginHost host;
    host.shell = this;
    host.launcher = opener_;
    host.listen = [this](const Invocation& call) -> Result<Json> {
      // value() throws on anything but an object, so other argument types are turned into nulls
      // and end in the "invalid args" answer below.
      auto event = call.args.is_object() ? call.args.value("event", Json()) : Json();
      auto handler = call.args.is_object() ? call.args.value("handler", Json()) : Json();
      auto id = json_id(handler);
      if (!event.is_string() || !id) return fail(fmt::format("invalid args for command `{}`", call.command));
      std::lock_guard lock(mutex_);
      subscriptions_.push_back(FakeSubscription{call.window_label, event.get<std::string>(), *id});
      // The handler's own id serves as the event id. A listen with handler 7 answers 7, and
      // unlisten must pass 7 back as eventId.
      return Json(*id);
    };
    host.unlisten = [this](const Invocation& call) -> Result<Json> {
      auto event = call.args.is_object() ? call.args.value("event", Json()) : Json();
      auto id = json_id(call.args.is_object() ? call.args.value("eventId", Json()) : Json());
      if (!event.is_string() || !id) return fail(fmt::format("invalid args for command `{}`", call.command));
      std::lock_guard lock(mutex_);
      const FakeSubscription gone{call.window_label, event.get<std::string>(), *id};
      // Removes entries equal to this one in window, event and id. An unknown id removes nothing
      // and still succeeds.
      subscriptions_.erase(std::remove(subscriptions_.begin(), subscriptions_.end(), gone), subscriptions_.end());
      return Json();
    };
    serve_plugin_command(check, host, std::move(inv));
    return;
  }
  CommandHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = command_handler_;
  }
  // Called without the lock, on the UI thread, so a slow handler holds up the steps posted after
  // it.
  if (handler) {
    handler(std::move(inv));
  } else if (inv.reply) {
    inv.reply->reject(command_not_found_text(inv.command));
  }
}

std::vector<ChannelMessage> FakeShell::channel_messages(std::uint64_t id) const {
  // Takes the log's own mutex, the one that channels hold while adding. An id without messages
  // gives an empty list, not an error.
  std::lock_guard lock(channels_->mutex);
  auto found = channels_->messages.find(id);
  if (found == channels_->messages.end()) return {};
  return found->second;
}

std::vector<FakeSubscription> FakeShell::subscriptions() const {
  std::lock_guard lock(mutex_);
  return subscriptions_;
}

// ---- tray ------------------------------------------------------------------------------------

Result<void> FakeShell::create_tray(TrayConfig config) {
  {
    std::lock_guard lock(mutex_);
    // Tray creation can be made to fail, but it is not added to window_ops(). The lock ends before
    // the tray itself is made.
    if (auto failed = check_failure("create_tray"); !failed) return failed;
  }
  return tray_.create(std::move(config));
}


std::optional<TraySnapshot> FakeShell::tray() const { return tray_.snapshot(); }

std::future<Result<void>> FakeShell::click_tray_icon(TrayIconEvent event) {
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto future = done->get_future();
  if (!tray_.exists()) {
    done->set_value(fail("no tray icon"));
    return future;
  }
  // Looked up at the time of the click, so a later change of the tray does not redirect a click
  // already queued. An empty callback is allowed, and the click then still succeeds.
  std::function<void()> callback = tray_.icon_event(event);
  if (!loop_.post([callback, done] {
        if (callback) callback();
        // Set after the callback, so a caller that waits on the future sees the effects of the
        // click.
        done->set_value(ok());
      })) {
    done->set_value(fail("the shell is not running"));
  }
  return future;
}

std::future<Result<void>> FakeShell::click_tray_menu(std::string item_id) {
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto future = done->get_future();
  auto callback = tray_.menu_event(item_id);
  if (!callback) {
    // An item that cannot be clicked fails right here with the tray's own error, and nothing is
    // posted to the loop.
    done->set_value(callback.error());
    return future;
  }
  if (!loop_.post([callback = *callback, done] {
        callback();
        done->set_value(ok());
      })) {
    done->set_value(fail("the shell is not running"));
  }
  return future;
}

}  // namespace pexolan::webview
