// The ServiceIPC pipe server on a single-threaded runtime: clients are served side by
// side, each within a short deadline, so a silent one delays no other.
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

#include <unistd.h>

#include <array>
#include <map>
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
// What is read and dropped after the reply, so that a request longer than what is
// judged ends with the stream's end and not with a reset.
constexpr std::size_t kMaxDrainBytes = 64 * 1024;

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

// Reads and drops what the client still sends, until its end, `kMaxDrainBytes` or
// the limit.
awaitable<void> drain(Socket& socket, std::chrono::milliseconds limit) {
  asio::steady_timer timer(socket.get_executor(), limit);
  timer.async_wait([&socket](const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    if (!ec) socket.cancel(ignored);
  });
  std::array<char, 4096> buffer;
  std::size_t dropped = 0;
  while (dropped < kMaxDrainBytes) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    dropped += n;
  }
  timer.cancel();
}

// The clients being served, by user; the runtime has one thread, so no lock.
struct Clients {
  std::map<unsigned, std::size_t> by_user;
  std::size_t all = 0;
};

class ClientSlot {
 public:
  ClientSlot(Clients& clients, unsigned uid) : clients_(clients), uid_(uid) {
    ++clients_.all;
    ++clients_.by_user[uid_];
  }
  ~ClientSlot() {
    --clients_.all;
    if (--clients_.by_user[uid_] == 0) clients_.by_user.erase(uid_);
  }
  ClientSlot(const ClientSlot&) = delete;
  ClientSlot& operator=(const ClientSlot&) = delete;

 private:
  Clients& clients_;
  unsigned uid_;
};

awaitable<void> serve_client(Socket socket, win::Machine& machine, const ServiceRoleOptions& options,
                             std::shared_ptr<Clients> clients, unsigned uid) {
  ClientSlot slot(*clients, uid);
  const std::string request = decode_service_pipe_request(co_await read_request(socket, options.request_limit));
  const std::string reply = service_pipe_reply(request, [&machine] { return attach_input_desktop(machine); });
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(use_awaitable, ec));
  if (!ec) {
    socket.shutdown(Socket::shutdown_send, ec);
    co_await drain(socket, options.request_limit);
  }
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
  auto clients = std::make_shared<Clients>();
  bool refusal_logged = false;
  for (;;) {
    if (stop_seen()) break;
    if (!acceptor) {
      auto listener = win::create_pipe_listener(folder, kServicePipeName);
      if (!listener) {
        // Said once, so that a folder someone else holds is not a silent outage,
        // and a log no one can fill by keeping it held.
        if (!refusal_logged) {
          append_service_log(fmt::format("Falha ao criar Named Pipe ServiceIPC: {}", listener.error().text()));
          refusal_logged = true;
        }
        co_await pause(kCreateRetry);
        continue;
      }
      refusal_logged = false;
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
    const unsigned uid = win::pipe_client_uid(client->native_handle()).value_or(~0U);
    const auto found = clients->by_user.find(uid);
    if (clients->all >= kMaxServicePipeClients || (found != clients->by_user.end() && found->second >= kMaxServicePipeClientsPerUser)) {
      boost::system::error_code ignored;
      client->close(ignored);
      continue;
    }
    asio::co_spawn(executor, serve_client(std::move(*client), machine, options, clients, uid), asio::detached);
  }
  listening->done = true;
  append_service_log("Named Pipe ServiceIPC encerrado.");
}

}  // namespace

std::filesystem::path service_pipe_folder(const ServiceRoleOptions& options) {
  if (!options.pipe_folder.empty()) return options.pipe_folder;
  // Named for its user, and apart from that user's private folder "pexolan-<uid>"
  // (mode 0700), since other users must reach the pipe. A folder of this name that
  // someone else made first is refused, and the refusal logged.
  return win::temp_dir() / fmt::format("pexolan-service-{}", ::geteuid());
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
