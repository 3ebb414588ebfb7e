#include "lan/lan_signaling_server.h"

#include "common/file_replace.h"
#include "common/oneshot.h"
#include "common/panic.h"
#include "common/runtime.h"
#include "lan/lan_signaling_async.h"
#include "lan/lan_signaling_protocol.h"
#include "lan/lan_signaling_websocket.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <source_location>
#include <vector>

namespace pexolan::lan {

namespace {

using tcp = asio::ip::tcp;
using SharedFrame = std::shared_ptr<const std::string>;
using FrameQueue = BoundedQueue<SharedFrame>;
// The token every task of one server holds; the channel closes when the last goes.
using DoneToken = std::shared_ptr<oneshot::Sender<bool>>;

constexpr std::string_view kBindFailedText = "Could not bind the LAN port; it may already be in use";
// A Close frame from the server: no status code, no reason.
constexpr char kCloseFrame[] = {static_cast<char>(0x88), 0x00};

// The registry's end of one connection's queue; dropping it closes the queue.
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {}
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      release();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ~QueueSender() { release(); }
  FrameQueue& operator*() const { return *queue_; }
  FrameQueue* operator->() const { return queue_.get(); }

 private:
  void release() {
    if (queue_) queue_->close_sender();
    queue_.reset();
  }
  std::shared_ptr<FrameQueue> queue_;
};

// Bytes queued for one connection or in flight to it, shared by the registry
// entry and the connection.
using UnsentBytes = std::shared_ptr<std::atomic<std::size_t>>;

struct Member {
  std::vector<std::string> topics;
  QueueSender queue;
  UnsentBytes unsent;
};

struct Registry {
  std::mutex mutex;
  std::map<std::uint64_t, Member> members;
};

bool holds_topic(const Member& member, std::string_view topic) {
  return std::find(member.topics.begin(), member.topics.end(), topic) != member.topics.end();
}

// Hands one publication to every other member subscribed to its topic. Members
// whose queue is full, whose unsent output would pass kLanMaxUnsentBytes, or whose
// connection has ended leave the room. Runs under the registry lock; never waits.
void relay_publication(std::map<std::uint64_t, Member>& members, std::uint64_t publisher,
                       std::string_view topic, const SharedFrame& message) {
  for (auto it = members.begin(); it != members.end();) {
    Member& member = it->second;
    if (it->first == publisher || member.topics.empty() || !holds_topic(member, topic)) {
      ++it;
      continue;
    }
    const bool fits = member.unsent->load() + message->size() <= kLanMaxUnsentBytes;
    if (fits && member.queue->try_push(message) == FrameQueue::Push::Queued) {
      member.unsent->fetch_add(message->size());
      ++it;
    } else {
      it = members.erase(it);
    }
  }
}

// Accept errors after which the listener pauses and tries again.
bool is_shortage(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int value = ec.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

// Accept errors that concern only the one pending connection.
bool is_connection_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED: case EPROTO: case EINTR: case EAGAIN: case EPERM: case ENETDOWN:
    case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP:
    case ENETUNREACH: case ETIMEDOUT: case ECONNRESET:
      return true;
    default:
      return false;
  }
}

template <class Awaitable>
void spawn_server_task(const asio::any_io_executor& executor, Awaitable task,
                     std::source_location where = std::source_location::current()) {
  asio::co_spawn(executor, std::move(task), [where](std::exception_ptr error) {
    if (error) report_escaped_exception(error, where);
  });
}

class Connection;

}  // namespace

struct LanRoomServer::Core : std::enable_shared_from_this<LanRoomServer::Core> {
  Core(asio::any_io_executor executor_in, std::string room_in, std::string token_in,
       LanRoomServerConfig config_in)
      : executor(std::move(executor_in)),
        strand(asio::make_strand(executor)),
        acceptor(strand),
        backoff(strand),
        room(std::move(room_in)),
        token(std::move(token_in)),
        config(std::move(config_in)) {
    if (!config.clock) config.clock = std::make_shared<win::SystemClock>();
  }

  asio::awaitable<void> listen(DoneToken done);
  void request_stop();
  void close_connections();
  void forget(std::uint64_t id) {
    std::lock_guard lock(tasks_mutex);
    tasks.erase(id);
  }
  // Drops the oldest connections without the token until one more from `address`
  // fits both bounds. On the strand.
  void make_room_for_pending(const asio::ip::address& address);
  // A connection has authenticated: true when it fits the cap and now counts
  // against it.
  bool admit(std::uint64_t id);

  struct Task {
    std::weak_ptr<Connection> connection;
    asio::ip::address address;
    bool pending = true;  // in handshake or awaiting authentication
  };

  asio::any_io_executor executor;
  asio::any_io_executor strand;
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  std::string room;
  std::string token;
  LanRoomServerConfig config;
  Registry registry;
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> admitted{0};
  std::atomic<bool> listening{true};
  std::atomic<bool> stopping{false};
  tcp::endpoint local;
  std::mutex tasks_mutex;
  std::map<std::uint64_t, Task> tasks;  // the running connection tasks, oldest first
  std::uint64_t counter = 0;
};

struct LanRoomServer::Done {
  oneshot::Receiver<bool> rx;
};

namespace {

using Core = LanRoomServer::Core;

// One accepted connection that holds a permit: handshake, admission, then relay.
// The connection task (a coroutine) reads; its writer (pump) writes. Both run on
// the room's strand, like every other task of the room.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Core> core, tcp::socket socket, std::uint64_t id, DoneToken done)
      : core_(std::move(core)),
        socket_(std::move(socket)),
        id_(id),
        done_(std::move(done)),
        rate_(core_->config.clock->now()),
        write_timer_(socket_.get_executor()),
        writer_finished_(socket_.get_executor()) {}

  // Also when the runtime destroys an unfinished task: the registry may still hold
  // this connection's queue, which must not call back into it any more.
  ~Connection() {
    if (queue_) queue_->close_receiver();
    core_->forget(id_);
    if (counted_) core_->admitted.fetch_sub(1);
    core_->open.fetch_sub(1);
  }

  asio::any_io_executor executor() { return socket_.get_executor(); }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    co_await serve();
    co_await finish();
  }

  // The server is stopping: end at once, without a Close frame. On the strand.
  void abort() {
    end_requested_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::awaitable<WsRead> read_message(WsMessage& out) { return read_ws_message(socket_, reader_, out); }

  // One whole write under the write deadline; false when it failed or ran late.
  asio::awaitable<bool> write_within_deadline(asio::const_buffer bytes) {
    Deadline deadline(executor(), socket_, core_->config.write_timeout);
    auto [error, count] = co_await asio::async_write(socket_, bytes, kNoThrow);
    (void)count;
    co_return !error && !deadline.expired();
  }

  asio::awaitable<void> serve() {
    {
      Deadline deadline(executor(), socket_, core_->config.handshake_timeout);
      const bool shaken = co_await ws_server_handshake(socket_, reader_);
      if (!shaken || deadline.expired() || core_->stopping) co_return;
    }
    WsMessage message;
    {
      Deadline deadline(executor(), socket_, core_->config.auth_timeout);
      const WsRead outcome = co_await read_message(message);
      // A timeout, the end of the stream, a read error or a violation: no Close frame.
      if (outcome != WsRead::Message || deadline.expired() || core_->stopping) co_return;
    }
    if (message.type != WsMessageType::Text) co_return;
    const std::optional<Frame> auth = read_frame(message.payload);
    // A full room refuses like a wrong token: the client cannot tell them apart.
    if (!auth || auth->kind != FrameKind::Auth || auth->room != core_->room || auth->token != core_->token ||
        core_->stopping || !core_->admit(id_)) {
      co_await write_within_deadline(asio::buffer(kCloseFrame, sizeof kCloseFrame));
      co_return;
    }
    counted_ = true;
    static const std::string ready = ws_frame(WsOpcode::Text, kLanReadyText);
    if (!co_await write_within_deadline(asio::buffer(ready))) co_return;
    admitted_ = true;

    // Every task of the room runs on the room's strand, so a push into this queue
    // (by a publisher's relay) starts the write at once; the write never waits.
    // The queue stops calling back (close_receiver) before this connection goes.
    queue_ = std::make_shared<FrameQueue>(kLanQueueCapacity, [this] { pump(); });
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    {
      std::lock_guard lock(core_->registry.mutex);
      core_->registry.members.emplace(id_, Member{{}, QueueSender(queue_), unsent_});
    }
    rate_ = RateWindow(core_->config.clock->now());
    pump();  // finds the queue empty: the first push wakes it

    // A failed write ends the connection at once, also when it happened while this
    // loop was busy (and so had no read to cancel).
    while (!write_failed_) {
      const WsRead outcome = co_await read_message(message);
      if (outcome != WsRead::Message || write_failed_) co_return;
      switch (message.type) {
        case WsMessageType::Ping:
          // At most one Pong is owed: a later Ping's replaces one not yet written.
          owed_pong_ = ws_frame(WsOpcode::Pong, message.payload);
          pump();
          continue;
        case WsMessageType::Pong:
          continue;
        case WsMessageType::Binary:
        case WsMessageType::Close:
          co_return;
        case WsMessageType::Text:
          if (!handle_text(message.payload)) co_return;
          continue;
      }
    }
  }

  // One admitted text message; false ends the connection.
  bool handle_text(std::string& text) {
    if (!rate_.admit(core_->config.clock->now())) return false;
    std::optional<Frame> frame = read_frame(text);
    if (!frame) return false;
    SharedFrame message;
    if (frame->kind == FrameKind::Publish) {
      if (!is_valid_topic(frame->topic) || frame->data.size() > kLanMaxDataBytes) return false;
      message = std::make_shared<const std::string>(
          ws_frame(WsOpcode::Text, room_message_text(frame->topic, frame->data)));
    }
    std::lock_guard lock(core_->registry.mutex);
    auto& members = core_->registry.members;
    switch (frame->kind) {
      case FrameKind::Auth:
        return false;
      case FrameKind::Subscribe: {
        if (!is_valid_topic(frame->topic)) return false;
        auto found = members.find(id_);
        if (found == members.end()) return false;
        std::vector<std::string>& topics = found->second.topics;
        if (holds_topic(found->second, frame->topic)) return true;
        if (topics.size() >= kLanMaxTopicsPerConnection) return false;
        topics.push_back(std::move(frame->topic));
        return true;
      }
      case FrameKind::Unsubscribe: {
        if (!is_valid_topic(frame->topic)) return false;
        auto found = members.find(id_);
        if (found != members.end()) std::erase(found->second.topics, frame->topic);
        return true;
      }
      case FrameKind::Publish:
        relay_publication(members, id_, frame->topic, message);
        return true;
    }
    return false;
  }

  // Writes what is pending (the owed Pong first, then queued messages): a
  // non-blocking gather write, and only what the socket does not take at once goes
  // out asynchronously, under the write deadline, during which later messages wait
  // in the queue. On the strand.
  void pump() {
    while (!writing_ && !writer_done_ && !end_requested_) {
      release_written();
      pong_.clear();
      if (owed_pong_) pong_ = std::move(*std::exchange(owed_pong_, std::nullopt));
      const auto take = queue_->take_all(frames_);
      if (pong_.empty() && frames_.empty()) {
        if (take == FrameQueue::Take::Finished) writer_ended();  // dropped from the room, all sent
        return;
      }
      buffers_.clear();
      std::size_t total = 0;
      if (!pong_.empty()) buffers_.push_back(asio::buffer(pong_));
      for (const SharedFrame& frame : frames_) buffers_.push_back(asio::buffer(*frame));
      for (const auto& buffer : buffers_) total += buffer.size();
      boost::system::error_code ec;
      const std::size_t written = socket_.write_some(buffers_, ec);
      if (!ec && written == total) continue;
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        write_failed();
        return;
      }
      // The rest, asynchronously.
      std::size_t skip = written;
      auto first = buffers_.begin();
      while (first != buffers_.end() && skip >= first->size()) {
        skip -= first->size();
        ++first;
      }
      buffers_.erase(buffers_.begin(), first);
      if (!buffers_.empty()) buffers_.front() += skip;
      writing_ = true;
      const std::uint64_t generation = ++write_generation_;
      write_timer_.expires_after(core_->config.write_timeout);
      write_timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& error) {
        if (error || !self->writing_ || self->write_generation_ != generation) return;
        // The peer takes nothing: end the write, which ends the connection.
        boost::system::error_code ignored;
        self->socket_.cancel(ignored);
      });
      asio::async_write(socket_, buffers_, [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
        self->writing_ = false;
        self->write_timer_.cancel();
        if (error) {
          self->write_failed();
          return;
        }
        if (self->end_requested_) {
          self->writer_finished_.notify();
          return;
        }
        self->pump();
      });
      return;
    }
  }

  // The messages of the last write have left: they no longer count as unsent.
  void release_written() {
    std::size_t bytes = 0;
    for (const SharedFrame& frame : frames_) bytes += frame->size();
    unsent_->fetch_sub(bytes);
    frames_.clear();
  }

  void write_failed() {
    write_failed_ = true;
    writer_ended();
  }

  // Nothing more will be written: the queue is finished or a write failed.
  void writer_ended() {
    writer_done_ = true;
    queue_->close_receiver();
    writer_finished_.notify();
    if (!end_requested_) {
      // The reader is still waiting on the socket: end it too.
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    }
  }

  asio::awaitable<void> finish() {
    end_requested_ = true;
    if (queue_) queue_->close_receiver();
    {
      std::lock_guard lock(core_->registry.mutex);
      core_->registry.members.erase(id_);
    }
    // Bounded by the write deadline of the write in flight.
    if (writing_) co_await writer_finished_.wait();
    // A socket that failed a write gets no Close frame.
    if (admitted_ && !core_->stopping && !write_failed_) {
      co_await write_within_deadline(asio::buffer(kCloseFrame, sizeof kCloseFrame));
    }
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    core_->forget(id_);
  }

  std::shared_ptr<Core> core_;
  tcp::socket socket_;
  std::uint64_t id_;
  DoneToken done_;
  WsReader reader_{true};
  RateWindow rate_;
  std::shared_ptr<FrameQueue> queue_;
  UnsentBytes unsent_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::optional<std::string> owed_pong_;  // the Pong not yet written
  std::string pong_;                      // the Pong being written
  std::vector<SharedFrame> frames_;       // queued messages being written
  std::vector<asio::const_buffer> buffers_;
  asio::steady_timer write_timer_;
  std::uint64_t write_generation_ = 0;
  StrandSignal writer_finished_;
  bool admitted_ = false;  // the ready frame went out
  bool counted_ = false;   // counts against the room's cap
  bool writing_ = false;
  bool writer_done_ = false;
  bool write_failed_ = false;
  bool end_requested_ = false;
};

}  // namespace

asio::awaitable<void> LanRoomServer::Core::listen(DoneToken done) {
  auto self = shared_from_this();
  for (;;) {
    // The room's connections share the listener's strand: a relay writes to the
    // receivers directly, with no hand-over between threads.
    tcp::socket socket(strand);
    auto [ec] = co_await acceptor.async_accept(socket, kNoThrow);
    if (stopping) break;
    if (ec) {
      if (config.on_accept_error) config.on_accept_error(ec);
      if (is_shortage(ec)) {
        backoff.expires_after(config.accept_backoff);
        co_await backoff.async_wait(kNoThrow);
        if (stopping) break;
        continue;
      }
      if (is_connection_error(ec)) continue;
      break;
    }
    // A full room refuses at once; one with room makes room among the connections
    // without the token.
    boost::system::error_code ignored;
    const tcp::endpoint peer = socket.remote_endpoint(ignored);
    if (admitted.load() >= kLanMaxConnections || ignored) {
      socket.close(ignored);
      continue;
    }
    make_room_for_pending(peer.address());
    // Small signalling frames go out at once rather than waiting for Nagle.
    socket.set_option(tcp::no_delay(true), ignored);
    open.fetch_add(1);
    const std::uint64_t id = ++counter;
    auto connection = std::make_shared<Connection>(self, std::move(socket), id, done);
    {
      std::lock_guard lock(tasks_mutex);
      tasks.emplace(id, Task{connection, peer.address(), true});
    }
    spawn_server_task(connection->executor(), connection->run());
  }
  listening = false;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  close_connections();
}

void LanRoomServer::Core::request_stop() {
  asio::post(strand, [self = shared_from_this()] {
    self->stopping = true;
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
    self->backoff.cancel();
    self->close_connections();
  });
}

void LanRoomServer::Core::make_room_for_pending(const asio::ip::address& address) {
  std::vector<std::shared_ptr<Connection>> dropped;
  {
    std::lock_guard lock(tasks_mutex);
    std::size_t pending = 0;
    std::size_t from_address = 0;
    for (const auto& [id, task] : tasks) {
      if (!task.pending) continue;
      ++pending;
      if (task.address == address) ++from_address;
    }
    // The map is in id order, so the first candidates are the oldest.
    for (auto& [id, task] : tasks) {
      if (pending < kLanMaxPendingConnections && from_address < kLanMaxPendingPerAddress) break;
      if (!task.pending) continue;
      const bool same_address = task.address == address;
      if (pending < kLanMaxPendingConnections && !same_address) continue;
      task.pending = false;  // on its way out
      --pending;
      if (same_address) --from_address;
      if (auto connection = task.connection.lock()) dropped.push_back(std::move(connection));
    }
  }
  for (auto& connection : dropped) connection->abort();
}

bool LanRoomServer::Core::admit(std::uint64_t id) {
  std::lock_guard lock(tasks_mutex);
  auto found = tasks.find(id);
  if (found == tasks.end() || !found->second.pending || admitted.load() >= kLanMaxConnections) return false;
  found->second.pending = false;
  admitted.fetch_add(1);
  return true;
}

void LanRoomServer::Core::close_connections() {
  std::vector<std::shared_ptr<Connection>> running;
  {
    std::lock_guard lock(tasks_mutex);
    for (auto& [id, task] : tasks) {
      if (auto connection = task.connection.lock()) running.push_back(std::move(connection));
    }
  }
  for (auto& connection : running) {
    asio::post(connection->executor(), [connection] { connection->abort(); });
  }
}

Result<std::shared_ptr<LanRoomServer>> LanRoomServer::start(asio::any_io_executor executor,
                                                            const tcp::endpoint& endpoint, std::string room,
                                                            std::string token, LanRoomServerConfig config) {
  auto core = std::make_shared<Core>(std::move(executor), std::move(room), std::move(token), std::move(config));
  boost::system::error_code ec;
  core->acceptor.open(endpoint.protocol(), ec);
  // Linux refuses to bind a port that closed connections still hold in TIME_WAIT
  // unless SO_REUSEADDR is set; with it a port is still never shared with another
  // listener (that would take SO_REUSEPORT), so a taken port is refused as before
  // and a stopped room's port can be hosted on again at once.
  if (!ec) core->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) core->acceptor.bind(endpoint, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(std::string(kBindFailedText));
  core->acceptor.non_blocking(true, ec);
  if (ec) return fail(os_error_text(ec.value()));
  core->local = core->acceptor.local_endpoint(ec);

  auto [tx, rx] = oneshot::channel<bool>();
  auto done = std::make_shared<Done>(Done{std::move(rx)});
  auto token_holder = std::make_shared<oneshot::Sender<bool>>(std::move(tx));
  spawn_server_task(core->strand, core->listen(std::move(token_holder)));
  return std::shared_ptr<LanRoomServer>(new LanRoomServer(std::move(core), std::move(done)));
}

LanRoomServer::LanRoomServer(std::shared_ptr<Core> core, std::shared_ptr<Done> done)
    : core_(std::move(core)), done_(std::move(done)) {}

LanRoomServer::~LanRoomServer() { core_->request_stop(); }

tcp::endpoint LanRoomServer::local_endpoint() const { return core_->local; }

bool LanRoomServer::serving() const { return core_->listening.load(); }

asio::awaitable<void> LanRoomServer::stop() {
  core_->request_stop();
  (void)co_await async_recv(done_->rx);
}

void LanRoomServer::stop_and_wait() {
  core_->request_stop();
  (void)done_->rx.recv();
}

std::size_t LanRoomServer::open_connections() const { return core_->open.load(); }

std::size_t LanRoomServer::admitted_connections() const { return core_->admitted.load(); }

std::size_t LanRoomServer::pending_connections() const {
  std::lock_guard lock(core_->tasks_mutex);
  return static_cast<std::size_t>(
      std::count_if(core_->tasks.begin(), core_->tasks.end(), [](const auto& item) { return item.second.pending; }));
}

std::size_t LanRoomServer::room_members() const {
  std::lock_guard lock(core_->registry.mutex);
  return core_->registry.members.size();
}

}  // namespace pexolan::lan
