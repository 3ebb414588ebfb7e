// The serving and receiving tasks of the direct file link, coroutines on the shared
// runtime. Each wait that has a limit races a timer; a stopped task leaves at its
// current wait and runs no later step.
#include "common/file_replace.h"
#include "common/runtime.h"
#include "files/chat_file_direct_link.h"
#include "files/chat_files.h"
#include "files/chat_files_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>

namespace pexolan::files {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kMappingProtocol = "TCP";

// Leaves the task with the runtime's aborted-operation error once it was asked to
// stop, also after a wait that could not be interrupted (a read on the blocking pool).
asio::awaitable<void> stop_point() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// `op` against `timer`: whichever ends first cancels the other. The completion
// order comes first (order[0] == 1: the timer ended the wait), then the operation's
// values, then the timer's error code.
template <class Op>
auto race(asio::steady_timer& timer, Op op) {
  return asio::experimental::make_parallel_group(std::move(op), timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The next connection: one already waiting is taken even after the deadline, which
// only ends a wait. Nothing when the deadline ended the wait or accepting failed.
asio::awaitable<std::optional<tcp::socket>> accept_before(tcp::acceptor& listener, asio::steady_timer& timer,
                                                          Clock::time_point deadline) {
  boost::system::error_code ec;
  tcp::socket waiting = listener.accept(ec);
  if (!ec) co_return std::move(waiting);
  if (!would_block(ec) || Clock::now() >= deadline) co_return std::nullopt;
  timer.expires_at(deadline);
  auto accept = listener.async_accept(asio::deferred);
  auto [order, accepted, socket, timer_ec] = co_await race(timer, std::move(accept));
  co_await stop_point();
  if (order[0] == 1 || accepted) co_return std::nullopt;
  co_return std::move(socket);
}

// The authenticated stream, or nothing when the connection failed or was late.
asio::awaitable<std::unique_ptr<DirectTlsStream>> authenticate_within(ServeArgs& args, tcp::socket connection,
                                                                      asio::steady_timer& timer) {
  timer.expires_after(args.limits.authentication);
  auto body = authenticate_direct_connection(*args.server, std::move(connection), args.token);
  auto authentication = asio::co_spawn(args.handle->strand(), std::move(body), asio::deferred);
  auto [order, thrown, stream, timer_ec] = co_await race(timer, std::move(authentication));
  co_await stop_point();
  if (order[0] == 1 || thrown || !stream) co_return nullptr;
  co_return std::move(*stream);
}

// Reads of the source: bytes read at `offset`, 0 at its end. What the page cache holds
// is copied on the worker; the blocking pool reads only what would wait for the disk,
// as its hand-off and the way back cost two thread switches per piece.
asio::awaitable<Result<std::size_t>> read_source_piece(Runtime& runtime, int fd, std::span<std::uint8_t> piece,
                                                       std::uint64_t offset) {
  if (const std::size_t cached = read_from_page_cache(fd, piece, offset); cached > 0) co_return cached;
  auto read = [fd, piece, offset]() -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(os_error_text(errno));
    }
  };
  Result<std::size_t> result = fail("Direct file source read failed");
  try {
    result = co_await runtime.spawn_blocking(std::move(read));
  } catch (const std::exception& e) {
    result = fail(e.what());
  }
  co_await stop_point();
  co_return result;
}

// Writes `bytes` to the peer within the write limit: false when the limit ran out or
// the write failed.
asio::awaitable<bool> write_piece(ServeArgs& args, DirectTlsStream& stream, asio::steady_timer& timer,
                                  std::span<const std::uint8_t> bytes) {
  timer.expires_after(args.limits.io);
  auto write = asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), asio::deferred);
  auto [order, written, count, timer_ec] = co_await race(timer, std::move(write));
  co_await stop_point();
  co_return order[0] == 0 && !written;
}

// Sends the whole source, then closes the TLS session. False when the transfer
// ended early (the connection is then dropped without a close notification).
// The next piece is read on the blocking pool while the current one is written, so
// the connection does not wait for the file between pieces; a failed read still ends
// the transfer after the pieces before it, as when the two took turns.
asio::awaitable<bool> send_source(ServeArgs& args, DirectTlsStream& stream, asio::steady_timer& timer) {
  std::vector<std::uint8_t> buffers[2] = {std::vector<std::uint8_t>(kDirectChunkBytes),
                                          std::vector<std::uint8_t>(kDirectChunkBytes)};
  const auto piece = [&](std::size_t which, std::uint64_t at) {
    return std::span(buffers[which].data(),
                     static_cast<std::size_t>(std::min<std::uint64_t>(kDirectChunkBytes, args.size - at)));
  };
  const auto executor = co_await asio::this_coro::executor;
  std::uint64_t sent = 0;
  std::size_t current = 0;
  Result<std::size_t> read = std::size_t{0};
  if (args.size > 0) read = co_await read_source_piece(*args.runtime, args.source.get(), piece(0, 0), 0);
  while (sent < args.size) {
    if (!read || *read == 0) co_return false;
    const std::size_t length = *read;
    const std::span<const std::uint8_t> bytes(buffers[current].data(), length);
    const std::uint64_t next = sent + length;
    if (next >= args.size) {
      if (!co_await write_piece(args, stream, timer, bytes)) co_return false;
      sent = next;
      break;
    }
    const std::size_t other = 1 - current;
    auto writing = asio::co_spawn(executor, write_piece(args, stream, timer, bytes), asio::deferred);
    auto reading = asio::co_spawn(
        executor, read_source_piece(*args.runtime, args.source.get(), piece(other, next), next), asio::deferred);
    auto [order, write_thrown, written, read_thrown, next_read] =
        co_await asio::experimental::make_parallel_group(std::move(writing), std::move(reading))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    co_await stop_point();
    if (write_thrown) std::rethrow_exception(write_thrown);
    if (read_thrown) std::rethrow_exception(read_thrown);
    if (!written) co_return false;
    sent = next;
    read = std::move(next_read);
    current = other;
  }
  // The close notification goes out without waiting for the receiver's: it reads
  // exactly the announced size and may leave without answering.
  SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
  timer.expires_after(args.limits.io);
  auto shutdown = stream.async_shutdown(asio::deferred);
  auto [order, closed, timer_ec] = co_await race(timer, std::move(shutdown));
  co_await stop_point();
  if (order[0] == 0) {
    boost::system::error_code ec;
    stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
  }
  co_return true;
}

// The accept loop and the serving of the first authenticated connection.
asio::awaitable<void> accept_and_serve(ServeArgs& args) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  args.listener.non_blocking(true, ec);
  if (ec) co_return;
  const Clock::time_point deadline = Clock::now() + args.limits.accept_window;
  for (int attempts = 0; attempts < args.limits.authentication_attempts;) {
    ++attempts;
    auto connection = co_await accept_before(args.listener, timer, deadline);
    if (!connection) co_return;
    connection->set_option(tcp::no_delay(true), ec);
    if (ec) co_return;
    auto stream = co_await authenticate_within(args, std::move(*connection), timer);
    if (!stream) continue;
    // One authenticated receiver per offer: later ones are refused by the system.
    args.listener.close(ec);
    co_await send_source(args, *stream, timer);
    co_return;
  }
}

// The limit on each single read of the receiving side, at the cost of one clock
// reading per read: one timer sleeps until the current read's deadline and, when it
// finds that deadline passed, cancels the connection's reads. Ended with its owner.
class ReadWatchdog {
 public:
  ReadWatchdog(const asio::any_io_executor& executor, const std::shared_ptr<DirectTlsStream>& stream,
               std::chrono::nanoseconds limit)
      : state_(std::make_shared<State>(executor, stream)), limit_(limit) {
    arm();
    asio::co_spawn(executor, watch(state_), asio::detached);
  }
  ~ReadWatchdog() {
    state_->done = true;
    state_->timer.cancel();
  }
  ReadWatchdog(const ReadWatchdog&) = delete;
  ReadWatchdog& operator=(const ReadWatchdog&) = delete;

  // A read starts now.
  void arm() { state_->deadline = Clock::now() + limit_; }
  bool fired() const { return state_->fired; }

 private:
  // Touched only on the task's strand.
  struct State {
    State(const asio::any_io_executor& executor, const std::shared_ptr<DirectTlsStream>& s)
        : timer(executor), stream(s) {}
    asio::steady_timer timer;
    Clock::time_point deadline;
    bool done = false;
    bool fired = false;
    std::weak_ptr<DirectTlsStream> stream;
  };

  static asio::awaitable<void> watch(std::shared_ptr<State> state) {
    for (;;) {
      state->timer.expires_at(state->deadline);
      (void)co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (state->done) co_return;
      if (Clock::now() < state->deadline) continue;  // a later read moved the deadline on
      state->fired = true;
      if (auto stream = state->stream.lock()) {
        boost::system::error_code ec;
        stream->lowest_layer().cancel(ec);
      }
      co_return;
    }
  }

  std::shared_ptr<State> state_;
  std::chrono::nanoseconds limit_;
};

bool holds_mapping(const lan::UpnpState& upnp, std::uint16_t port) {
  return upnp.with_record([port](const lan::UpnpRecord& record) {
    return record.mapped.contains({port, std::string(kMappingProtocol)});
  });
}

Result<void> send_progress(const DirectProgress& progress, std::uint64_t bytes) {
  if (!progress) return ok();
  return progress(bytes);
}

}  // namespace

asio::awaitable<void> serve_direct_file(ServeArgs args) {
  (void)co_await async_recv(args.start);  // a dropped sender starts the task as well
  bool mapped = false;
  try {
    if (args.upnp) {
      mapped = co_await lan::add_port_mapping(*args.upnp, args.port, std::string(kMappingProtocol));
      co_await stop_point();
    }
    co_await accept_and_serve(args);
    boost::system::error_code ec;
    args.listener.close(ec);
    args.source.reset();
    args.server.reset();
    if (mapped) co_await lan::remove_port_mapping(*args.upnp, args.port, std::string(kMappingProtocol));
  } catch (...) {
    // A stopped offer must not leave its port open on the gateway for the lease, also
    // when the stop came while the gateway's grant was on its way back.
    if (args.upnp && (mapped || holds_mapping(*args.upnp, args.port))) {
      args.runtime->spawn(lan::remove_port_mapping(*args.upnp, args.port, std::string(kMappingProtocol)));
    }
    throw;
  }
  auto transfers = args.transfers->lock();
  if (!transfers) co_return;
  auto found = (**transfers).find(args.id);
  if (found != (**transfers).end() && found->second == args.handle) (**transfers).erase(found);
}

asio::awaitable<DirectFileResult> receive_direct_file(ReceiveArgs args) {
  (void)co_await async_recv(args.start);
  DirectFileResult result;
  auto trust = direct_client_trust(args.certificate_der);
  if (!trust) {
    result.error = trust.error().text();
    co_return result;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto executor = co_await asio::this_coro::executor;

  timer.expires_after(args.limits.connect);
  auto body = connect_direct_peer(args.ip, args.port, **trust);
  auto connecting = asio::co_spawn(executor, std::move(body), asio::deferred);
  auto [order, thrown, connected, timer_ec] = co_await race(timer, std::move(connecting));
  co_await stop_point();
  if (order[0] == 1) {
    result.error = "Direct file connection timed out";
    co_return result;
  }
  if (thrown) std::rethrow_exception(thrown);
  if (!connected) {
    result.error = connected.error().text();
    co_return result;
  }
  std::shared_ptr<DirectTlsStream> connection = std::move(*connected);
  DirectTlsStream& stream = *connection;

  auto [token_ec, token_n] =
      co_await asio::async_write(stream, asio::buffer(args.token), asio::as_tuple(asio::use_awaitable));
  if (token_ec) {
    result.error = direct_transport_error(token_ec).text();
    co_return result;
  }

  std::vector<std::uint8_t> chunk(kDirectChunkBytes);
  ReadWatchdog watchdog(executor, connection, args.limits.io);
  Clock::time_point last_report = Clock::now();
  const auto interval_passed = [&] { return Clock::now() - last_report >= args.limits.progress_interval; };
  while (result.bytes < args.size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(args.size - result.bytes, kDirectChunkBytes));
    std::size_t fill = 0;
    for (;;) {
      watchdog.arm();
      auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(chunk.data() + fill, want - fill),
                                                          asio::as_tuple(asio::use_awaitable));
      co_await stop_point();
      if (watchdog.fired()) {
        result.error = "Direct file receive timed out";
        co_return result;
      }
      if (read_ec == asio::error::eof) {
        result.error = "Incomplete direct file transfer";
        co_return result;
      }
      if (read_ec) {
        result.error = direct_transport_error(read_ec).text();
        co_return result;
      }
      fill += n;
      if (fill == want || interval_passed()) break;
    }
    auto written = write_download_chunk(*args.chat, args.id, result.bytes, std::span(chunk.data(), fill),
                                        kDirectChunkBytes);
    if (!written) {
      result.error = written.error().text();
      co_return result;
    }
    result.bytes = *written;
    if (interval_passed()) {
      if (auto sent = send_progress(args.progress, result.bytes); !sent) {
        result.error = sent.error().text();
        co_return result;
      }
      last_report = Clock::now();
    }
  }
  if (auto sent = send_progress(args.progress, result.bytes); !sent) result.error = sent.error().text();
  co_return result;
}

}  // namespace pexolan::files
