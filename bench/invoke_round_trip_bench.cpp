// The page's invoke round trip (page -> native -> page, a trivial synchronous
// command) through the real Chromium shell, against a raw WebSocket echo on the same
// loopback in the same run and the same page: 10,000 calls each, in alternating
// blocks, median and p99 of both and their ratios (target: under 1.5 times the echo).
//
//   bench_invoke_round_trip [calls]
#include "bench_smoke.h"
#include "browser_fixture.h"
#include "requirements.h"
#include "platform/webview/chromium_shell_process.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace pexolan;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr int kDefaultCalls = 10000;
constexpr int kBlock = 1000;
constexpr double kTargetRatio = 1.5;

// Echoes every message of one WebSocket client on 127.0.0.1, on a thread of its own.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    beast::flat_buffer buffer;
    while (!ec) {
      ws.read(buffer, ec);
      if (ec) break;
      ws.text(ws.got_text());
      ws.write(buffer.data(), ec);
      buffer.consume(buffer.size());
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The page's clock is coarse (about 100 us, with jitter, outside cross-origin
// isolation): the mean, which that jitter does not bias, is printed beside the median.
struct Stats {
  double median = 0, p99 = 0, mean = 0;
};

Stats stats_of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  double sum = 0;
  for (double s : samples) sum += s;
  return {at(0.5), at(0.99), sum / static_cast<double>(samples.size())};
}

// Each script times `n` sequential round trips in the page and answers the
// durations in milliseconds.
std::string invoke_block(int n) {
  return fmt::format(R"((async () => {{
    const times = [];
    for (let i = 0; i < {}; i++) {{
      const t0 = performance.now();
      await __SHELL__.invoke('echo', {{i}});
      times.push(performance.now() - t0);
    }}
    return times;
  }})())",
                     n);
}

std::string echo_block(int n) {
  return fmt::format(R"((async () => {{
    const ws = window.__benchEcho;
    const times = [];
    for (let i = 0; i < {}; i++) {{
      const t0 = performance.now();
      const answered = new Promise((resolve) => {{ ws.onmessage = resolve; }});
      ws.send(JSON.stringify({{cmd: 'echo', args: {{i}}}}));
      await answered;
      times.push(performance.now() - t0);
    }}
    return times;
  }})())",
                     n);
}

bool append(const Json& answer, std::vector<double>& samples, const char* what) {
  if (!answer.is_array()) {
    std::fprintf(stderr, "%s block failed: %s\n", what, answer.dump().c_str());
    return false;
  }
  for (const auto& t : answer) samples.push_back(t.get<double>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(kBlock, std::atoi(argv[1])) : pexolan::bench::pick(kDefaultCalls, kBlock);
  if (auto missing = pexolan::testing::missing_programs({std::string(webview::kChromiumProgram)})) {
    std::fprintf(stderr, "%s\n", missing->c_str());
    return pexolan::testing::missing_exit_code();
  }
  EchoServer echo;
  pexolan::testing::RunningShell run({});
  if (auto failure = run.start_failure()) {
    std::fprintf(stderr, "the shell did not start: %s\n", failure->c_str());
    return 1;
  }
  const Json opened = run.eval("main", fmt::format(R"(new Promise((resolve, reject) => {{
    const ws = new WebSocket('ws://127.0.0.1:{}/');
    ws.onopen = () => {{ window.__benchEcho = ws; resolve('open'); }};
    ws.onerror = () => reject('the echo socket did not open');
  }}))",
                                                    echo.port()));
  if (opened != "open") {
    std::fprintf(stderr, "echo socket: %s\n", opened.dump().c_str());
    return 1;
  }
  // Warm-up of both paths, not counted.
  if (!run.eval("main", invoke_block(200)).is_array() || !run.eval("main", echo_block(200)).is_array()) {
    std::fprintf(stderr, "warm-up failed\n");
    return 1;
  }
  std::vector<double> invoke_ms, echo_ms;
  for (int done = 0; done < calls; done += kBlock) {
    if (!append(run.eval("main", invoke_block(kBlock)), invoke_ms, "invoke")) return 1;
    if (!append(run.eval("main", echo_block(kBlock)), echo_ms, "echo")) return 1;
  }
  (void)run.finish();

  const Stats invoke = stats_of(invoke_ms);
  const Stats raw = stats_of(echo_ms);
  const double median_ratio = invoke.median / raw.median;
  const double p99_ratio = invoke.p99 / raw.p99;
  std::printf("invoke round trip, %zu calls: median %.1f us, p99 %.1f us, mean %.1f us\n", invoke_ms.size(),
              invoke.median * 1000, invoke.p99 * 1000, invoke.mean * 1000);
  std::printf("raw WebSocket echo, %zu calls: median %.1f us, p99 %.1f us, mean %.1f us\n", echo_ms.size(),
              raw.median * 1000, raw.p99 * 1000, raw.mean * 1000);
  std::printf("ratio invoke/echo: median %.2f, p99 %.2f, mean %.2f (target < %.1f): %s\n", median_ratio, p99_ratio,
              invoke.mean / raw.mean, kTargetRatio,
              median_ratio < kTargetRatio && p99_ratio < kTargetRatio ? "met" : "NOT met");
  return 0;
}
