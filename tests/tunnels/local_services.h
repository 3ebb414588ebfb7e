// Local services on 127.0.0.1 for the tunnel tests.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <thread>
#include <vector>

namespace pexolan::testing {

// Blocking socket calls give up after this long instead of hanging a broken test.
template <class Socket>
void limit_blocking(Socket& socket) {
  timeval limit{20, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

inline boost::asio::ip::tcp::socket connect_to(boost::asio::io_context& io, std::uint16_t port) {
  boost::asio::ip::tcp::socket socket(io);
  socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  limit_blocking(socket);
  return socket;
}

// Reads until the stream ends (or fails); what was read.
inline std::vector<char> read_to_end(boost::asio::ip::tcp::socket& socket) {
  std::vector<char> out;
  std::vector<char> buffer(65536);
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
    if (ec) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

// A service on 127.0.0.1 that echoes one connection until its client ends, then ends too.
class EchoService {
 public:
  EchoService() : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      limit_blocking(socket);
      std::vector<char> buffer(65536);
      for (;;) {
        std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
        if (ec) break;
        boost::asio::write(socket, boost::asio::buffer(buffer.data(), n), ec);
        if (ec) break;
      }
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    });
  }
  ~EchoService() {
    // Wakes an accept that is still waiting (closing the socket alone does not).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace pexolan::testing
