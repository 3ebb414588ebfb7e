/*
 * Runs a browser-backed shell once and forwards window, event and devtools calls to the engine
 * that exists during that run. The run creates the engine, opens the configured windows, queues
 * the setup step and then blocks in the loop until it ends. Other methods take a shared copy of
 * the engine under the mutex and call it after unlocking, and they report a failure or an empty
 * answer when there is none. The tray model is held by the shell itself, and its callbacks are
 * posted to the loop. The mutex guards the phase, the engine pointer, the handlers and the tray
 * icon.
 */
#include "platform/webview/chromium_shell.h"

#include <fmt/format.h>

#include "platform/webview/chromium_shell_engine.h"
#include "platform/webview/invocation_support.h"

namespace pexolan::webview {

namespace {
// Used both when there is no engine and when the loop refuses a posted tray callback.
constexpr const char* kShellNotRunningText = "the shell is not running";
}

ChromiumShell::ChromiumShell(ChromiumOptions options, win::ProcessLauncher& opener)
    : options_(std::move(options)), opener_(opener) {}

ChromiumShell::~ChromiumShell() { loop_.exit(0); }

// Hands out a shared copy, so an engine stays alive for a call in progress even if run() ends and
// drops engine_ meanwhile. The lock is released before the caller uses it, so engine calls do not
// run under mutex_.
std::shared_ptr<ChromiumEngine> ChromiumShell::engine() const {
  std::lock_guard lock(mutex_);
  return engine_;
}

void ChromiumShell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mutex_);
  // A fresh shared object is stored instead of assigning into the old one, so whoever already
  // holds the previous handler can finish with it.
  command_handler_ = std::make_shared<CommandHandler>(std::move(handler));
}

void ChromiumShell::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  window_event_handler_ = std::make_shared<WindowEventHandler>(std::move(handler));
}

Result<int> ChromiumShell::run(const ShellConfig& config, std::function<void()> setup) {
  std::shared_ptr<ChromiumEngine> engine;
  {
    std::lock_guard lock(mutex_);
    // One run per object: the phase never returns to NotStarted, so a second call fails even after
    // the first one failed to start.
    if (phase_ != Phase::NotStarted) return fail("the shell has run already");
    phase_ = Phase::Starting;
    EngineHooks hooks;
    hooks.loop = &loop_;
    hooks.shell = this;
    hooks.opener = &opener_;
    // The engine gets a getter and not the handler, so a handler set after the start is picked up
    // the next time the hook is called. The lock covers only the copying of the pointer, not the
    // handler's own work.
    hooks.command_handler = [this] {
      std::lock_guard handler_lock(mutex_);
      return command_handler_;
    };
    hooks.window_event_handler = [this] {
      std::lock_guard handler_lock(mutex_);
      return window_event_handler_;
    };
    engine = std::make_shared<ChromiumEngine>(options_, std::move(hooks));
    // Published before start(), so other threads can reach the engine while the phase is still
    // Starting. The forwarding methods test for an engine, not for the Running phase.
    engine_ = engine;
  }
  // Shared exit path for every outcome once the engine exists. stop() comes before the lock
  // because the hooks lock mutex_ too, and a hook called during the stop would otherwise block on
  // it. The local pointer keeps the engine valid until run() returns.
  auto finish = [&](Result<int> outcome) -> Result<int> {
    engine->stop();
    std::lock_guard lock(mutex_);
    engine_.reset();
    phase_ = Phase::Ended;
    // Wakes wait_until_running() after a failed start as well, so a waiter need not sit out its
    // timeout.
    state_changed_.notify_all();
    return outcome;
  };
  if (auto started = engine->start(config); !started) return finish(started.error());
  // Windows are opened in configuration order before the loop runs; the first failure stops the
  // engine and ends the run.
  for (const WindowConfig& window : config.windows) {
    if (auto opened = engine->open_window(window); !opened) return finish(opened.error());
  }
  // Setup runs as a loop step and without the lock, so it can call the shell's own methods.
  // Running is announced only after it returns, which means a waiter that sees success can rely on
  // setup being done.
  loop_.post([this, setup = std::move(setup)] {
    if (setup) setup();
    std::lock_guard lock(mutex_);
    // The check keeps a late step from overwriting a phase that has already moved on.
    if (phase_ == Phase::Starting) phase_ = Phase::Running;
    state_changed_.notify_all();
  });
  engine->open_ui();
  const int code = loop_.run();
  // A failure recorded by the engine takes precedence over the loop's exit code.
  if (auto failure = engine->failure()) return finish(fail(*failure));
  return finish(code);
}

// Goes straight to the loop, as do post() and on_ui_thread(), so none of them depends on an engine
// being present.
void ChromiumShell::exit(int code) { loop_.exit(code); }

bool ChromiumShell::post(std::function<void()> step) { return loop_.post(std::move(step)); }

bool ChromiumShell::on_ui_thread() const { return loop_.on_ui_thread(); }

// A live engine gives the answer. Without one it is worked out from the options: an explicit mode
// decides, and Auto means headless only if neither the options nor DISPLAY names a display. With
// DISPLAY set to ":0" Auto gives false.
bool ChromiumShell::headless() const {
  if (auto e = engine()) return e->headless();
  if (options_.mode != ChromiumOptions::Mode::Auto) return options_.mode == ChromiumOptions::Mode::Headless;
  const char* display = std::getenv("DISPLAY");
  return options_.display.empty() && (display == nullptr || *display == '\0');
}

// Ended also finishes the wait but returns false, as does a timeout. A run that starts and ends
// before the waiter wakes is therefore reported as false.
bool ChromiumShell::wait_until_running(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  state_changed_.wait_for(lock, timeout, [&] { return phase_ == Phase::Running || phase_ == Phase::Ended; });
  return phase_ == Phase::Running;
}

// Empty without an engine; the queries below likewise fall back to no value, an empty list or
// false, so they cannot tell a stopped shell from an empty answer.
std::string ChromiumShell::origin() const {
  auto e = engine();
  return e ? e->origin() : std::string();
}

std::optional<pid_t> ChromiumShell::browser_pid() const {
  auto e = engine();
  return e ? e->browser_pid() : std::nullopt;
}

std::vector<std::string> ChromiumShell::window_labels() const {
  auto e = engine();
  return e ? e->labels() : std::vector<std::string>{};
}

bool ChromiumShell::has_window(std::string_view label) const {
  auto e = engine();
  return e && e->has_window(label);
}

// Uses the same engine call as the configured windows in run(), so later windows take the same
// path.
Result<void> ChromiumShell::create_window(const WindowConfig& config) {
  auto e = engine();
  if (!e) return fail(kShellNotRunningText);
  return e->open_window(config);
}

// This and the window operations below share one pattern: fetch the engine, pass it an owned copy
// of the label, and return its result unchanged.
Result<void> ChromiumShell::show(std::string_view label) {
  auto e = engine();
  return e ? e->show(std::string(label)) : fail(kShellNotRunningText);
}

Result<void> ChromiumShell::hide(std::string_view label) {
  auto e = engine();
  return e ? e->hide(std::string(label)) : fail(kShellNotRunningText);
}

Result<void> ChromiumShell::minimize(std::string_view label) {
  auto e = engine();
  return e ? e->minimize(std::string(label)) : fail(kShellNotRunningText);
}

Result<void> ChromiumShell::unminimize(std::string_view label) {
  auto e = engine();
  return e ? e->unminimize(std::string(label)) : fail(kShellNotRunningText);
}

Result<void> ChromiumShell::maximize(std::string_view label) {
  auto e = engine();
  return e ? e->maximize(std::string(label)) : fail(kShellNotRunningText);
}

Result<void> ChromiumShell::unmaximize(std::string_view label) {
  auto e = engine();
  return e ? e->unmaximize(std::string(label)) : fail(kShellNotRunningText);
}

Result<void> ChromiumShell::set_focus(std::string_view label) {
  auto e = engine();
  return e ? e->set_focus(std::string(label)) : fail(kShellNotRunningText);
}

Result<void> ChromiumShell::close(std::string_view label) {
  auto e = engine();
  return e ? e->close(std::string(label)) : fail(kShellNotRunningText);
}

Result<void> ChromiumShell::destroy(std::string_view label) {
  auto e = engine();
  return e ? e->destroy(std::string(label)) : fail(kShellNotRunningText);
}

Result<void> ChromiumShell::start_dragging(std::string_view label) {
  auto e = engine();
  return e ? e->start_dragging(std::string(label)) : fail(kShellNotRunningText);
}

Result<void> ChromiumShell::set_always_on_top(std::string_view label, bool on) {
  auto e = engine();
  return e ? e->set_always_on_top(std::string(label), on) : fail(kShellNotRunningText);
}

Result<void> ChromiumShell::set_ignore_cursor(std::string_view label, bool ignore) {
  auto e = engine();
  return e ? e->set_ignore_cursor(std::string(label), ignore) : fail(kShellNotRunningText);
}

Result<void> ChromiumShell::set_content_protected(std::string_view label, bool on) {
  auto e = engine();
  return e ? e->set_content_protected(std::string(label), on) : fail(kShellNotRunningText);
}

// Returns a Result and not a plain bool, so a missing engine is distinct from a hidden window.
Result<bool> ChromiumShell::is_visible(std::string_view label) const {
  auto e = engine();
  if (!e) return fail(kShellNotRunningText);
  return e->is_visible(std::string(label));
}

Result<bool> ChromiumShell::is_minimized(std::string_view label) const {
  auto e = engine();
  if (!e) return fail(kShellNotRunningText);
  return e->is_minimized(std::string(label));
}

Result<bool> ChromiumShell::is_maximized(std::string_view label) const {
  auto e = engine();
  if (!e) return fail(kShellNotRunningText);
  return e->is_maximized(std::string(label));
}

Result<WindowPlacement> ChromiumShell::placement(std::string_view label) const {
  auto e = engine();
  if (!e) return fail(kShellNotRunningText);
  return e->placement(std::string(label));
}

Result<void> ChromiumShell::set_placement(std::string_view label, const WindowPlacement& placement) {
  auto e = engine();
  return e ? e->set_placement(std::string(label), placement) : fail(kShellNotRunningText);
}

Result<WindowRect> ChromiumShell::outer_rect(std::string_view label) const {
  auto e = engine();
  if (!e) return fail(kShellNotRunningText);
  return e->outer_rect(std::string(label));
}

Result<void> ChromiumShell::set_title(std::string_view label, std::string_view title) {
  auto e = engine();
  return e ? e->set_title(std::string(label), std::string(title)) : fail(kShellNotRunningText);
}

Result<void> ChromiumShell::show_window_menu(std::string_view label) {
  auto e = engine();
  return e ? e->show_window_menu(std::string(label)) : fail(kShellNotRunningText);
}

Result<void> ChromiumShell::disable_browser_shortcuts(std::string_view label) {
  auto e = engine();
  return e ? e->disable_browser_shortcuts(std::string(label)) : fail(kShellNotRunningText);
}

Result<void> ChromiumShell::emit_to(std::string_view label, std::string_view event, const OrderedJson& payload) {
  auto e = engine();
  return e ? e->emit(std::string(label), std::string(event), payload) : fail(kShellNotRunningText);
}

Result<void> ChromiumShell::emit_all(std::string_view event, const OrderedJson& payload) {
  auto e = engine();
  // An empty optional in place of the label is what sets this apart from emit_to().
  return e ? e->emit(std::nullopt, std::string(event), payload) : fail(kShellNotRunningText);
}

Result<void> ChromiumShell::create_tray(TrayConfig config) {
  // The model comes first: if it refuses the configuration no icon is started, and its success is
  // what the snapshot dereference below relies on.
  if (auto created = tray_.create(std::move(config)); !created) return created;
  // The bus from the options wins; the environment is consulted only when that is empty.
  std::string bus = options_.session_bus;
  if (bus.empty()) {
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    bus = env ? env : "";
  }
  // Without a tray host the model stays the only tray; has_tray_host() then says so.
  auto icon = StatusNotifierItem::start(
      bus, *tray_.snapshot(),
      {.activate = [this] { (void)click_tray_icon({TrayIconEventKind::Click, MouseButton::Left, ButtonState::Up}); },
       .menu_clicked = [this](const std::string& id) { (void)click_tray_menu(id); }});
  // Taken only to store the icon, after it has started, so starting it does not hold up other
  // users of the mutex.
  std::lock_guard lock(mutex_);
  if (icon) tray_icon_ = std::move(*icon);
  return ok();
}

bool ChromiumShell::has_tray_host() const {
  std::lock_guard lock(mutex_);
  return tray_icon_ && tray_icon_->shown();
}

std::optional<std::string> ChromiumShell::window_token(std::string_view label) const {
  auto e = engine();
  return e ? e->window_token(std::string(label)) : std::nullopt;
}

Result<std::uint64_t> ChromiumShell::native_window(std::string_view label) const {
  auto e = engine();
  if (!e) return fail(kShellNotRunningText);
  return e->native_window(std::string(label));
}

Result<Json> ChromiumShell::evaluate(std::string_view label, std::string_view expression) {
  auto e = engine();
  if (!e) return fail(kShellNotRunningText);
  return e->evaluate(std::string(label), std::string(expression));
}

Result<Json> ChromiumShell::devtools_call(std::string_view label, std::string_view method, const Json& params) {
  auto e = engine();
  if (!e) return fail(kShellNotRunningText);
  return e->devtools_call(std::string(label), std::string(method), params);
}

// Reads the model and not the icon, so it answers without an engine or a tray host.
std::optional<TraySnapshot> ChromiumShell::tray() const { return tray_.snapshot(); }

// A missing tray is an error, but a tray with no callback for the event counts as success. The
// callback is queued on the loop and not run on the calling thread, so ok means accepted, not
// finished.
Result<void> ChromiumShell::click_tray_icon(TrayIconEvent event) {
  if (!tray_.exists()) return fail("no tray icon");
  auto callback = tray_.icon_event(event);
  if (!callback) return ok();
  if (!loop_.post(std::move(callback))) return fail(kShellNotRunningText);
  return ok();
}

Result<void> ChromiumShell::click_tray_menu(const std::string& item_id) {
  auto callback = tray_.menu_event(item_id);
  // The model's own error is passed on unchanged, unlike in click_tray_icon(), where having
  // nothing to call is fine.
  if (!callback) return callback.error();
  if (!loop_.post(std::move(*callback))) return fail(kShellNotRunningText);
  return ok();
}

}  // namespace pexolan::webview
