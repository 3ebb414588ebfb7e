/*
 * Keeps one application instance running and lets a later start bring the first one's window
 * forward. ensure_single_instance claims a named mutex; the process that finds it already there
 * sends a wake message, raises the window by title and gets false. In the first instance
 * start_wake_listener spawns serve_wake_pipe, which answers each connection from the same user by
 * showing the main window. The claimed mutex sits in one process-wide slot until
 * release_single_instance_mutex gives it up, after which another start can become the first
 * instance.
 */
#include "shell/single_instance.h"

#include "common/log.h"
#include "common/runtime.h"
#include "platform/webview/shell.h"
#include "platform/win/system/named_objects.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>

namespace pexolan::shell {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kWakeMessage = "WAKE\n";
constexpr auto kPipeRetryDelay = std::chrono::milliseconds(500);
constexpr std::size_t kWakeReadBuffer = 64;
// How long the listener waits for a connected client's message.
constexpr auto kWakeReadDeadline = std::chrono::milliseconds(500);

// The process-wide slot holding the mutex while this process is the first instance.
struct InstanceMutexSlot {
  // Guards handle, which is set in ensure_single_instance and swapped out in
  // release_single_instance_mutex.
  std::mutex mutex;
  win::NamedMutex handle;
};

InstanceMutexSlot& instance_mutex() {
  static InstanceMutexSlot slot;
  return slot;
}

bool has_arg(const std::vector<std::string>& args, std::string_view arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

void wake_first_instance() {
  auto pipe = win::open_named_pipe_client(kWakePipeName);
  // A failed connection is ignored: the caller still tries to raise the window by its title.
  if (!pipe) return;
  (void)!::write(pipe->get(), kWakeMessage.data(), kWakeMessage.size());
}

}  // namespace

bool ensure_single_instance(const std::vector<std::string>& args, const RaiseWindowByTitle& raise_window) {
  // Processes in these two roles return before the mutex is created, so they can run beside an
  // instance without counting as one.
  if (has_arg(args, "--helper") || has_arg(args, "--service")) return true;
  auto created = win::create_named_mutex(kInstanceMutexName);
  if (!created) {
    // The application runs unguarded; say why, since a second start will not find it.
    log_line(LogLevel::Warn, "single_instance", "Running without the single-instance check: " + created.error().text());
    return true;
  }
  if (created->already_existed) {
    wake_first_instance();
    if (raise_window) (void)raise_window(kMainWindowTitle);
    return false;
  }
  std::lock_guard lock(instance_mutex().mutex);
  // The handle has to outlive this function: Windows removes a named mutex when its last handle
  // closes, and a later start would then take itself for the first instance.
  instance_mutex().handle = std::move(created->mutex);
  return true;
}

void release_single_instance_mutex() {
  win::NamedMutex released;
  {
    std::lock_guard lock(instance_mutex().mutex);
    // Swapping leaves an empty handle in the slot, so a repeated call releases nothing, and the
    // release itself runs outside the lock.
    std::swap(released, instance_mutex().handle);
  }
  released.release();
}

void show_main_window_now(webview::Shell& shell) {
  if (!shell.has_window("main")) return;
  (void)shell.unminimize("main");
  (void)shell.show("main");
  (void)shell.set_focus("main");
}

void hide_main_window_now(webview::Shell& shell) {
  if (!shell.has_window("main")) return;
  if (shell.has_tray_host()) {
    (void)shell.hide("main");
  } else {
    (void)shell.minimize("main");
  }
}

asio::awaitable<void> serve_wake_pipe(AppHandle app) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer retry(executor);
  for (;;) {
    auto server = win::create_named_pipe_server(kWakePipeName);
    if (!server) {
      retry.expires_after(kPipeRetryDelay);
      co_await retry.async_wait(asio::use_awaitable);
      continue;
    }
    // The acceptor takes over the native handle. The server object must give it up afterwards, or
    // both would close the same handle.
    asio::local::stream_protocol::acceptor acceptor(executor, asio::local::stream_protocol(), server->get());
    (void)server->release();
    for (;;) {
      boost::system::error_code ec;
      auto client = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;  // drop this pipe and make a new one
      // A connection from another user is dropped here, before the window is touched; the loop
      // goes back to accepting on the same pipe.
      if (!win::peer_is_same_user(client.native_handle())) continue;
      // Whatever the client sends, or nothing: after the deadline the window shows and
      // the next client is served, so a client that stays silent holds up nobody.
      std::array<char, kWakeReadBuffer> buffer{};
      asio::steady_timer deadline(executor);
      deadline.expires_after(kWakeReadDeadline);
      // Both operations report into error codes instead of throwing, so a client that hangs up
      // early finishes the wait like one that wrote something. Whichever operation ends first
      // cancels the other.
      boost::system::error_code read_ec, wait_ec;
      (void)co_await (client.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, read_ec)) ||
                      deadline.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec)));
      show_main_window_now(app->shell);
    }
  }
}

void start_wake_listener(const AppHandle& app) {
  if (has_arg(app->args, "--service")) return;
  app->runtime.spawn(serve_wake_pipe(app));
}

}  // namespace pexolan::shell
