/*
 * Performs a single HTTP/1.1 exchange as a coroutine: parse the URL, connect, write the request,
 * read the answer, close the socket. The public entry point creates a strand and runs the whole
 * exchange on it, together with the timer that enforces the time limit. Coroutine and timer share
 * one small record holding the resolver, the socket and an expiry flag. When time runs out the
 * timer sets the flag and aborts the pending operation, and the coroutine checks the flag after
 * each network step to report a timeout.
 */
#include "lan/upnp_http.h"

#include "lan/lan_signaling_async.h"
#include "common/web_url.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <memory>
#include <optional>

namespace pexolan::lan {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;


// The sockets of one request, shared with its time-limit timer.
struct Io {
  explicit Io(const asio::any_io_executor& strand) : resolver(strand), socket(strand) {}
  tcp::resolver resolver;
  tcp::socket socket;
  // Set by the timer before it cancels anything, so the resumed coroutine can tell a timeout from
  // an ordinary network error.
  bool expired = false;
};

// Yields an address only when the URL host is already numeric; a null result sends the caller to
// name resolution. IPv6 groups are split high byte first, so 0x2001 becomes 0x20, 0x01.
std::optional<asio::ip::address> literal_address(const UrlHost& host) {
  if (host.kind == UrlHostKind::Ipv4) return asio::ip::address_v4(host.ipv4);
  if (host.kind == UrlHostKind::Ipv6) {
    asio::ip::address_v6::bytes_type bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
      bytes[2 * i] = static_cast<unsigned char>(host.ipv6[i] >> 8);
      bytes[2 * i + 1] = static_cast<unsigned char>(host.ipv6[i] & 0xff);
    }
    return asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

asio::awaitable<Result<UpnpHttpResponse>> request_on_strand(asio::any_io_executor strand, UpnpHttpRequest request,
                                                            std::chrono::nanoseconds limit) {
  auto url = parse_web_url(request.url);
  if (!url) co_return url.error();
  if (url->scheme != "http") co_return fail("URL scheme is not supported: " + url->scheme);
  const std::string serialized = url->serialize();
  // Expiry wins over the error code, because a timed-out operation normally ends with a mere
  // "operation aborted".
  auto failed = [&](const boost::system::error_code& ec, bool expired) -> Error {
    if (expired) return fail("request timed out");
    return fail(fmt::format("error sending request for url ({}): {}", serialized, ec.message()));
  };

  auto io = std::make_shared<Io>(strand);
  asio::steady_timer timer(strand);
  timer.expires_after(limit);
  // The weak pointer keeps a late timer handler from prolonging the sockets' life: once the
  // request is over, lock() yields null and nothing happens. A cancelled timer arrives with an
  // error code and is ignored too.
  timer.async_wait([weak = std::weak_ptr<Io>(io)](const boost::system::error_code& ec) {
    auto io = weak.lock();
    if (ec || !io) return;
    io->expired = true;
    io->resolver.cancel();
    boost::system::error_code ignored;
    io->socket.close(ignored);
  });

  const std::uint16_t port = url->port_or_default().value_or(80);
  if (const auto address = literal_address(*url->host)) {
    auto [ec] = co_await io->socket.async_connect(tcp::endpoint(*address, port), kNoThrow);
    // The flag is tested even without an error, since the timer may fire between the connection
    // completing and this coroutine resuming.
    if (ec || io->expired) co_return failed(ec, io->expired);
  } else {
    auto [resolve_error, results] =
        co_await io->resolver.async_resolve(url->host->serialize(), std::to_string(port), kNoThrow);
    if (resolve_error || io->expired) co_return failed(resolve_error, io->expired);
    auto [ec, endpoint] = co_await asio::async_connect(io->socket, results, kNoThrow);
    (void)endpoint;
    if (ec || io->expired) co_return failed(ec, io->expired);
  }

  std::string target = url->serialize_path();
  if (url->query) target += "?" + *url->query;
  http::request<http::string_body> message(http::string_to_verb(request.method), target, 11);
  std::string host = url->host->serialize();
  if (url->port) host += fmt::format(":{}", *url->port);
  message.set(http::field::host, host);
  // set() replaces, so for a repeated header name the last value is the one sent.
  for (const auto& [name, value] : request.headers) message.set(name, value);
  // A POST with an empty body still goes through here and gets "Content-Length: 0"; a GET without
  // a body skips it.
  if (!request.body.empty() || request.method != "GET") {
    message.body() = std::move(request.body);
    message.prepare_payload();
  }
  auto [write_error, written] = co_await http::async_write(io->socket, message, kNoThrow);
  (void)written;
  if (write_error || io->expired) co_return failed(write_error, io->expired);

  boost::beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  for (;;) {
    // A Beast parser handles one message only, so each pass builds a new one and sets the body
    // limit again. The buffer stays outside the loop because it may already hold the first bytes
    // of the next answer.
    parser.emplace();
    parser->body_limit(kUpnpMaxBodyBytes);
    boost::system::error_code read_error;
    if (request.read_body) {
      auto [ec, count] = co_await http::async_read(io->socket, buffer, *parser, kNoThrow);
      (void)count;
      read_error = ec;
    } else {
      auto [ec, count] = co_await http::async_read_header(io->socket, buffer, *parser, kNoThrow);
      (void)count;
      read_error = ec;
    }
    if (read_error || io->expired) co_return failed(read_error, io->expired);
    const unsigned status = parser->get().result_int();
    // Interim answers (100 Continue and the like) precede the real one.
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }
  timer.cancel();
  UpnpHttpResponse response;
  response.status = parser->get().result_int();
  if (request.read_body) response.body = std::move(parser->get().body());
  boost::system::error_code ignored;
  io->socket.shutdown(tcp::socket::shutdown_both, ignored);
  io->socket.close(ignored);
  co_return response;
}

}  // namespace

asio::awaitable<Result<UpnpHttpResponse>> upnp_http_request(asio::any_io_executor executor, UpnpHttpRequest request,
                                                             std::chrono::nanoseconds limit) {
  // The strand serializes the timer handler with the coroutine, so the flag and sockets need no
  // lock even when the executor runs on several threads.
  asio::any_io_executor strand = asio::make_strand(executor);
  co_return co_await asio::co_spawn(strand, request_on_strand(strand, std::move(request), limit),
                                    asio::use_awaitable);
}

}  // namespace pexolan::lan
