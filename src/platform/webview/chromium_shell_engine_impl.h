// The inside of ChromiumEngine, shared by its three source files: the engine itself
// (start, stop, browser and X events), its page connections, and its windows. Every
// member is used on the I/O thread only, except where marked.
#pragma once

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <variant>

#include "platform/webview/chromium_shell_cdp.h"
#include "platform/webview/chromium_shell_engine.h"
#include "platform/webview/chromium_shell_frames.h"
#include "platform/webview/chromium_shell_process.h"
#include "platform/webview/chromium_shell_server.h"
#include "platform/webview/chromium_shell_x11.h"
#include "platform/webview/invocation_support.h"

namespace pexolan::webview {

namespace asio = boost::asio;

inline constexpr const char* kNotRunningText = "the shell is not running";
// How long a window operation waits for the window manager to carry it out: a
// window manager on a busy machine can take seconds to iconify or map a window.
inline constexpr auto kStateWait = std::chrono::seconds(5);
// How long a closing browser may take before it is killed.
inline constexpr auto kBrowserExitGrace = std::chrono::seconds(3);

using Clock = std::chrono::steady_clock;

// Posts to an io_context that may be gone: replies and channels can outlive a run.
struct IoLink {
  std::mutex mutex;
  asio::io_context* io = nullptr;

  bool post(std::function<void()> step) {
    std::lock_guard lock(mutex);
    if (io == nullptr) return false;
    asio::post(*io, std::move(step));
    return true;
  }
  void cut() {
    std::lock_guard lock(mutex);
    io = nullptr;
  }
};

// A window's bounds as the browser reports them.
struct Bounds {
  WindowRect rect;
  std::string state = "normal";
};

// One window of the run, from its creation on.
struct Window {
  WindowConfig config;
  std::string token, nonce, boot_url;
  std::string target_id, session_id;
  std::int64_t window_id = 0;
  x11::WindowId xid = 0;
  bool alive = true;
  bool created = false;
  bool page_connected = false;
  bool visible = true;
  bool always_on_top = false;
  bool ignore_cursor = false;
  bool content_protected = false;
  bool shortcuts_disabled = false;
  bool focused = false;
  // A navigation of the window's own page has started (a reload from the developer
  // tools or a test harness): the leave question it raises is not a close.
  bool navigating = false;
  std::string title;
  WindowRect normal;
  Bounds last;                           // what the last bounds query found
  // Headless, a window opened as a new target is a tabbed browser window whose page
  // is shorter than the window by the browser's own bars; its page is sized to the
  // whole window instead (`viewport`: the size last given to the page).
  bool tabbed = false;
  std::optional<std::pair<int, int>> viewport;
  std::optional<WindowRect> large_rect;  // the maximized / full-screen rectangle, until left
  bool restore_to_maximized = false;
  bool querying = false, requery = false;
  std::chrono::steady_clock::time_point settle_until;
};

// One page connection and the events it listens to.
struct Page {
  std::shared_ptr<IpcConnection> connection;
  std::map<std::string, std::set<std::uint64_t>> subscriptions;
};

// A channel object of a page: messages go out on that page's connection, in order.
class PageChannel final : public Channel {
 public:
  PageChannel(std::shared_ptr<IoLink> link, std::weak_ptr<IpcConnection> connection, std::uint32_t id)
      : link_(std::move(link)), connection_(std::move(connection)), id_(id) {}
  Result<void> send(const Json& message) override { return deliver(frames::channel_message(id_, message)); }
  Result<void> send_bytes(std::vector<std::uint8_t> bytes) override {
    return deliver(frames::channel_bytes(id_, bytes));
  }
  std::uint64_t id() const override { return id_; }

 private:
  template <class Frame>
  Result<void> deliver(Frame frame) {
    if (connection_.expired()) return fail(std::string(kChannelClosedText));
    bool posted = link_->post([connection = connection_, frame = std::move(frame)]() mutable {
      auto c = connection.lock();
      if (!c) return;
      if constexpr (std::is_same_v<Frame, std::string>) {
        c->send_text(std::move(frame));
      } else {
        c->send_binary(std::move(frame));
      }
    });
    if (!posted) return fail(std::string(kChannelClosedText));
    return ok();
  }
  std::shared_ptr<IoLink> link_;
  std::weak_ptr<IpcConnection> connection_;
  std::uint32_t id_;
};

struct ChromiumEngine::Impl : std::enable_shared_from_this<ChromiumEngine::Impl> {
  ChromiumOptions options;
  EngineHooks hooks;
  bool headless = false;
  std::string display;

  // Ends with stop(), which destroys whatever is still queued on it.
  std::unique_ptr<asio::io_context> io_owner = std::make_unique<asio::io_context>();
  asio::io_context& io = *io_owner;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;
  std::shared_ptr<IoLink> link = std::make_shared<IoLink>();

  ShellConfig config;
  std::unique_ptr<LoopbackServer> server;
  std::unique_ptr<CdpPipe> cdp;
  std::optional<ChildProcess> browser;
  std::vector<ChildProcess> launchers;
  std::unique_ptr<x11::Connection> x;
  std::optional<asio::posix::stream_descriptor> x_watch;
  std::optional<asio::steady_timer> x_tick;

  std::map<std::string, std::shared_ptr<Window>> windows;  // by label
  std::vector<std::string> order;                          // labels in creation order
  std::map<std::string, std::string> by_session;
  std::map<std::uint64_t, Page> pages;  // by connection id
  bool stopping = false;

  // Read from other threads.
  mutable std::mutex shared_mutex;
  std::vector<std::string> created_labels;
  std::string origin_text;
  std::optional<pid_t> browser_pid;
  std::optional<std::string> failure;
  bool accepting = true;

  Impl(ChromiumOptions o, EngineHooks h) : options(std::move(o)), hooks(std::move(h)) {
    display = options.display;
    if (display.empty()) {
      const char* env = std::getenv("DISPLAY");
      if (env != nullptr) display = env;
    }
    headless = options.mode == ChromiumOptions::Mode::Headless ||
               (options.mode == ChromiumOptions::Mode::Auto && display.empty());
  }

  // ---- running work on the I/O thread ----

  template <class T, class F>
  Result<T> on_io(F make_task) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(shared_mutex);
      if (!accepting) return fail(kNotRunningText);
      if (io.get_executor().running_in_this_thread()) return fail("the shell cannot wait on its own thread");
      // The caller holds the engine while it waits, so the task needs no hold of its own.
      asio::co_spawn(
          io,
          [make_task = std::move(make_task), promise]() mutable -> asio::awaitable<void> {
            Result<T> result = fail(kNotRunningText);
            try {
              result = co_await make_task();
            } catch (const std::exception& e) {
              result = fail(fmt::format("internal error in the shell: {}", e.what()));
            }
            promise->set_value(std::move(result));
          },
          asio::detached);
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return fail(kNotRunningText);
    }
  }

  asio::awaitable<void> sleep(std::chrono::milliseconds ms);

  // Polls `ready` every 10 ms until it holds or `deadline` passes.
  template <class F>
  asio::awaitable<bool> wait_until(F ready, Clock::time_point deadline) {
    for (;;) {
      if (ready()) co_return true;
      if (Clock::now() >= deadline || stopping) co_return false;
      co_await sleep(std::chrono::milliseconds(10));
    }
  }

  asio::awaitable<Result<Json>> call(std::string method, Json params = Json::object(), std::string session = {});
  // A created window that is still there, or null.
  std::shared_ptr<Window> find(const std::string& label);
  void publish_labels();

  // ---- posting to the UI thread ----

  // Invocations and window events wait until the setup step is queued, so the
  // application sees none before its setup has run.
  bool ui_open = false;
  std::vector<std::function<void()>> held;
  bool to_ui(std::function<void()> step);
  void open_ui();
  void post_window_event(const std::string& label, WindowEvent event);

  // ---- start and stop (chromium_shell_engine.cpp) ----

  // On the caller's thread: starts the I/O thread, then the rest on it.
  Result<void> start(const ShellConfig& shell_config);
  Result<void> start_on_io();
  Result<void> launch_browser(const std::string& app_url);
  // On the caller's thread, after run()'s loop ended.
  void stop();
  // The browser's pipe closed. A browser that exited cleanly closed its last windows
  // (the user closed them); anything else ends the run with a failure.
  void on_browser_gone();

  // ---- X events ----

  void watch_x();
  // Xlib may have read events while answering a request; a slow tick picks them up.
  void tick_x();
  void drain_x();
  std::shared_ptr<Window> window_of_x(x11::WindowId xid);
  void on_x_event(const x11::Event& e);

  // ---- DevTools events ----

  std::shared_ptr<Window> window_of_session(const std::string& session);
  void on_cdp_event(const std::string& method, const Json& params, const std::string& session);
  // A beforeunload dialog is the close request: the window-event handler answers it.
  void on_dialog(const std::shared_ptr<Window>& w, const Json& params);
  void window_gone(const std::shared_ptr<Window>& w);

  // ---- page connections (chromium_shell_pages.cpp) ----

  bool authorize(std::string_view label, std::string_view token);
  IpcConnection::Handlers connected(const std::shared_ptr<IpcConnection>& connection);
  void on_page_message(const std::shared_ptr<IpcConnection>& connection,
                       std::variant<frames::PageMessage, frames::FrameError> parsed);
  void dispatch(const std::shared_ptr<IpcConnection>& connection, frames::InvokeFrame frame);
  // On the UI thread.
  void serve_plugin(Invocation inv, std::uint64_t page_id);
  // To the pages of `label` (every page when empty) that listen to `event`.
  void send_event(const std::optional<std::string>& label, const std::string& event, const std::string& frame);
  void on_drag(const std::string& label, const frames::DragNotice& drag);
  // The paths of a batch of dropped files, read from the page's File objects.
  asio::awaitable<std::vector<std::string>> dropped_paths(std::string label, std::uint32_t batch);

  // ---- windows (chromium_shell_windows.cpp) ----

  // Keeps the X window's title at the configured one.
  void keep_title(const Window& w);
  // Reads the window's bounds and reports what changed as Moved / Resized events;
  // coalesces the bursts a drag or a resize makes. The browser learns of a change
  // from the X server itself, so a reading made right after the event may still be
  // the old one: reading goes on for a short while.
  void query_bounds(const std::shared_ptr<Window>& w);
  asio::awaitable<Result<Bounds>> read_bounds(std::shared_ptr<Window> w);
  // A tabbed window's page takes the size of its window (see Window::tabbed).
  asio::awaitable<void> fit_viewport(std::shared_ptr<Window> w, const WindowRect& rect);
  // Learns from a bounds reading: the normal rectangle (only in the normal state) and
  // whether a minimized window goes back to maximized. Right after leaving the
  // maximized or full-screen state the browser still reports the large rectangle for
  // a moment; such readings do not count as the normal rectangle.
  void remember(const std::shared_ptr<Window>& w, const Bounds& b);
  asio::awaitable<Result<void>> set_bounds(std::shared_ptr<Window> w, Json bounds);
  // Asks for a window state and waits until the browser reports it.
  asio::awaitable<Result<void>> set_state(std::shared_ptr<Window> w, std::string state);
  // As set_state; with `any_restored`, any state but minimized will do. (No callables
  // are passed into these coroutines: g++ 12 destroys such temporaries of a co_await
  // expression twice.)
  asio::awaitable<Result<void>> request_state(std::shared_ptr<Window> w, std::string state, bool any_restored);
  asio::awaitable<bool> wait_map_state(std::shared_ptr<Window> w, bool mapped);
  // Withdrawn for the window manager too (it drops WM_STATE), so properties set now
  // are not removed by its late handling of the withdrawal.
  asio::awaitable<bool> wait_withdrawn(std::shared_ptr<Window> w);
  // Asks the window manager for the states a mapped window lacks, and waits for them.
  asio::awaitable<void> ensure_states(std::shared_ptr<Window> w);
  // The _NET_WM_STATE a withdrawn window should be mapped with.
  std::vector<std::string_view> wm_states(const Window& w) const;
  asio::awaitable<Result<void>> do_open(WindowConfig cfg);
  asio::awaitable<Result<void>> open_steps(std::shared_ptr<Window> w);
  asio::awaitable<bool> document_complete(std::string session);

  asio::awaitable<Result<void>> do_show(std::string label);
  asio::awaitable<Result<void>> do_hide(std::string label);
  asio::awaitable<Result<void>> do_minimize(std::string label);
  asio::awaitable<Result<void>> do_unminimize(std::string label);
  asio::awaitable<Result<void>> do_maximize(std::string label);
  asio::awaitable<Result<void>> do_unmaximize(std::string label);
  asio::awaitable<Result<void>> do_set_focus(std::string label);
  asio::awaitable<Result<void>> do_close(std::string label);
  asio::awaitable<Result<void>> do_destroy(std::string label);
  asio::awaitable<Result<void>> do_start_dragging(std::string label);
  asio::awaitable<Result<void>> do_set_always_on_top(std::string label, bool on);
  asio::awaitable<Result<void>> do_set_ignore_cursor(std::string label, bool ignore);
  asio::awaitable<Result<void>> do_set_content_protected(std::string label, bool on);
  // The window's bounds now (and what they teach).
  asio::awaitable<Result<Bounds>> current(std::string label);
  asio::awaitable<Result<WindowPlacement>> do_placement(std::string label);
  // Normal state, then the rectangle, then the state asked for: the protocol refuses
  // a state together with a rectangle and un-maximizes oddly when given one.
  asio::awaitable<Result<void>> do_set_placement(std::string label, WindowPlacement p);
  asio::awaitable<Result<void>> do_set_title(std::string label, std::string title);
  asio::awaitable<Result<void>> do_show_window_menu(std::string label);
  asio::awaitable<Result<void>> do_disable_shortcuts(std::string label);
  asio::awaitable<Result<Json>> do_evaluate(std::string label, std::string expression);
};

}  // namespace pexolan::webview
