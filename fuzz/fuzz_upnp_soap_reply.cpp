// The gateway's reply to a SOAP call (and any other UPnP HTTP reply), read by the UPnP
// HTTP client from a loopback server that answers with the arbitrary bytes: never
// crash or hang; the call gives a status or an error.
#include "fuzz_check.h"
#include "lan/upnp_http.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using pexolan::fuzzing::check;

constexpr std::string_view kBody = "<s:Envelope/>";

// Answers one connection: reads the whole request (nothing left unread, so the close
// is orderly), sends `reply`, closes.
asio::awaitable<void> answer_once(tcp::acceptor& acceptor, std::string reply) {
  boost::system::error_code ec;
  tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::string request;
  const std::size_t head = co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n",
                                                           asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && request.size() < head + kBody.size()) {
    co_await asio::async_read(socket, asio::dynamic_buffer(request),
                              asio::transfer_at_least(head + kBody.size() - request.size()),
                              asio::redirect_error(asio::use_awaitable, ec));
  }
  co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// One runtime and one listener for the whole run.
struct Loopback {
  asio::io_context io{1};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  std::uint16_t port = acceptor.local_endpoint().port();
};

void call(const std::string& reply, bool read_body) {
  static Loopback loopback;
  asio::io_context& io = loopback.io;
  tcp::acceptor& acceptor = loopback.acceptor;
  const std::uint16_t port = loopback.port;
  io.restart();
  asio::co_spawn(io, answer_once(acceptor, reply), asio::detached);
  std::optional<pexolan::Result<pexolan::lan::UpnpHttpResponse>> result;
  auto client = [&]() -> asio::awaitable<void> {
    pexolan::lan::UpnpHttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/ctl/IPConn";
    request.headers = {{"SOAPAction", "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\""}};
    request.body = std::string(kBody);
    request.read_body = read_body;
    result = co_await pexolan::lan::upnp_http_request(io.get_executor(), std::move(request),
                                                      std::chrono::seconds(5));
  };
  asio::co_spawn(io, client(), asio::detached);
  io.run();
  check(result.has_value());
  if (*result) {
    check((**result).status < 100 || (**result).status >= 200 || (**result).status == 101);
    check((**result).body.size() <= pexolan::lan::kUpnpMaxBodyBytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  call(reply, false);
  call(reply, true);
  return 0;
}
