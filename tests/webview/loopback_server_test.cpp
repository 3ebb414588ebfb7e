// The windows' loopback server under a shortage of descriptors: the accept loop
// pauses instead of spinning, and the windows already connected keep their answers.
#include "platform/webview/chromium_shell_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

using namespace pexolan;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Takes every descriptor this process may still open (its soft limit lowered to a
// little above what is open now), and gives them and the limit back at the end.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highest) + 16);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) taken_.push_back(fd);
    exhausted_ = errno == EMFILE;
  }
  ~DescriptorShortage() { give_back(); }

  bool exhausted() const { return exhausted_; }
  void give_back() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  bool exhausted_ = false;
};

std::chrono::nanoseconds cpu_time(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A receive deadline, so that a server that never answers fails the test instead of hanging it.
void limit_reads(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

TEST(LoopbackServer, BacksOffWhenDescriptorsRunOutAndKeepsServingItsWindows) {
  asio::io_context io;
  webview::LoopbackServer::Hooks hooks;
  hooks.assets = [](std::string_view path) -> std::optional<webview::Asset> {
    if (path != "/a.txt") return std::nullopt;
    return webview::Asset{"text/plain", {'o', 'k'}, std::nullopt};
  };
  hooks.authorize = [](std::string_view label, std::string_view token) { return label == "main" && token == "t"; };
  hooks.connected = [](const std::shared_ptr<webview::IpcConnection>& connection) {
    std::weak_ptr<webview::IpcConnection> weak = connection;
    webview::IpcConnection::Handlers handlers;
    handlers.text = [weak](std::string text) {
      if (auto c = weak.lock()) c->send_text("echo:" + text);
    };
    return handlers;
  };
  auto server = webview::LoopbackServer::start(io, hooks);
  ASSERT_TRUE(server) << server.error().text();
  const std::uint16_t port = (*server)->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  std::thread loop([&io] { io.run(); });
  clockid_t loop_clock{};
  ASSERT_EQ(::pthread_getcpuclockid(loop.native_handle(), &loop_clock), 0);

  // A window connected before the shortage.
  asio::io_context client_io;
  websocket::stream<tcp::socket> window(client_io);
  window.next_layer().connect(endpoint);
  limit_reads(window.next_layer().native_handle());
  window.set_option(websocket::stream_base::decorator(
      [origin = (*server)->origin()](websocket::request_type& req) { req.set(http::field::origin, origin); }));
  window.handshake(host, std::string(webview::kIpcPath) + "?label=main&token=t");
  auto round_trip = [&window](const std::string& text) {
    window.text(true);
    window.write(asio::buffer(text));
    beast::flat_buffer answer;
    boost::system::error_code ec;
    window.read(answer, ec);
    return ec ? "error: " + ec.message() : beast::buffers_to_string(answer.data());
  };
  ASSERT_EQ(round_trip("before"), "echo:before");

  // A socket made now, connected once no descriptor is left for the server's accept.
  tcp::socket late(client_io);
  late.open(tcp::v4());
  limit_reads(late.native_handle());

  DescriptorShortage shortage;
  ASSERT_TRUE(shortage.exhausted());
  late.connect(endpoint);  // queued by the kernel; the server's accept fails with EMFILE
  const auto cpu_before = cpu_time(loop_clock);
  const auto wall_before = std::chrono::steady_clock::now();
  // The span over which the loop's processor time is measured (nothing is awaited here).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto cpu_spent = cpu_time(loop_clock) - cpu_before;
  const auto wall_spent = std::chrono::steady_clock::now() - wall_before;
  EXPECT_LT(cpu_spent, wall_spent / 10) << "the accept loop spun while descriptors were out";
  EXPECT_EQ(round_trip("during"), "echo:during");
  shortage.give_back();

  // Descriptors back: the queued connection is taken and answered.
  const std::string request = "GET /a.txt HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  asio::write(late, asio::buffer(request));
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  boost::system::error_code ec;
  http::read(late, buffer, response, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(response.body(), "ok");
  EXPECT_EQ(round_trip("after"), "echo:after");

  asio::post(io, [&server, &io] {
    (*server)->stop();
    io.stop();
  });
  loop.join();
}

}  // namespace
