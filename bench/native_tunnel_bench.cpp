// The cost of native tunnel peers' stack: the raw throughput of one reliable channel
// between two adapter peers with 16 KiB messages (the writers' pacing: send, then wait
// for the low-water mark above the high one), and the threads and resident memory one
// connected data-only peer with the two tunnel channels adds. Runs on loopback.
//
// Not measured here yet: iperf3 through the native tunnel against this figure (the
// end-to-end run in tests/e2e carries iperf3 through the native peer).
#include "fixtures.h"

#include "common/runtime.h"
#include "platform/rtc/peer.h"
#include "tunnels/native_tunnel.h"
#include "tunnels/native_tunnel_rtc.h"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <thread>

using namespace pexolan;
using namespace std::chrono_literals;

namespace {


std::size_t rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

struct Side {
  std::shared_ptr<rtc::Peer> peer;
  std::shared_ptr<rtc::DataChannel> reliable, datagram;
  std::mutex mutex;
  std::vector<std::string> candidates;
  std::atomic<std::uint64_t> received{0};
};

std::unique_ptr<Side> make_side(Runtime& runtime) {
  auto side = std::make_unique<Side>();
  rtc::PeerConfig config;
  config.accept_address = [](const boost::asio::ip::address& a) { return a.is_loopback(); };
  config.timeouts = tunnels::kNativeTunnelTimeouts;
  config.keepalive_channel = tunnels::kDatagramLabel;
  rtc::PeerEvents events;
  Side* raw = side.get();
  events.local_candidate = [raw](std::optional<std::string> line) {
    if (!line) return;
    std::lock_guard lock(raw->mutex);
    raw->candidates.push_back(*line);
  };
  auto peer = rtc::Peer::create(runtime, runtime.executor(), std::move(config), std::move(events));
  if (!peer) throw std::runtime_error(peer.error().text());
  side->peer = *peer;
  rtc::ChannelHandlers count{[raw](std::vector<std::uint8_t> bytes, bool) { raw->received += bytes.size(); }, {}, {}};
  side->reliable = *side->peer->create_data_channel({tunnels::kReliableLabel, true, std::nullopt, 1, true}, count);
  side->datagram = *side->peer->create_data_channel({tunnels::kDatagramLabel, false, 0, 2, true}, rtc::ChannelHandlers{});
  return side;
}

bool connect(Runtime& runtime, Side& a, Side& b) {
  auto offer = runtime.block_on(a.peer->create_offer());
  if (!offer || !runtime.block_on(b.peer->set_remote_offer(*offer))) return false;
  auto answer = runtime.block_on(b.peer->create_answer());
  if (!answer || !runtime.block_on(a.peer->set_remote_answer(*answer))) return false;
  std::size_t from_a = 0, from_b = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<std::string> to_b, to_a;
    {
      std::lock_guard lock(a.mutex);
      for (; from_a < a.candidates.size(); ++from_a) to_b.push_back(a.candidates[from_a]);
    }
    {
      std::lock_guard lock(b.mutex);
      for (; from_b < b.candidates.size(); ++from_b) to_a.push_back(b.candidates[from_b]);
    }
    for (auto& c : to_b) (void)b.peer->add_remote_candidate(c, 0);
    for (auto& c : to_a) (void)a.peer->add_remote_candidate(c, 0);
    if (a.reliable->is_open() && b.reliable->is_open() && a.datagram->is_open() && b.datagram->is_open()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

int main() {
  Runtime runtime(4, 4);
  {
    // The stack's process-wide threads and libraries come with the first pair.
    auto a = make_side(runtime), b = make_side(runtime);
    if (!connect(runtime, *a, *b)) return 1;
    (void)runtime.block_on(a->peer->close());
    (void)runtime.block_on(b->peer->close());
  }
  const std::size_t threads_before = pexolan::testing::process_thread_count();
  const std::size_t rss_before = rss_kib();
  auto a = make_side(runtime), b = make_side(runtime);
  if (!connect(runtime, *a, *b)) {
    fmt::print("the pair did not connect\n");
    return 1;
  }
  fmt::print("per connected data-only peer: {:.1f} threads, {:.2f} MB resident\n",
             (pexolan::testing::process_thread_count() - threads_before) / 2.0, (rss_kib() - rss_before) / 2.0 / 1024.0);

  constexpr std::size_t kMessage = 16 * 1024;
  constexpr auto kRun = 5s;
  const std::vector<std::uint8_t> message(kMessage, 0x5a);
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    while (std::chrono::steady_clock::now() - started < kRun) {
      if (!a->reliable->send_binary(message)) co_return;
      sent += kMessage;
      if (a->reliable->buffered_amount() > tunnels::kChannelHighWater) {
        (void)co_await a->reliable->wait_buffered_below(tunnels::kChannelLowWater);
      }
    }
  }());
  while (b->received.load() < sent && std::chrono::steady_clock::now() - started < kRun + 10s) {
    std::this_thread::sleep_for(10ms);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  fmt::print("raw reliable channel, 16 KiB messages: {:.1f} MB/s ({} of {} bytes arrived)\n",
             b->received.load() / seconds / 1e6, b->received.load(), sent);
  (void)runtime.block_on(a->peer->close());
  (void)runtime.block_on(b->peer->close());
  return 0;
}
