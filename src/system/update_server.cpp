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

#include <algorithm>
#include <array>
#include <map>
#include <atomic>
#include <future>
#include <system_error>
#include <vector>

namespace pexolan::system {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// ---- The server ---------------------------------------------------------------------

namespace {
class Connection;
}  // namespace

struct UpdateServer::Shared {
  Shared(Runtime& runtime, UpdateServerOptions options)
      : io(runtime.executor()), strand(asio::make_strand(runtime.executor())), acceptor(strand),
        options(std::move(options)) {}

  Runtime::Executor io;
  asio::strand<Runtime::Executor> strand;  // the acceptor's
  tcp::acceptor acceptor;
  UpdateServerOptions options;
  std::string default_host;
  std::atomic<bool> stopping{false};

  // The live connections by client address, so that no one address (a stranger
  // needs no credentials here) can hold the server: each address keeps at most a few
  // connections that have not sent their request yet, its oldest such one closed
  // for a newer one, and a share of the whole cap.
  struct Member {
    std::uint64_t id = 0;
    std::weak_ptr<Connection> connection;
    bool idle = true;  // no request read yet
  };
  std::mutex members_mutex;
  std::map<asio::ip::address, std::vector<Member>> members;  // in accept order
  std::size_t live = 0;
  std::uint64_t next_id = 0;
};

namespace {

using Shared = UpdateServer::Shared;

// One connection: its socket, and a watchdog that closes it once a whole idle
// limit passes without a byte read or written.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::chrono::milliseconds idle_limit)
      : socket_(std::move(socket)), watchdog_(socket_.get_executor()), idle_limit_(idle_limit) {}

  // Closes the socket from another strand; the pending read then ends the task.
  void close_from_outside() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
  }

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

// A connection's place in the table of its address while it lives; leaving twice,
// or after being evicted, does nothing.
class Membership {
 public:
  Membership(Shared& shared, asio::ip::address address, std::uint64_t id)
      : shared_(shared), address_(std::move(address)), id_(id) {}
  ~Membership() {
    std::lock_guard lock(shared_.members_mutex);
    auto found = shared_.members.find(address_);
    if (found == shared_.members.end()) return;
    auto& list = found->second;
    const auto before = list.size();
    std::erase_if(list, [&](const Shared::Member& m) { return m.id == id_; });
    shared_.live -= before - list.size();
    if (list.empty()) shared_.members.erase(found);
  }
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;

  // The request arrived: no longer one of the address's idle connections.
  void request_read() {
    std::lock_guard lock(shared_.members_mutex);
    auto found = shared_.members.find(address_);
    if (found == shared_.members.end()) return;
    for (auto& m : found->second) {
      if (m.id == id_) m.idle = false;
    }
  }

 private:
  Shared& shared_;
  asio::ip::address address_;
  std::uint64_t id_;
};

// Admits a connection from `address`, or refuses it (nothing). Runs on the acceptor's
// strand; an evicted connection is out of the table at once and closed on its own
// strand.
std::optional<std::uint64_t> admit(Shared& shared, const asio::ip::address& address,
                                   const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(shared.members_mutex);
  auto& list = shared.members[address];
  const auto evict_oldest_idle = [&] {
    auto oldest = std::find_if(list.begin(), list.end(), [](const Shared::Member& m) { return m.idle; });
    if (oldest == list.end()) return false;
    if (auto held = oldest->connection.lock()) held->close_from_outside();
    list.erase(oldest);
    --shared.live;
    return true;
  };
  const auto idle = static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [](const Shared::Member& m) { return m.idle; }));
  if (idle >= kMaxIdleUpdateConnectionsPerAddress) evict_oldest_idle();
  const std::size_t share = std::min(shared.options.max_connections, kMaxUpdateConnectionsPerAddress);
  if (list.size() >= share || shared.live >= shared.options.max_connections) {
    if (list.empty()) shared.members.erase(address);
    return std::nullopt;
  }
  const std::uint64_t id = ++shared.next_id;
  list.push_back(Shared::Member{id, connection, true});
  ++shared.live;
  return id;
}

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
  // Never through a link put at the name since it was routed.
  FileDescriptor file(::open(route.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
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

asio::awaitable<void> serve_update_http_connection(std::shared_ptr<Shared> shared,
                                                  std::shared_ptr<Connection> connection, asio::ip::address address,
                                                  std::uint64_t id) {
  Membership member(*shared, std::move(address), id);
  connection->start_watchdog();
  std::array<char, kUpdateRequestBytes> buffer{};
  auto [read_error, read] =
      co_await connection->socket().async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
  connection->progressed();
  if (read_error || read == 0) {
    connection->finish();
    co_return;
  }
  member.request_read();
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
    boost::system::error_code peer_error;
    const asio::ip::address address = socket.remote_endpoint(peer_error).address();
    if (peer_error) continue;  // gone already; the socket closes with it
    auto connection = std::make_shared<Connection>(std::move(socket), shared->options.idle_limit);
    const auto id = admit(*shared, address, connection);
    if (!id) {
      connection->finish();  // over the address's share or the cap: closed at once
      continue;
    }
    asio::co_spawn(connection_strand, serve_update_http_connection(shared, std::move(connection), address, *id),
                   asio::detached);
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
