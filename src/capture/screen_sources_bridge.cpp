// The loopback video bridge on Boost.Beast: one thread, one single-threaded runtime,
// a listener task and one task per page.
#include "capture/screen_sources_bridge.h"

#include "capture/screen_sources.h"
#include "common/panic.h"
#include "common/runtime.h"
#include "common/token.h"
#include "common/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <thread>

namespace pexolan::capture {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(3);
constexpr auto kCredentialTimeout = std::chrono::seconds(3);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// A credential is a 64-character token, ":" and a session id of at most 100 bytes;
// anything much longer is refused before it is buffered.
constexpr std::size_t kMaxCredentialBytes = 4096;
// Client messages are read in pieces of this size.
constexpr std::size_t kClientReadChunk = 4096;

using WebSocket = websocket::stream<beast::tcp_stream>;

// Accept failures that pass: a client gone before accept, or a short shortage of
// descriptors or memory. The listener backs off and keeps serving.
bool is_transient_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category() && ec.category() != asio::error::get_system_category()) {
    return false;
  }
  switch (ec.value()) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

// The first message's text when it is a text message of at most kMaxCredentialBytes;
// empty for anything else. Reading stops at the limit, leaving the rest unread for
// the close handshake to drain.
asio::awaitable<std::string> read_credential(WebSocket& ws) {
  std::string text;
  std::array<char, kClientReadChunk> chunk;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await ws.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !ws.got_text() || n > kMaxCredentialBytes - text.size()) co_return std::string();
    text.append(chunk.data(), n);
    if (ws.is_message_done()) co_return text;
  }
}

}  // namespace

BridgeCredential split_bridge_credential(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return {text, std::string(kDefaultSessionId)};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

struct LoopbackVideoBridge::Impl {
  Impl(CaptureSessionTable& table_in, std::string token_in) : table(table_in), token(std::move(token_in)) {}

  CaptureSessionTable& table;
  const std::string token;
  std::optional<asio::io_context> io;
  std::thread thread;

  asio::awaitable<void> serve_video_bridge();
  asio::awaitable<void> serve_video_bridge_client(tcp::socket socket);
  asio::awaitable<void> stream_to_client(WebSocket& ws, FrameReceiver& receiver);
};

asio::awaitable<void> LoopbackVideoBridge::Impl::serve_video_bridge() {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  auto bind = [&](std::uint16_t port) -> boost::system::error_code {
    boost::system::error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };
  if (bind(table.preferred_bridge_port())) {
    if (const auto ec = bind(0)) {
      log_line(LogLevel::Error, "capture.websocket", "Loopback port binding failed: " + ec.message());
      co_return;
    }
  }
  boost::system::error_code ec;
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (!ec) {
    table.set_video_ws_port(local.port());
    log_line(LogLevel::Info, "capture.websocket", fmt::format("Loopback bridge listening port={}", local.port()));
  }
  asio::steady_timer backoff(executor);
  for (;;) {
    tcp::socket socket(executor);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      asio::co_spawn(executor, serve_video_bridge_client(std::move(socket)), asio::detached);
      continue;
    }
    if (!is_transient_accept_error(ec)) co_return;
    backoff.expires_after(kAcceptBackoff);
    co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> LoopbackVideoBridge::Impl::serve_video_bridge_client(tcp::socket socket) {
  auto executor = co_await asio::this_coro::executor;
  WebSocket ws(std::move(socket));
  boost::system::error_code ec;

  beast::get_lowest_layer(ws).expires_after(kHandshakeTimeout);
  co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.handshake_timeout = kHandshakeTimeout;
  ws.set_option(timeouts);
  ws.auto_fragment(false);  // one frame per message: frames are forwarded whole

  // The first message, within 3 seconds. It is read piece by piece under a limit of
  // our own, so that neither its size nor the deadline ends the stream: every refusal
  // leaves as a close frame without a status code.
  ws.read_message_max(0);
  std::string credential_text;
  bool refused_early = false;
  {
    asio::steady_timer deadline(executor, kCredentialTimeout);
    bool first_read = false;
    auto read_first = [&]() -> asio::awaitable<void> {
      credential_text = co_await read_credential(ws);
      first_read = true;
      deadline.cancel();
    };
    // On time-out the refusal goes out while the read is still pending; the client's
    // answering close frame (or the close handshake's own time-out) then ends the read.
    auto expire = [&]() -> asio::awaitable<void> {
      boost::system::error_code wait_ec;
      co_await deadline.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
      if (first_read) co_return;
      refused_early = true;
      co_await ws.async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, wait_ec));
    };
    try {
      co_await (read_first() && expire());
    } catch (const boost::system::system_error&) {
      co_return;
    }
    if (refused_early || !ws.is_open()) co_return;
  }

  const BridgeCredential credential = split_bridge_credential(credential_text);
  std::optional<FrameSender> channel;
  if (credential.session_id == kDefaultSessionId) {
    channel = table.default_frame_channel();
  } else if (auto sessions = table.lock()) {
    if (auto found = (**sessions).find(credential.session_id); found != (**sessions).end()) {
      channel = found->second.frame_channel;
    }
  }
  if (!channel || !constant_time_equal(credential.token, token)) {
    co_await ws.async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  FrameReceiver receiver = channel->subscribe();
  channel.reset();

  ws.text(true);
  co_await ws.async_write(asio::buffer(std::string_view("auth-ok")), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  std::optional<FrameChannelMessage> cached;
  if (auto sessions = table.lock()) {
    if (auto found = (**sessions).find(credential.session_id); found != (**sessions).end()) {
      cached = found->second.cached_fallback_notice;
    }
  }
  if (cached) {
    ws.text(cached->kind == FrameChannelMessage::Kind::Text);
    co_await ws.async_write(asio::buffer(cached->bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  co_await stream_to_client(ws, receiver);
}

asio::awaitable<void> LoopbackVideoBridge::Impl::stream_to_client(WebSocket& ws, FrameReceiver& receiver) {
  // Whichever ends first ends the connection; the other is cancelled.
  auto forward = [&]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    for (;;) {
      broadcast::RecvResult<FrameChannelMessage> next = co_await async_recv(receiver);
      if (std::holds_alternative<broadcast::Closed>(next)) co_return;
      if (std::holds_alternative<broadcast::Lagged>(next)) continue;  // on with the oldest still held
      const auto message = std::get<broadcast::Message<FrameChannelMessage>>(std::move(next));
      ws.text(message->kind == FrameChannelMessage::Kind::Text);
      co_await ws.async_write(asio::buffer(message->bytes), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  };
  auto listen = [&]() -> asio::awaitable<void> {
    // Read in pieces and dropped, whatever the size of the message.
    boost::system::error_code ec;
    std::array<char, kClientReadChunk> chunk;
    for (;;) {
      co_await ws.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;  // a close from the page, a read error or the end of its stream
    }
  };
  try {
    co_await (forward() || listen());
  } catch (const boost::system::system_error&) {
  }
}

LoopbackVideoBridge::LoopbackVideoBridge(CaptureSessionTable& table, std::string token)
    : impl_(std::make_unique<Impl>(table, std::move(token))) {
  try {
    impl_->io.emplace(1);
  } catch (const std::exception& error) {
    log_line(LogLevel::Error, "capture.websocket",
                          std::string("Creating the asynchronous runtime failed: ") + error.what());
    return;
  }
  Impl* impl = impl_.get();
  asio::co_spawn(*impl->io, impl->serve_video_bridge(), asio::detached);
  impl->thread = spawn_thread("video-bridge", [impl] { impl->io->run(); });
}

LoopbackVideoBridge::~LoopbackVideoBridge() {
  if (!impl_->io) return;
  impl_->io->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace pexolan::capture
