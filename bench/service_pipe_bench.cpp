// Status pipe round trips per second (connect, "PING\r\n", read the reply to its
// end) against the same client loop on a bare Asio Unix-socket server that reads
// once and writes a fixed reply, measured in the same run. Target: at least 0.5 of
// the bare server (each of our clients also costs its uid line in the service log).
#include "bench_smoke.h"
#include "system/windows_service.h"

#include "common/unique_fd.h"
#include "platform/win/machine/machine.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace pexolan;

namespace {

const int kRounds = pexolan::bench::pick(3000, 30);

bool round_trip(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  if (::write(fd.get(), "PING\r\n", 6) != 6) return false;
  char buffer[128];
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(n);
  return total > 0;
}

double rate(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    if (!round_trip(path)) return 0;
  }
  return kRounds / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool wait_for(const fs::path& path) {
  for (int i = 0; i < 5000 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return fs::exists(path);
}

}  // namespace

int main() {
  char pattern[] = "/tmp/pexolan-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  ::setenv("PROGRAMDATA", (dir / "pd").c_str(), 1);

  // The bare server: accept, one read, a fixed reply, close.
  const std::string bare_path = (dir / "bare.sock").string();
  asio::io_context bare_io(1);
  asio::local::stream_protocol::acceptor acceptor(bare_io, asio::local::stream_protocol::endpoint(bare_path));
  const int kRuns = pexolan::bench::pick(3, 1);
  std::thread bare([&] {
    for (int served = 0; served < kRuns * kRounds; ++served) {
      boost::system::error_code ec;
      asio::local::stream_protocol::socket socket(bare_io);
      acceptor.accept(socket, ec);
      if (ec) return;
      char buffer[256];
      socket.read_some(asio::buffer(buffer), ec);
      asio::write(socket, asio::buffer(std::string_view("PONG PexolanService\n")), ec);
    }
  });

  // Our server, as the service runs it.
  win::Machine machine;
  system::ServiceRoleOptions options;
  options.pipe_folder = dir / "pipes";
  system::service_stop_requested = false;
  std::thread ours([&] { system::run_service_ipc_thread(machine, options); });
  const fs::path our_path = options.pipe_folder / "Pexolan_ServiceIPC";
  if (!wait_for(our_path)) return 1;

  double best_bare = 0, best_ours = 0;
  for (int run = 0; run < kRuns; ++run) {
    best_bare = std::max(best_bare, rate(bare_path));
    best_ours = std::max(best_ours, rate(our_path.string()));
  }
  fmt::print("bare Asio Unix socket: {:.0f} round trips/s\n", best_bare);
  fmt::print("ServiceIPC pipe:       {:.0f} round trips/s\n", best_ours);
  fmt::print("ratio: {:.2f} (target >= 0.5)\n", best_bare > 0 ? best_ours / best_bare : 0.0);

  system::service_stop_requested = true;
  ours.join();
  bare.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
