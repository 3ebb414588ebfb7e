// The ServiceIPC pipe server: one instance at a time on a single-threaded runtime.
#include "platform/win/system/environment.h"
#include "platform/win/system/named_pipe.h"
#include "system/windows_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <memory>
#include <optional>

namespace pexolan::system {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

namespace {

constexpr std::chrono::milliseconds kCreateRetry{400};
constexpr std::chrono::milliseconds kStopWatch{250};
constexpr std::string_view kFolderName = "pexolan-service";

bool stop_seen() { return service_stop_requested.load(std::memory_order_relaxed); }

awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
}

// Looks at the stop flag every 250 ms while the server waits for a client, and
// ends that wait once the flag is seen (a client being served is not interrupted:
// its accept has already completed).
struct Listening {
  std::optional<Acceptor> acceptor;
  bool done = false;  // the server has ended
};

awaitable<void> stop_watcher(std::shared_ptr<Listening> listening) {
  while (!listening->done && !stop_seen()) co_await pause(kStopWatch);
  boost::system::error_code ignored;
  if (listening->acceptor) listening->acceptor->cancel(ignored);
}

awaitable<std::optional<Socket>> accept_one(Acceptor& acceptor) {
  boost::system::error_code ec;
  Socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return std::move(socket);
}

// One read of at most 256 bytes; a read that fails, or that does not come within
// the limit (the timer then cancels it), is an empty request.
awaitable<std::string> read_request(Socket& socket, std::chrono::milliseconds limit) {
  std::array<char, kServicePipeRequestLimit> buffer;
  asio::steady_timer timer(socket.get_executor(), limit);
  timer.async_wait([&socket](const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    if (!ec) socket.cancel(ignored);
  });
  boost::system::error_code ec;
  const std::size_t n =
      co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
  timer.cancel();
  co_return ec ? std::string() : std::string(buffer.data(), n);
}

awaitable<void> serve_client(Socket socket, win::Machine& machine, const ServiceRoleOptions& options) {
  if (auto uid = win::pipe_client_uid(socket.native_handle())) {
    append_service_log(fmt::format("ServiceIPC cliente uid={}", *uid));
  }
  const std::string request = decode_service_pipe_request(co_await read_request(socket, options.request_limit));
  const std::string reply = service_pipe_reply(request, [&machine] { return attach_input_desktop(machine); });
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(use_awaitable, ec));
  socket.close(ec);
}

awaitable<void> serve_service_ipc_pipe(win::Machine& machine, const ServiceRoleOptions& options) {
  const auto executor = co_await asio::this_coro::executor;
  const std::filesystem::path folder = service_pipe_folder(options);
  append_service_log(fmt::format("Iniciando Named Pipe IPC em {}", kServicePipeName));
  // Clients that arrive while one is served wait in the socket's backlog.
  // Shared with the stop watcher, which may outlive this task by one pause.
  auto listening = std::make_shared<Listening>();
  std::optional<Acceptor>& acceptor = listening->acceptor;
  asio::co_spawn(executor, stop_watcher(listening), asio::detached);
  for (;;) {
    if (stop_seen()) break;
    if (!acceptor) {
      auto listener = win::create_pipe_listener(folder, kServicePipeName);
      if (!listener) {
        co_await pause(kCreateRetry);
        continue;
      }
      boost::system::error_code ec;
      acceptor.emplace(executor);
      acceptor->assign(asio::local::stream_protocol(), listener->release(), ec);
      if (ec) {
        acceptor.reset();
        co_await pause(kCreateRetry);
        continue;
      }
    }
    auto client = co_await accept_one(*acceptor);
    if (!client) continue;  // a failed connect (or the stop watcher's cancel): look again
    co_await serve_client(std::move(*client), machine, options);
  }
  listening->done = true;
  append_service_log("Named Pipe ServiceIPC encerrado.");
}

}  // namespace

std::filesystem::path service_pipe_folder(const ServiceRoleOptions& options) {
  if (!options.pipe_folder.empty()) return options.pipe_folder;
  return win::temp_dir() / kFolderName;
}

void run_service_ipc_thread(win::Machine& machine, const ServiceRoleOptions& options) {
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception& e) {
    (void)e;
    append_service_log("Falha ao criar runtime io_context de thread única para ServiceIPC");
    return;
  }
  asio::co_spawn(*runtime, serve_service_ipc_pipe(machine, options), asio::detached);
  runtime->run();
}

}  // namespace pexolan::system
