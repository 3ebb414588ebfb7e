// The ServiceIPC pipe server: one instance at a time on a single-threaded runtime.
#include "platform/win/system/environment.h"
#include "platform/win/system/named_pipe.h"
#include "system/windows_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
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

// Finishes once the stop flag is seen, looking every 250 ms.
awaitable<void> stop_watcher() {
  while (!stop_seen()) co_await pause(kStopWatch);
}

awaitable<std::optional<Socket>> accept_one(Acceptor& acceptor) {
  boost::system::error_code ec;
  Socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return std::move(socket);
}

// One read of at most 256 bytes; a read that fails, or that does not come within
// the limit, is an empty request.
awaitable<std::string> read_request(Socket& socket, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  std::array<char, kServicePipeRequestLimit> buffer;
  auto read = [&]() -> awaitable<std::size_t> {
    boost::system::error_code ec;
    std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
    co_return ec ? 0 : n;
  };
  auto outcome = co_await (read() || pause(limit));
  if (outcome.index() != 0) co_return std::string();
  co_return std::string(buffer.data(), std::get<0>(outcome));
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
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  const std::filesystem::path folder = service_pipe_folder(options);
  append_service_log(fmt::format("Iniciando Named Pipe IPC em {}", kServicePipeName));
  // Clients that arrive while one is served wait in the socket's backlog.
  std::optional<Acceptor> acceptor;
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
    auto outcome = co_await (accept_one(*acceptor) || stop_watcher());
    if (outcome.index() == 1) break;
    auto& client = std::get<0>(outcome);
    if (!client) continue;  // a failed connect: at once to the next client
    co_await serve_client(std::move(*client), machine, options);
  }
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
