/*
 * Runs the browser process and keeps the table of its windows in step with what the browser and
 * the X server report. start() brings up the I/O thread, the loopback server and, when headed, the
 * X connection; launch_browser() then spawns the browser and opens the DevTools pipe. Window state
 * belongs to the I/O thread: the public methods at the end reach it through on_io() or the link,
 * or read copies kept under shared_mutex. Events for the application travel the other way through
 * to_ui(), which holds them until open_ui(). stop() joins the thread before it takes the state
 * apart.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <cstdlib>

#include "common/panic.h"
#include "platform/webview/chromium_shell_engine_impl.h"

namespace pexolan::webview {

using namespace std::chrono_literals;

// The error code is swallowed, so a cancelled timer merely ends the sleep early instead of
// throwing into the coroutine.
asio::awaitable<void> ChromiumEngine::Impl::sleep(std::chrono::milliseconds ms) {
  asio::steady_timer timer(io, ms);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<Result<Json>> ChromiumEngine::Impl::call(std::string method, Json params, std::string session) {
  if (!cdp) co_return fail("the browser engine is not running");
  co_return co_await cdp->call(std::move(method), std::move(params), std::move(session));
}

// A window still being opened is in the table but not yet created, so label lookups answer as if
// it did not exist. Code that has to see such a window must go through windows itself.
std::shared_ptr<Window> ChromiumEngine::Impl::find(const std::string& label) {
  auto found = windows.find(label);
  if (found == windows.end() || !found->second->created || !found->second->alive) return nullptr;
  return found->second;
}

// Other threads may not read windows, so they get this copy. It has to be called again after each
// change to created, alive or order, or labels() and has_window() answer from the old state.
void ChromiumEngine::Impl::publish_labels() {
  std::vector<std::string> labels;
  for (const std::string& label : order) {
    auto w = windows.find(label);
    if (w != windows.end() && w->second->created && w->second->alive) labels.push_back(label);
  }
  std::lock_guard lock(shared_mutex);
  created_labels = std::move(labels);
}

// True means accepted, not run: before open_ui() the step is only stored, and afterwards the
// answer is the loop's own. No lock covers ui_open and held, so this and open_ui() belong on the
// I/O thread.
bool ChromiumEngine::Impl::to_ui(std::function<void()> step) {
  if (!ui_open) {
    held.push_back(std::move(step));
    return true;
  }
  return hooks.loop->post(std::move(step));
}

void ChromiumEngine::Impl::open_ui() {
  ui_open = true;
  // Posted in the order they were held. Since both functions run on the same thread, a step that
  // arrives later cannot overtake them.
  auto steps = std::move(held);
  held.clear();
  for (auto& step : steps) hooks.loop->post(std::move(step));
}

void ChromiumEngine::Impl::post_window_event(const std::string& label, WindowEvent event) {
  auto handler = hooks.window_event_handler ? hooks.window_event_handler() : nullptr;
  if (!handler || !*handler) return;
  // The handler is the one in place when the event arose, even if another is set before the step
  // runs. The event is a copy whose changes go nowhere; a close request, whose answer matters, is
  // posted by on_dialog() instead.
  to_ui([handler, label, event]() mutable { (*handler)(label, event); });
}

Result<void> ChromiumEngine::Impl::start(const ShellConfig& shell_config) {
  config = shell_config;
  // The thread starts before there is any asynchronous work; without this guard io.run() would
  // return at once and the thread would end.
  work.emplace(io.get_executor());
  {
    std::lock_guard lock(link->mutex);
    link->io = &io;
  }
  io_thread = spawn_thread("webview-io", [this] {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        // An exception that escapes a handler leaves io.run() but does not stop the io_context, so
        // it is reported and the loop runs again. A normal return ends the thread. From here on a
        // failed start() leaves the thread running until stop() joins it.
        report_escaped_exception(std::current_exception(), std::source_location::current());
      }
    }
  });
  std::error_code ec;
  std::filesystem::create_directories(options.profile_dir, ec);
  if (ec)
    return fail(
        fmt::format("cannot create the browser profile folder {}: {}", options.profile_dir.string(), ec.message()));
  return on_io<void>([this]() -> asio::awaitable<Result<void>> { co_return start_on_io(); });
}

Result<void> ChromiumEngine::Impl::start_on_io() {
  auto started = LoopbackServer::start(
      io, LoopbackServer::Hooks{
              config.assets,
              [this](std::string_view label, std::string_view token) { return authorize(label, token); },
              [this](const std::shared_ptr<IpcConnection>& c) { return connected(c); },
          });
  if (!started) return started.error();
  server = std::move(*started);
  {
    // origin() is read from other threads, so it gets a copy instead of touching the server.
    std::lock_guard lock(shared_mutex);
    origin_text = server->origin();
  }
  if (!headless) {
    auto opened = x11::Connection::open(display);
    if (!opened) return opened.error();
    x = std::move(*opened);
    // The stream descriptor closes what it is given, so it gets a duplicate and the X connection
    // keeps its own.
    const int fd = ::fcntl(x->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
      x_watch.emplace(io, fd);
      watch_x();
    }
    // The timer drains the connection whether or not its descriptor is reported readable, and it
    // still does so when the duplicate above could not be made.
    x_tick.emplace(io);
    tick_x();
  }
  return ok();
}

Result<void> ChromiumEngine::Impl::launch_browser(const std::string& app_url) {
  BrowserOptions browser_options{options.profile_dir, headless, ::geteuid() == 0, config.browser_arguments};
  DebuggingPipe pipe;
  // The browser's own output of this run only (its launchers append to it).
  std::error_code ignored;
  // The error is ignored because on a first run there is no log file yet to empty.
  std::filesystem::resize_file(options.profile_dir / "browser.log", 0, ignored);
  auto child = ChildProcess::spawn(options.browser, browser_command_line(browser_options, app_url, true),
                                   browser_environment(headless ? std::nullopt : std::optional(display)),
                                   options.profile_dir / "browser.log", &pipe);
  if (!child) return child.error();
  {
    std::lock_guard lock(shared_mutex);
    browser_pid = child->pid();
  }
  // Stored before the pipe starts, so that on_browser_gone() has a process to ask for its exit
  // status.
  browser.emplace(std::move(*child));
  cdp = std::make_unique<CdpPipe>(io, std::move(pipe.to_browser), std::move(pipe.from_browser), options.call_timeout);
  cdp->start([this](const std::string& method, const Json& params,
                    const std::string& session) { on_cdp_event(method, params, session); },
             [this] { on_browser_gone(); });
  // on_cdp_event() learns each window's target id, and later its end, from the target events this
  // turns on. The reply is not needed, and CdpPipe accepts an empty callback.
  cdp->call("Target.setDiscoverTargets", Json{{"discover", true}}, "", nullptr);
  return ok();
}

void ChromiumEngine::Impl::stop() {
  {
    std::lock_guard lock(shared_mutex);
    // The destructor calls this again after an explicit stop(). io_owner is released at the end of
    // the first pass and so marks it as done. Clearing accepting makes emit() refuse new events
    // from here on.
    if (!io_owner) return;  // stopped already
    accepting = false;
  }
  if (io_thread.joinable()) {
    // Ask the browser to close, then tear down on the I/O thread.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::co_spawn(
        io,
        [this, done]() -> asio::awaitable<void> {
          // Set before the browser is asked to close, so that the closing pipe is not taken for a
          // crash and the vanishing windows post no Destroyed events.
          stopping = true;
          if (cdp && !cdp->closed()) {
            (void)co_await call("Browser.close");
          }
          // The browser dies with this thread (PR_SET_PDEATHSIG): let it finish first.
          const auto deadline = Clock::now() + kBrowserExitGrace;
          while (browser && !browser->try_wait() && Clock::now() < deadline) co_await sleep(20ms);
          if (server) server->stop();
          for (auto& [id, page] : pages) page.connection->close();
          if (x_watch) {
            boost::system::error_code ec;
            x_watch->close(ec);
          }
          // The cancelled wait reports an error, on which tick_x() does not rearm; closing x_watch
          // ends watch_x() in the same way.
          if (x_tick) x_tick->cancel();
          done->set_value();
        },
        asio::detached);
    // Browser.close may take up to call_timeout and the exit up to kBrowserExitGrace, so the wait
    // is limited to their sum. The teardown goes on whether or not the coroutine finished.
    finished.wait_for(kBrowserExitGrace + options.call_timeout);
    link->cut();
    work.reset();
    io.stop();
    // Once the thread is joined no handler runs any more, which is what lets this thread terminate
    // the processes and clear the I/O thread's state below without a lock.
    io_thread.join();
  }
  if (browser) browser->terminate(kBrowserExitGrace);
  for (auto& launcher : launchers) launcher.terminate(0ms);
  launchers.clear();
  // Everything that runs on the I/O thread goes before the io_context does.
  pages.clear();
  // Goes after the join because its asio handlers hold a bare pointer to it. Calls still pending
  // are dropped without an answer.
  cdp.reset();
  server.reset();
  x_watch.reset();
  x_tick.reset();
  x.reset();
  windows.clear();
  held.clear();
  // Handlers still queued (replies, events) go with the io_context, unrun.
  {
    std::lock_guard lock(shared_mutex);
    io_owner.reset();
  }
  // After a stop the getters give no labels, an empty origin and no pid. failure is left alone, so
  // the reason for a crash can still be read.
  std::lock_guard lock(shared_mutex);
  created_labels.clear();
  origin_text.clear();
  browser_pid.reset();
}

// Called when the pipe closes, which can happen slightly before the process can be reaped. The
// exit status decides between an orderly end, where the windows are reported as destroyed, and a
// crash, where the UI loop is ended with code 1.
void ChromiumEngine::Impl::on_browser_gone() {
  if (stopping) return;
  asio::co_spawn(
      io,
      [this]() -> asio::awaitable<void> {
        std::optional<int> status;
        auto ended = [&] {
          status = browser ? browser->try_wait() : std::optional<int>(0);
          return status.has_value();
        };
        // Polls for up to a second. If there is still no status, the end counts as unexpected and
        // the text carries no reason.
        co_await wait_until(ended, Clock::now() + 1s);
        if (stopping) co_return;
        const bool clean = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
        // Collected first because window_gone() erases from windows, which would break a loop over
        // the map.
        std::vector<std::shared_ptr<Window>> left;
        for (auto& [label, w] : windows) {
          if (w->alive) left.push_back(w);
        }
        if (left.empty()) co_return;
        if (clean) {
          // The last of these also ends the application with code 0, through window_gone().
          for (auto& w : left) window_gone(w);
          co_return;
        }
        std::string text = "the browser engine ended unexpectedly";
        // A browser killed by SIGKILL gives "the browser engine ended unexpectedly (signal 9)";
        // one that returned 3 ends in "(exit status 3)".
        if (status && WIFSIGNALED(*status)) text += fmt::format(" (signal {})", WTERMSIG(*status));
        if (status && WIFEXITED(*status)) text += fmt::format(" (exit status {})", WEXITSTATUS(*status));
        {
          // Stored before the loop is told to exit, so whoever wakes up from the loop's end finds
          // the reason.
          std::lock_guard lock(shared_mutex);
          failure = text;
        }
        // After a crash the windows are only marked dead: no Destroyed events are posted, and
        // label lookups fail from now on.
        for (auto& w : left) w->alive = false;
        publish_labels();
        // Goes straight to the loop. Through to_ui() it would be held back if the browser died
        // before open_ui().
        hooks.loop->exit(1);
      },
      asio::detached);
}

void ChromiumEngine::Impl::watch_x() {
  if (!x_watch) return;
  // The wait reports readiness without reading, which leaves the bytes to the X connection. It
  // fires once, so it is armed again after each drain; an error, as after a close, ends the chain.
  x_watch->async_wait(asio::posix::descriptor_base::wait_read, [this](boost::system::error_code ec) {
    if (ec || stopping) return;
    drain_x();
    watch_x();
  });
}

void ChromiumEngine::Impl::tick_x() {
  x_tick->expires_after(100ms);
  x_tick->async_wait([this](boost::system::error_code ec) {
    if (ec || stopping) return;
    drain_x();
    tick_x();
  });
}

void ChromiumEngine::Impl::drain_x() {
  if (!x) return;
  x->drain([this](const x11::Event& e) { on_x_event(e); });
}

std::shared_ptr<Window> ChromiumEngine::Impl::window_of_x(x11::WindowId xid) {
  for (auto& [label, w] : windows) {
    if (w->xid == xid && w->alive) return w;
  }
  return nullptr;
}

void ChromiumEngine::Impl::on_x_event(const x11::Event& e) {
  auto w = window_of_x(e.window);
  if (!w) return;
  // The browser sets the page's title on the window; it keeps the configured one.
  if (e.kind == x11::Event::Kind::Property && (e.property == "_NET_WM_NAME" || e.property == "WM_NAME")) {
    keep_title(*w);
    return;
  }
  // Until the window is created its map and move events belong to the opening and are not followed
  // up.
  if (!w->created) return;
  switch (e.kind) {
    case x11::Event::Kind::Map:
      w->visible = true;  // also when mapped from outside (a second instance)
      query_bounds(w);
      break;
    case x11::Event::Kind::Configure:
    // An unmap does not clear visible, because a window manager may also unmap a window it
    // minimizes. Only the bounds are looked up again.
    case x11::Event::Kind::Unmap: query_bounds(w); break;
    case x11::Event::Kind::Property:
      if (e.property == "_NET_WM_STATE" || e.property == "WM_STATE") query_bounds(w);
      break;
    // The end of a window is taken from the DevTools target events, which lead to window_gone().
    case x11::Event::Kind::Destroy: break;
  }
}

// Goes from session to label to window. A session that is unknown, or whose window is gone, gives
// null, and the event is then ignored by the callers.
std::shared_ptr<Window> ChromiumEngine::Impl::window_of_session(const std::string& session) {
  auto found = by_session.find(session);
  if (found == by_session.end()) return nullptr;
  auto w = windows.find(found->second);
  if (w == windows.end() || !w->second->alive) return nullptr;
  return w->second;
}

void ChromiumEngine::Impl::on_cdp_event(const std::string& method, const Json& params, const std::string& session) {
  if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
    // Missing fields fall back to empty values here and below, so an incomplete message matches no
    // window instead of throwing.
    const Json& info = params.value("targetInfo", Json::object());
    if (info.value("type", "") != "page") return;
    const std::string url = info.value("url", "");
    const std::string target = info.value("targetId", "");
    bool ours = false;
    for (auto& [label, w] : windows) {
      // A window is tied to its target by its boot URL, once, while target_id is still empty;
      // later URL changes do not matter. targetInfoChanged is looked at as well, because a target
      // can be announced before it has reached that URL.
      if (w->target_id.empty() && w->alive && url == w->boot_url) w->target_id = target;
      ours = ours || w->target_id == target;
    }
    // A page one of ours opened (a popup, a middle-clicked link) would be a plain
    // browser window outside the application: closed.
    const std::string opener = info.value("openerId", "");
    // Checked on creation only, and only for a page with an opener. Targets without one are left
    // alone, such as a window whose URL has not matched yet.
    if (!ours && method == "Target.targetCreated" && !opener.empty()) {
      const bool from_ours = std::any_of(windows.begin(), windows.end(),
                                         [&](const auto& entry) { return entry.second->target_id == opener; });
      if (from_ours) cdp->call("Target.closeTarget", Json{{"targetId", target}}, "", nullptr);
    }
    return;
  }
  if (method == "Target.targetDestroyed") {
    const std::string target = params.value("targetId", "");
    for (auto& [label, w] : windows) {
      if (w->alive && !w->target_id.empty() && w->target_id == target) {
        window_gone(w);
        // window_gone() erased the entry the loop stands on, so the loop must not go on.
        break;
      }
    }
    return;
  }
  if (method == "Target.detachedFromTarget") {
    // The session that ended is named in the parameters, not in the message's own session. A
    // closing window can be reported both here and as targetDestroyed; whichever comes second
    // finds nothing left to do.
    if (auto w = window_of_session(params.value("sessionId", ""))) window_gone(w);
    return;
  }
  // The events below come from a page, so they need the session of a living window.
  auto w = window_of_session(session);
  if (!w) return;
  if (method == "Page.javascriptDialogOpening") {
    on_dialog(w, params);
  } else if (method == "Page.frameStartedNavigating" || method == "Page.frameRequestedNavigation") {
    // Chromium names the main frame of a page by its target id. A navigation in the
    // same document asks nothing; one that opens elsewhere leaves this page alone.
    const std::string kind = params.value("navigationType", "");
    const bool same_document = kind == "sameDocument" || kind == "historySameDocument";
    const bool here = params.value("disposition", "currentTab") == "currentTab";
    // Tells on_dialog() that the next beforeunload comes from a navigation, not from a close. The
    // defaults above stand in for a field the event lacks: with no navigationType it counts as a
    // new document, with no disposition as the current tab. A jump to an anchor, "sameDocument",
    // leaves the flag alone, and so does a navigation in a subframe.
    if (params.value("frameId", "") == w->target_id && !same_document && here) w->navigating = true;
  } else if (method == "Page.frameNavigated") {
    // The new document is in place, so a later beforeunload means a close again.
    if (params.contains("frame") && params["frame"].value("id", "") == w->target_id) w->navigating = false;
  } else if (method == "Page.loadEventFired") {
    // Chromium asks before closing only a document that had a user activation.
    cdp->call("Runtime.evaluate", Json{{"expression", "0"}, {"userGesture", true}}, w->session_id, nullptr);
  } else if (method == "Page.frameResized") {
    if (w->created && x) query_bounds(w);
  } else if (method == "Inspector.targetCrashed") {
    // A crashed page keeps its target and session, so it is reloaded in the same window rather
    // than treated as gone.
    cdp->call("Page.reload", Json::object(), w->session_id, nullptr);
  }
}

void ChromiumEngine::Impl::on_dialog(const std::shared_ptr<Window>& w, const Json& params) {
  const std::string type = params.value("type", "");
  const std::string session = w->session_id;
  if (type != "beforeunload") {
    // Headed, the browser shows the dialog itself; headless nobody would answer it.
    if (headless) {
      // An alert is accepted; other kinds, such as confirm and prompt, are dismissed. Left open,
      // the dialog would block the page's script.
      cdp->call("Page.handleJavaScriptDialog", Json{{"accept", type == "alert"}}, session, nullptr);
    }
    return;
  }
  auto answer = [this, session](bool accept) {
    if (cdp) cdp->call("Page.handleJavaScriptDialog", Json{{"accept", accept}}, session, nullptr);
  };
  // The page asks before every unload; only a close is the handler's to refuse. A
  // reload of the page goes on (nothing in the application reloads it, so this is
  // a developer or a test harness, which must not see the window hidden instead).
  if (w->navigating) {
    // Used up here, so that a close after this navigation asks the handler again.
    w->navigating = false;
    answer(true);
    return;
  }
  auto handler = hooks.window_event_handler ? hooks.window_event_handler() : nullptr;
  // With nobody to ask, or a window the application has not been told about, the unload goes
  // ahead.
  if (!w->created || !handler || !*handler) {
    answer(true);
    return;
  }
  auto link_copy = link;
  const std::string label = w->config.label;
  // The handler runs on the UI thread while the page waits in its dialog. Its answer returns
  // through the link because the pipe may be used on the I/O thread only. self keeps the engine's
  // state alive until then, and cdp is checked again since it may be gone by that time.
  bool posted = to_ui([handler, label, link_copy, self = shared_from_this(), session] {
    WindowEvent event;
    event.kind = WindowEventKind::CloseRequested;
    (*handler)(label, event);
    // A handler that prevents the close gives accept false and the page stays; otherwise the page
    // unloads and its end arrives as a target event.
    const bool accept = !event.close_prevented();
    link_copy->post([self, session, accept] {
      if (self->cdp) self->cdp->call("Page.handleJavaScriptDialog", Json{{"accept", accept}}, session, nullptr);
    });
  });
  // The UI loop takes no more steps, so no handler will decide; accepting keeps the page from
  // hanging in its dialog.
  if (!posted) answer(true);
}

void ChromiumEngine::Impl::window_gone(const std::shared_ptr<Window>& w) {
  // Several events can report the same end, and this check lets the first one through alone.
  if (!w->alive) return;
  w->alive = false;
  by_session.erase(w->session_id);
  // Copied now because w may refer to the map's own entry, which windows.erase() below destroys.
  // Do not use w after that line.
  const bool was_created = w->created;
  const std::string label = w->config.label;
  for (auto it = pages.begin(); it != pages.end();) {
    if (it->second.connection->label() == label) {
      it->second.connection->close();
      it = pages.erase(it);
    } else {
      ++it;
    }
  }
  windows.erase(label);
  order.erase(std::remove(order.begin(), order.end(), label), order.end());
  publish_labels();
  // A window that failed while opening was never announced, so it gets no Destroyed event and does
  // not end the application. During stop() nobody is to be told.
  if (!was_created || stopping) return;
  WindowEvent destroyed;
  destroyed.kind = WindowEventKind::Destroyed;
  post_window_event(label, destroyed);
  // The application ends with its last window, after that window's Destroyed event.
  if (windows.empty()) to_ui([loop = hooks.loop] { loop->exit(0); });
}

// ---- the engine's face ---------------------------------------------------------------------

ChromiumEngine::ChromiumEngine(ChromiumOptions options, EngineHooks hooks)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(hooks))) {}

// Harmless after an explicit stop(), which returns early the second time.
ChromiumEngine::~ChromiumEngine() { impl_->stop(); }

bool ChromiumEngine::headless() const { return impl_->headless; }

Result<void> ChromiumEngine::start(const ShellConfig& config) { return impl_->start(config); }

Result<void> ChromiumEngine::open_window(const WindowConfig& config) {
  return impl_->on_io<void>([impl = impl_.get(), config] { return impl->do_open(config); });
}

void ChromiumEngine::stop() { impl_->stop(); }

// Set when the browser ended unexpectedly, and still readable after stop().
std::optional<std::string> ChromiumEngine::failure() const {
  std::lock_guard lock(impl_->shared_mutex);
  return impl_->failure;
}

std::vector<std::string> ChromiumEngine::labels() const {
  std::lock_guard lock(impl_->shared_mutex);
  return impl_->created_labels;
}

bool ChromiumEngine::has_window(std::string_view label) const {
  std::lock_guard lock(impl_->shared_mutex);
  const auto& labels = impl_->created_labels;
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

std::string ChromiumEngine::origin() const {
  std::lock_guard lock(impl_->shared_mutex);
  return impl_->origin_text;
}

std::optional<pid_t> ChromiumEngine::browser_pid() const {
  std::lock_guard lock(impl_->shared_mutex);
  return impl_->browser_pid;
}

// The label is taken by value and copied into the lambda, as in the methods below, because the
// work happens on another thread.
Result<void> ChromiumEngine::show(std::string label) {
  return impl_->on_io<void>([impl = impl_.get(), label] { return impl->do_show(label); });
}

Result<void> ChromiumEngine::hide(std::string label) {
  return impl_->on_io<void>([impl = impl_.get(), label] { return impl->do_hide(label); });
}

Result<void> ChromiumEngine::minimize(std::string label) {
  return impl_->on_io<void>([impl = impl_.get(), label] { return impl->do_minimize(label); });
}

Result<void> ChromiumEngine::unminimize(std::string label) {
  return impl_->on_io<void>([impl = impl_.get(), label] { return impl->do_unminimize(label); });
}

Result<void> ChromiumEngine::maximize(std::string label) {
  return impl_->on_io<void>([impl = impl_.get(), label] { return impl->do_maximize(label); });
}

Result<void> ChromiumEngine::unmaximize(std::string label) {
  return impl_->on_io<void>([impl = impl_.get(), label] { return impl->do_unmaximize(label); });
}

Result<void> ChromiumEngine::set_focus(std::string label) {
  return impl_->on_io<void>([impl = impl_.get(), label] { return impl->do_set_focus(label); });
}

Result<void> ChromiumEngine::close(std::string label) {
  return impl_->on_io<void>([impl = impl_.get(), label] { return impl->do_close(label); });
}

Result<void> ChromiumEngine::destroy(std::string label) {
  return impl_->on_io<void>([impl = impl_.get(), label] { return impl->do_destroy(label); });
}

Result<void> ChromiumEngine::start_dragging(std::string label) {
  return impl_->on_io<void>([impl = impl_.get(), label] { return impl->do_start_dragging(label); });
}

Result<void> ChromiumEngine::set_always_on_top(std::string label, bool on) {
  return impl_->on_io<void>([impl = impl_.get(), label, on] { return impl->do_set_always_on_top(label, on); });
}

Result<void> ChromiumEngine::set_ignore_cursor(std::string label, bool ignore) {
  return impl_->on_io<void>([impl = impl_.get(), label, ignore] { return impl->do_set_ignore_cursor(label, ignore); });
}

Result<void> ChromiumEngine::set_content_protected(std::string label, bool on) {
  return impl_->on_io<void>([impl = impl_.get(), label, on] { return impl->do_set_content_protected(label, on); });
}

Result<bool> ChromiumEngine::is_visible(std::string label) {
  return impl_->on_io<bool>([impl = impl_.get(), label]() -> asio::awaitable<Result<bool>> {
    auto w = impl->find(label);
    if (!w) co_return fail(window_not_found_text(label));
    // Taken from the kept flag without asking the browser, unlike the minimized and maximized
    // states below.
    co_return w->visible;
  });
}

Result<bool> ChromiumEngine::is_minimized(std::string label) {
  return impl_->on_io<bool>([impl = impl_.get(), label]() -> asio::awaitable<Result<bool>> {
    // Asks for the current bounds instead of trusting a remembered state, so it can fail where
    // is_visible() would not.
    auto b = co_await impl->current(label);
    if (!b) co_return b.error();
    co_return b->state == "minimized";
  });
}

Result<bool> ChromiumEngine::is_maximized(std::string label) {
  return impl_->on_io<bool>([impl = impl_.get(), label]() -> asio::awaitable<Result<bool>> {
    auto b = co_await impl->current(label);
    if (!b) co_return b.error();
    co_return b->state == "maximized";
  });
}

Result<WindowPlacement> ChromiumEngine::placement(std::string label) {
  return impl_->on_io<WindowPlacement>([impl = impl_.get(), label] { return impl->do_placement(label); });
}

Result<void> ChromiumEngine::set_placement(std::string label, WindowPlacement placement) {
  return impl_->on_io<void>(
      [impl = impl_.get(), label, placement] { return impl->do_set_placement(label, placement); });
}

Result<WindowRect> ChromiumEngine::outer_rect(std::string label) {
  return impl_->on_io<WindowRect>([impl = impl_.get(), label]() -> asio::awaitable<Result<WindowRect>> {
    auto b = co_await impl->current(label);
    if (!b) co_return b.error();
    co_return b->rect;
  });
}

Result<void> ChromiumEngine::set_title(std::string label, std::string title) {
  return impl_->on_io<void>([impl = impl_.get(), label, title] { return impl->do_set_title(label, title); });
}

Result<void> ChromiumEngine::show_window_menu(std::string label) {
  return impl_->on_io<void>([impl = impl_.get(), label] { return impl->do_show_window_menu(label); });
}

Result<void> ChromiumEngine::disable_browser_shortcuts(std::string label) {
  return impl_->on_io<void>([impl = impl_.get(), label] { return impl->do_disable_shortcuts(label); });
}

Result<void> ChromiumEngine::emit(std::optional<std::string> label, std::string event, const OrderedJson& payload) {
  {
    std::lock_guard lock(impl_->shared_mutex);
    // Refuses early once stop() has begun. The link can still be cut between this check and the
    // post below, so that failure gives the same answer.
    if (!impl_->accepting) return fail(kNotRunningText);
  }
  // Serialized on the caller's thread, so the payload need not outlive this call.
  std::string frame = frames::event(event, payload);
  // Queued in call order with the replies, so a command's events reach the page first.
  if (!impl_->link->post([impl = impl_, label = std::move(label), event = std::move(event), frame = std::move(frame)] {
        impl->send_event(label, event, frame);
      })) {
    return fail(kNotRunningText);
  }
  // Means queued, not delivered: a label without a window is not reported here.
  return ok();
}

std::optional<std::string> ChromiumEngine::window_token(std::string label) {
  auto token = impl_->on_io<std::string>([impl = impl_.get(), label]() -> asio::awaitable<Result<std::string>> {
    auto w = impl->find(label);
    if (!w) co_return fail(window_not_found_text(label));
    co_return w->token;
  });
  // The reason is dropped: an unknown label and a failed call both give nullopt.
  if (!token) return std::nullopt;
  return *token;
}

Result<std::uint64_t> ChromiumEngine::native_window(std::string label) {
  return impl_->on_io<std::uint64_t>([impl = impl_.get(), label]() -> asio::awaitable<Result<std::uint64_t>> {
    auto w = impl->find(label);
    if (!w) co_return fail(window_not_found_text(label));
    // An X window id of 0 stands for no window, which is the headless case.
    if (w->xid == 0) co_return fail("the window has no X window (the browser runs headless)");
    co_return w->xid;
  });
}

Result<Json> ChromiumEngine::evaluate(std::string label, std::string expression) {
  return impl_->on_io<Json>([impl = impl_.get(), label, expression] { return impl->do_evaluate(label, expression); });
}

void ChromiumEngine::open_ui() {
  // Nothing waits for this step, so it holds a share of the state instead of the bare pointer used
  // with on_io().
  impl_->link->post([impl = impl_] { impl->open_ui(); });
}

Result<Json> ChromiumEngine::devtools_call(std::string label, std::string method, Json params) {
  return impl_->on_io<Json>([impl = impl_.get(), label, method, params]() -> asio::awaitable<Result<Json>> {
    // Stays empty for an empty label; CdpPipe then leaves sessionId out and the command goes to
    // the browser itself.
    std::string session;
    if (!label.empty()) {
      auto w = impl->find(label);
      if (!w) co_return fail(window_not_found_text(label));
      session = w->session_id;
    }
    co_return co_await impl->call(method, params, session);
  });
}

}  // namespace pexolan::webview
