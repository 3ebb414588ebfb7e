/*
 * Serves the shell's pages over HTTP and carries their WebSockets, using Asio coroutines on one
 * io_context. accept_loop spawns a serve coroutine for each accepted connection; serve checks the
 * Host header, then answers with the boot page or an asset, or hands the stream to a WsConnection
 * that runs until the page leaves. The hooks, the address and the open connections sit in a State
 * held by shared pointer, so that serve can outlive the Server. There are no locks: everything
 * must run on the context's one thread.
 */
#include "platform/webview/chromium_shell_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <set>
#include <variant>

namespace pexolan::webview {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// which is why the code looks at ec after awaiting.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Applied to the header and to the body separately. A larger request makes the read fail, and the
// connection ends without a response.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
constexpr std::size_t kMaxMessageBytes = 128 * 1024 * 1024;
// The pause of the accept loop after a failure that is not the one connection's.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// Accept failures that concern only the pending connection: the next one is taken at once.
bool concerns_one_connection(const boost::system::error_code& ec) {
  // The same number means something else in another category, so the errno values below are
  // compared only for system errors.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED: case ECONNRESET: case EPROTO: case EPERM: case EINTR: case EAGAIN:
      return true;
    default:
      return false;
  }
}

// Accepts 1 to 128 characters: lowercase hex digits only with hex_only, otherwise ASCII letters,
// digits, '-' and '_'. The boot page puts both checked values into its HTML unescaped, so
// characters such as angle brackets must be refused here.
bool safe_name(std::string_view text, bool hex_only) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    const bool name = hex || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (hex_only ? !hex : !name) return false;
  }
  return true;
}

// The value of `key` in a query string, decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  // The first matching pair wins: in "a=1&label=main" the pair a=1 is skipped and label gives
  // "main". Keys are compared undecoded. A key without '=' gives an empty string, while a
  // malformed escape gives nothing, just like a missing key.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != key) continue;
    if (eq == std::string_view::npos) return std::string();
    return percent_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// The query is a view into the request's target, so a Target must not outlive the request it was
// split from.
struct Target {
  std::string path;  // decoded
  std::string_view query;
};

// The query is cut off before the path is decoded, so an escaped question mark stays in the path:
// "/a%3Fb?x=1" gives the path "/a?b" and the query "x=1". The query stays encoded, because
// query_value decodes values one by one.
std::optional<Target> split_target(std::string_view target) {
  auto hash = target.find('#');
  target = target.substr(0, hash);
  auto q = target.find('?');
  auto path = percent_decode(target.substr(0, q));
  if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) return std::nullopt;
  return Target{std::move(*path), q == std::string_view::npos ? std::string_view() : target.substr(q + 1)};
}

// One upgraded connection. run is the only reader and write_all the only writer; open_ gates
// sending, and writing_ keeps a second writer from starting. Coroutines hold the object by shared
// pointer, so it stays alive while one of them is suspended.
class WsConnection final : public IpcConnection, public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(beast::tcp_stream stream, std::uint64_t id, std::string label)
      : ws_(std::move(stream)), id_(id), label_(std::move(label)) {}

  std::uint64_t id() const override { return id_; }
  const std::string& label() const override { return label_; }
  bool is_open() const override { return open_; }

  void send_text(std::string text) override { queue(Outgoing{std::move(text)}); }
  void send_binary(std::vector<std::uint8_t> bytes) override { queue(Outgoing{std::move(bytes)}); }

  void close() override {
    if (!open_) return;
    // Cleared first, so a repeated close or a later send does nothing. Closing the socket makes
    // the pending read in run fail, and run then calls the closed handler; close does not call it
    // itself.
    open_ = false;
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  asio::awaitable<void> run(http::request<http::string_body> request,
                            std::function<IpcConnection::Handlers(const std::shared_ptr<IpcConnection>&)> connected) {
    // serve left a 60 second limit on the stream. It must go, or it would cut a quiet WebSocket;
    // the WebSocket layer's own timeouts take over.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxMessageBytes);
    ws_.auto_fragment(false);
    // serve has already read the upgrade request from the socket, so it is passed in rather than
    // read again.
    auto [ec] = co_await ws_.async_accept(request, kUseTuple);
    if (ec) co_return;
    // Set before the hook is called, so that the hook can already send.
    open_ = true;
    handlers_ = connected ? connected(shared_from_this()) : Handlers{};
    beast::flat_buffer buffer;
    for (;;) {
      auto [read_ec, n] = co_await ws_.async_read(buffer, kUseTuple);
      if (read_ec) break;
      if (ws_.got_text()) {
        if (handlers_.text) handlers_.text(beast::buffers_to_string(buffer.data()));
      } else if (handlers_.binary) {
        // A flat_buffer holds its data in one contiguous block, so a plain pointer range covers
        // the whole message.
        const auto* begin = static_cast<const std::uint8_t*>(buffer.data().data());
        handlers_.binary(std::vector<std::uint8_t>(begin, begin + buffer.size()));
      }
      // async_read appends to the buffer; without this the next message would begin with the bytes
      // of this one.
      buffer.consume(buffer.size());
    }
    open_ = false;
    outbox_.clear();
    // The handlers are emptied before closed runs, so whatever they captured, perhaps this very
    // connection, is released and cannot keep it alive.
    auto closed = std::move(handlers_.closed);
    handlers_ = {};
    if (closed) closed();
  }

 private:
  using Outgoing = std::variant<std::string, std::vector<std::uint8_t>>;

  void queue(Outgoing item) {
    if (!open_) return;
    outbox_.push_back(std::move(item));
    if (writing_) return;
    // Set here and not in write_all, so a second send that comes before the coroutine starts does
    // not spawn another. A Beast stream allows only one write at a time.
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), write_all(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_all(std::shared_ptr<WsConnection> self) {
    while (self->open_ && !self->outbox_.empty()) {
      // Moved into the coroutine frame because the buffer below refers to its memory until the
      // write completes, while new sends may change the outbox.
      Outgoing item = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      const bool text = std::holds_alternative<std::string>(item);
      // The frame type is a setting of the stream, so it is chosen anew for each message.
      self->ws_.text(text);
      asio::const_buffer buffer =
          text ? asio::buffer(std::get<std::string>(item)) : asio::buffer(std::get<std::vector<std::uint8_t>>(item));
      auto [ec, n] = co_await self->ws_.async_write(buffer, kUseTuple);
      if (ec) {
        self->outbox_.clear();
        break;
      }
    }
    // There is no suspension between the last look at the outbox and this line, so on the one
    // thread no message can be queued in between and left unsent.
    self->writing_ = false;
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::uint64_t id_;
  std::string label_;
  bool open_ = false;
  bool writing_ = false;
  std::deque<Outgoing> outbox_;
  Handlers handlers_;
};

class Server final : public LoopbackServer {
 public:
  Server(asio::io_context& io, Hooks hooks) : io_(io), acceptor_(io), state_(std::make_shared<State>()) {
    state_->hooks = std::move(hooks);
  }

  // Each step runs only if the ones before it succeeded, and ec keeps the first error. Port 0 lets
  // the system choose, so the real port is read back afterwards.
  Result<void> listen() {
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("cannot listen on 127.0.0.1: {}", ec.message()));
    state_->port = acceptor_.local_endpoint().port();
    state_->host = fmt::format("127.0.0.1:{}", state_->port);
    state_->origin = "http://" + state_->host;
    asio::co_spawn(io_, accept_loop(), asio::detached);
    return ok();
  }

  std::uint16_t port() const override { return state_->port; }
  std::string origin() const override { return state_->origin; }

  void stop() override {
    boost::system::error_code ec;
    acceptor_.close(ec);
    state_->stopped = true;
    // Both loops run over copies, so entries may leave the originals while connections are being
    // closed. HTTP streams and WebSockets are listed separately, since an upgraded stream changes
    // from one list to the other.
    for (auto* stream : std::set<beast::tcp_stream*>(state_->streams)) stream->close();
    for (const auto& weak : std::vector<std::weak_ptr<WsConnection>>(state_->sockets.begin(), state_->sockets.end())) {
      if (auto connection = weak.lock()) connection->close();
    }
  }

 private:
  struct State {
    Hooks hooks;
    std::uint16_t port = 0;
    std::string host, origin;
    bool stopped = false;
    std::uint64_t next_connection = 1;
    std::set<beast::tcp_stream*> streams;  // HTTP connections being served
    // Weak, so the list does not keep a finished connection alive; expired entries are dropped
    // when the next WebSocket is added.
    std::vector<std::weak_ptr<WsConnection>> sockets;
  };

  asio::awaitable<void> accept_loop() {
    const std::shared_ptr<State> state = state_;
    asio::steady_timer backoff(io_);
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
      if (ec) {
        // Closing the acceptor cancels the pending accept with operation_aborted, which is the
        // normal way for this loop to end.
        if (ec == asio::error::operation_aborted || state->stopped || !acceptor_.is_open()) co_return;
        if (concerns_one_connection(ec)) continue;
        // Out of descriptors or memory (or an error this loop does not know): the
        // pending connection stays queued, and trying again at once would only spin.
        // The connections already served go on meanwhile.
        backoff.expires_after(kAcceptBackoff);
        (void)co_await backoff.async_wait(kUseTuple);
        // stop may have been called during the pause.
        if (state->stopped) co_return;
        continue;
      }
      asio::co_spawn(io_, serve(std::move(socket), state_), asio::detached);
    }
  }

  static http::response<http::string_body> plain(const http::request<http::string_body>& req, http::status status,
                                                 std::string_view text) {
    http::response<http::string_body> res(status, req.version());
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    if (req.method() != http::verb::head) res.body() = std::string(text);
    res.prepare_payload();
    return res;
  }

  // The order of the checks matters: method, target, boot page, then the reserved prefix, and the
  // asset hook only for what is left.
  static http::response<http::string_body> answer(State& state, const http::request<http::string_body>& req) {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return plain(req, http::status::method_not_allowed, "method not allowed");
    }
    auto target = split_target(req.target());
    if (!target) return plain(req, http::status::bad_request, "bad request");
    if (target->path == kBootPath) {
      auto label = query_value(target->query, "label");
      auto nonce = query_value(target->query, "nonce");
      if (!label || !nonce || !safe_name(*label, false) || !safe_name(*nonce, true)) {
        return plain(req, http::status::bad_request, "bad request");
      }
      http::response<http::string_body> res(http::status::ok, req.version());
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.set("Content-Security-Policy", "default-src 'none'");
      res.set(http::field::cache_control, "no-store");
      res.keep_alive(req.keep_alive());
      if (req.method() != http::verb::head) {
        res.body() = fmt::format(
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>{}</title></head>"
            "<body></body></html>",
            boot_title(*label, *nonce));
      }
      res.prepare_payload();
      return res;
    }
    // Other paths under the shell's own prefix end here, so the asset resolver is never asked for
    // them.
    if (target->path.starts_with("/__shell/")) return plain(req, http::status::not_found, "not found");
    std::optional<Asset> asset;
    if (state.hooks.assets) asset = state.hooks.assets(target->path);
    if (!asset) return plain(req, http::status::not_found, "not found");
    http::response<http::string_body> res(http::status::ok, req.version());
    res.set(http::field::content_type, asset->mime_type);
    if (asset->content_security_policy) res.set("Content-Security-Policy", *asset->content_security_policy);
    res.set(http::field::cache_control, "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    // A HEAD reply states the size of the asset but carries no body: for 1200 bytes it says
    // Content-Length 1200. prepare_payload would take the length from the empty body and say 0.
    if (req.method() == http::verb::head) {
      res.content_length(asset->bytes.size());
    } else {
      res.body().assign(asset->bytes.begin(), asset->bytes.end());
      res.prepare_payload();
    }
    return res;
  }

  static bool ipc_allowed(State& state, const http::request<http::string_body>& req, const Target& target,
                          std::string& label) {
    if (req[http::field::origin] != state.origin) return false;
    auto wanted = query_value(target.query, "label");
    auto token = query_value(target.query, "token");
    if (!wanted || !token || !state.hooks.authorize) return false;
    if (!state.hooks.authorize(*wanted, *token)) return false;
    // Written only on success, so the caller's label stays empty after a refusal.
    label = std::move(*wanted);
    return true;
  }

  static asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<State> state) {
    beast::tcp_stream stream(std::move(socket));
    state->streams.insert(&stream);
    // Takes the pointer out of the set on every way out of the coroutine; otherwise stop would
    // close a stream that no longer exists. Erasing a pointer that has already gone does nothing.
    struct Forget {
      State& state;
      beast::tcp_stream* stream;
      ~Forget() { state.streams.erase(stream); }
    } forget{*state, &stream};
    // Kept across requests, because a read may already have taken in the beginning of the next
    // one.
    beast::flat_buffer buffer;
    for (;;) {
      if (state->stopped) co_return;
      // A Beast parser handles a single message, so each round needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBytes);
      parser.header_limit(kMaxRequestBytes);
      // Restarted for each request and covering its response as well; an idle keep-alive
      // connection is therefore dropped after 60 seconds.
      stream.expires_after(std::chrono::seconds(60));
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();
      http::response<http::string_body> res;
      if (req[http::field::host] != state->host) {
        res = plain(req, http::status::forbidden, "forbidden");
      } else if (auto target = split_target(req.target()); target && target->path == kIpcPath) {
        std::string label;
        if (websocket::is_upgrade(req) && ipc_allowed(*state, req, *target, label)) {
          // The stream is about to be moved from, so its pointer must leave the set now. From here
          // on stop reaches the connection through sockets.
          state->streams.erase(&stream);
          auto connection = std::make_shared<WsConnection>(std::move(stream), state->next_connection++, label);
          auto& sockets = state->sockets;
          sockets.erase(std::remove_if(sockets.begin(), sockets.end(), [](const auto& w) { return w.expired(); }),
                        sockets.end());
          sockets.push_back(connection);
          // serve stays suspended here for as long as the WebSocket lives, and its local pointer
          // keeps the connection alive.
          co_await connection->run(std::move(req), state->hooks.connected);
          co_return;
        }
        res = plain(req, http::status::forbidden, "forbidden");
        res.keep_alive(false);
      } else {
        res = answer(*state, req);
      }
      const bool keep_alive = res.keep_alive();
      auto [write_ec, written] = co_await http::async_write(stream, res, kUseTuple);
      if (write_ec || !keep_alive) break;
    }
    // Only the sending side is shut down, which tells the client that the response is complete.
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<State> state_;
};

}  // namespace

// listen spawns the accept loop as its last step, so when it fails the server can be destroyed
// without a coroutine still using it.
Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(asio::io_context& io, Hooks hooks) {
  auto server = std::make_unique<Server>(io, std::move(hooks));
  if (auto listening = server->listen(); !listening) return listening.error();
  return std::unique_ptr<LoopbackServer>(std::move(server));
}

// Label "main" with nonce "ab12" gives "__boot_main_ab12". The boot page and the X window search
// both take the title from here, so the two cannot drift apart.
std::string boot_title(std::string_view label, std::string_view nonce) {
  return fmt::format("__boot_{}_{}", label, nonce);
}

// For "a%2Fb" the digits give 2 and 15, and 2 * 16 + 15 = 47 is '/', so the result is "a/b". A
// plus sign is left as it is.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: for "%4" i is 0 and the size is 2, so 0 + 2 >= 2 rejects it.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own increment steps past the last one.
    i += 2;
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  // Works byte by byte on unsigned values, so bytes above 127 format as two digits: a UTF-8
  // character made of the bytes C3 A9 becomes "%C3%A9", and a space becomes "%20".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace pexolan::webview
