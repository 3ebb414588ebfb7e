// Bytes through a TCP forward and export of two tunnel sides in one process (each
// side's sink calls the other's handler), against a direct loopback TCP copy of the
// same bytes in the same run. Both write 16 KiB at a time into a service that reads
// and discards; the figure is the tunnel's rate over the direct one (target >= 0.3).
#include "bench_smoke.h"
#include "tunnel_twin.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kWrite = 16 * 1024;

// Accepts one connection and reads it to its end.
class DiscardService {
 public:
  DiscardService() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      std::vector<char> buffer(256 * 1024);
      while (!ec) received_ += socket.read_some(asio::buffer(buffer), ec);
    });
  }
  ~DiscardService() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Waits for the end of the stream; the bytes read.
  std::size_t finish() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::size_t received_ = 0;
};

// Seconds to push `total` bytes into 127.0.0.1:port and see them all arrive.
double copy_seconds(std::uint16_t port, std::size_t total, DiscardService& service) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  const std::vector<char> chunk(kWrite, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < total; sent += kWrite) asio::write(socket, asio::buffer(chunk));
  socket.shutdown(tcp::socket::shutdown_send);
  const std::size_t received = service.finish();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (received != total) {
    std::fprintf(stderr, "received %zu of %zu bytes\n", received, total);
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : pexolan::bench::pick<std::size_t>(1024, 8);
  const std::size_t total = mib * 1024 * 1024;
  double direct = 0;
  {
    DiscardService service;
    direct = copy_seconds(service.port(), total, service);
  }
  double tunnel = 0;
  {
    pexolan::testing::TunnelTwin twin;
    DiscardService service;
    auto forward = twin.open("tcp", service.port());
    if (!forward) {
      std::fprintf(stderr, "%s\n", forward.error().text().c_str());
      return 1;
    }
    tunnel = copy_seconds(forward->port, total, service);
  }
  const double direct_rate = static_cast<double>(total) * 8 / direct / 1e9;
  const double tunnel_rate = static_cast<double>(total) * 8 / tunnel / 1e9;
  std::printf("direct loopback copy: %.2f Gbit/s\ntunnel forward+export: %.2f Gbit/s\nratio: %.3f (target >= 0.3)\n",
              direct_rate, tunnel_rate, tunnel_rate / direct_rate);
  return 0;
}
