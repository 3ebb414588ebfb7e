#include "system/update_server.h"

#include "common/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>
#include <system_error>
#include <vector>

namespace pexolan::system {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// ---- The server ---------------------------------------------------------------------

struct UpdateServer::Shared {
  Shared(Runtime& runtime, UpdateServerOptions options)
      : io(runtime.executor()), strand(asio::make_strand(runtime.executor())), acceptor(strand),
        options(std::move(options)) {}

  Runtime::Executor io;
  asio::strand<Runtime::Executor> strand;  // the acceptor's
  tcp::acceptor acceptor;
  UpdateServerOptions options;
  std::string default_host;
  std::atomic<std::size_t> live{0};
  std::atomic<bool> stopping{false};
};

namespace {

using Shared = UpdateServer::Shared;

// One connection: its socket, and a watchdog that closes it once a whole idle
// limit passes without a byte read or written.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::chrono::milliseconds idle_limit)
      : socket_(std::move(socket)), watchdog_(socket_.get_executor()), idle_limit_(idle_limit) {}

  tcp::socket& socket() { return socket_; }
  void progressed() { ++progress_; }

  void start_watchdog() {
    watchdog_.expires_after(idle_limit_);
    watchdog_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->finished_) return;
      if (self->progress_ == self->seen_) {
        boost::system::error_code ignored;
        self->socket_.close(ignored);
        return;
      }
      self->seen_ = self->progress_;
      self->start_watchdog();
    });
  }

  void finish() {
    finished_ = true;
    watchdog_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
  asio::steady_timer watchdog_;
  std::chrono::milliseconds idle_limit_;
  std::uint64_t progress_ = 0;
  std::uint64_t seen_ = 0;
  bool finished_ = false;
};

// Counts a connection while it lives.
class LiveConnection {
 public:
  explicit LiveConnection(std::atomic<std::size_t>& live) : live_(live) {}
  ~LiveConnection() { --live_; }
  LiveConnection(const LiveConnection&) = delete;
  LiveConnection& operator=(const LiveConnection&) = delete;

 private:
  std::atomic<std::size_t>& live_;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

asio::awaitable<bool> send(Connection& connection, const void* data, std::size_t size) {
  auto [ec, written] =
      co_await asio::async_write(connection.socket(), asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
  connection.progressed();
  co_return !ec && written == size;
}

// The file's bytes, at most the size the head announced, in chunks.
asio::awaitable<void> send_file(Connection& connection, const UpdateRoute& route) {
  FileDescriptor file(::open(route.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) co_return;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) co_return;
  std::vector<char> chunk(kUpdateFileChunkBytes);
  std::uint64_t left = route.file_size;
  off_t offset = 0;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    const ssize_t got = ::pread(file.get(), chunk.data(), want, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) co_return;
    auto sent = send(connection, chunk.data(), static_cast<std::size_t>(got));
    if (!co_await std::move(sent)) co_return;
    left -= static_cast<std::uint64_t>(got);
    offset += got;
  }
}

asio::awaitable<void> serve_update_http_connection(std::shared_ptr<Shared> shared, tcp::socket socket) {
  LiveConnection counted(shared->live);
  auto connection = std::make_shared<Connection>(std::move(socket), shared->options.idle_limit);
  connection->start_watchdog();
  std::array<char, kUpdateRequestBytes> buffer{};
  auto [read_error, read] =
      co_await connection->socket().async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
  connection->progressed();
  if (read_error || read == 0) {
    connection->finish();
    co_return;
  }
  const UpdateRequest request = parse_update_request(std::string_view(buffer.data(), read));
  const UpdateRoute route = route_update_request(request, shared->options.update_dir, shared->default_host);
  const std::uint64_t length = route.kind == UpdateResponseKind::File ? route.file_size : route.body.size();
  const std::string head = update_response_head(route.kind, length);
  auto head_sent = send(*connection, head.data(), head.size());
  if (co_await std::move(head_sent) && !route.head_only) {
    if (route.kind == UpdateResponseKind::Manifest) {
      auto body_sent = send(*connection, route.body.data(), route.body.size());
      co_await std::move(body_sent);
    } else if (route.kind == UpdateResponseKind::File) {
      auto file_sent = send_file(*connection, route);
      co_await std::move(file_sent);
    }
  }
  connection->finish();
}

asio::awaitable<void> run_update_http_server(std::shared_ptr<Shared> shared) {
  for (;;) {
    auto connection_strand = asio::make_strand(shared->io);
    auto [ec, socket] =
        co_await shared->acceptor.async_accept(connection_strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!shared->stopping.load() && shared->options.announce) shared->options.announce(0);
      co_return;
    }
    if (shared->live.load() >= shared->options.max_connections) {
      boost::system::error_code ignored;
      socket.close(ignored);  // over the cap: closed at once
      continue;
    }
    ++shared->live;
    asio::co_spawn(connection_strand, serve_update_http_connection(shared, std::move(socket)), asio::detached);
  }
}

}  // namespace

Result<std::unique_ptr<UpdateServer>> UpdateServer::start(Runtime& runtime, UpdateServerOptions options) {
  auto shared = std::make_shared<Shared>(runtime, std::move(options));
  boost::system::error_code ec;
  const auto system_text = [&ec] { return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")"); };
  const auto address = asio::ip::make_address(shared->options.address, ec);
  if (ec) return system_text();
  const tcp::endpoint endpoint(address, shared->options.port);
  if (shared->acceptor.open(endpoint.protocol(), ec); ec) return system_text();
  shared->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (shared->acceptor.bind(endpoint, ec); ec) return system_text();
  if (shared->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return system_text();
  const std::uint16_t port = shared->acceptor.local_endpoint(ec).port();
  shared->default_host = "127.0.0.1:" + std::to_string(port);
  if (shared->options.announce) shared->options.announce(port);
  log_line(LogLevel::Info, "updater.server", "Servidor HTTP de atualizações LAN ativo na porta " + std::to_string(port));

  std::unique_ptr<UpdateServer> server(new UpdateServer());
  server->shared_ = shared;
  server->port_ = port;
  auto ended = std::make_shared<std::promise<void>>();
  server->ended_ = ended->get_future();
  asio::co_spawn(shared->strand, run_update_http_server(shared), [ended](std::exception_ptr) { ended->set_value(); });
  return server;
}

UpdateServer::~UpdateServer() {
  if (!shared_) return;
  shared_->stopping = true;
  asio::post(shared_->strand, [shared = shared_] {
    boost::system::error_code ignored;
    shared->acceptor.close(ignored);
  });
  // A stopped runtime never runs the close: its destruction drops the loop, which
  // breaks the promise and ends this wait as well.
  if (ended_.valid()) ended_.wait_for(std::chrono::seconds(10));
}

void UpdateServerSlot::restart(Runtime& runtime, std::optional<UpdateServerOptions> options,
                               const std::function<void(std::uint16_t)>& stopped) {
  std::lock_guard lock(mutex_);
  server_.reset();  // stopped and awaited: its listener is closed before the next bind
  if (!options) {
    if (stopped) stopped(0);
    return;
  }
  auto announce = options->announce;
  auto started = UpdateServer::start(runtime, std::move(*options));
  if (!started) {
    if (announce) announce(0);
    return;
  }
  server_ = std::move(*started);
}

std::uint16_t UpdateServerSlot::port() const {
  std::lock_guard lock(mutex_);
  return server_ ? server_->port() : 0;
}

}  // namespace pexolan::system
