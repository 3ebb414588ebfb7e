// The LAN under hostile peers, with the figures that matter printed:
//   1. discovery in a private network of namespaces while another host floods its
//      port with garbage and with announcements of fresh ids from ten addresses:
//      announcements seen per period, peers kept, resident memory;
//   2. the room host on 127.0.0.1 while members that never read flood it with
//      Pings, beside well-behaved members: deliveries made, resident memory, and
//      the share delivered beside the same room without flooders in the same run
//      (ratio flooded / calm);
//   3. 32 members whose sockets are full reset their connections: the time until
//      the room has freed every slot, and whether a later member gets in, beside
//      the same members leaving with empty sockets and a clean close in the same
//      run (ratio calm / reset).
// Every flood is bounded in count and time. Needs root (namespaces) for part 1.
#include "bench_smoke.h"
#include "common/runtime.h"
#include "lan/lan_discovery.h"
#include "lan/lan_signaling_protocol.h"
#include "lan/lan_signaling_server.h"
#include "lan_signaling_test_peer.h"
#include "netns_fixture.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ip = boost::asio::ip;
using pexolan::lan::LanRoomServer;

const std::string kRoom = "0123456789abcdef0123456789abcdef";
const std::string kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Samples resident memory every 50 ms until stopped; the highest value seen.
class PeakMemory {
 public:
  PeakMemory() : thread_([this] {
    while (!stop_) {
      peak_ = std::max(peak_.load(), resident_mb());
      std::this_thread::sleep_for(50ms);
    }
  }) {}
  double stop() {
    stop_ = true;
    thread_.join();
    return std::max(peak_.load(), resident_mb());
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

// ---- Raw WebSocket members (the room tests' own client) -------------------------------

using pexolan::lan::testing::RawClient;

// An admitted member on 127.0.0.1:`port` (not connected when refused).
RawClient join(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt) {
  RawClient client = RawClient::connect(pexolan::lan::testing::loopback_address(port), receive_buffer);
  if (client.connected() && !client.join(kRoom, kToken)) client.close();
  return client;
}

std::string publish(std::string_view data) {
  return R"({"kind":"publish","topic":"t","data":")" + std::string(data) + "\"}";
}
constexpr std::string_view kSubscribe = R"({"kind":"subscribe","topic":"t"})";

// ---- 1. Discovery -----------------------------------------------------------------------

void discovery_under_flood() {
  auto network = pexolan::testing::LanNetwork::create({3, 9});
  if (!network) {
    fmt::print("discovery: skipped ({})\n", network.error().text());
    return;
  }
  pexolan::testing::LanNetwork& net = **network;
  constexpr int kAddresses = 10;
  for (int i = 0; i < kAddresses; ++i) {
    (void)net.ip(1, {"addr", "add", "10.213.9." + std::to_string(100 + i) + "/24", "dev", "eth0"});
  }
  boost::asio::io_context io;
  std::optional<ip::udp::socket> listener;
  std::unique_ptr<pexolan::lan::LanDiscovery> discovery;
  {
    auto scope = net.enter(0);
    discovery = std::make_unique<pexolan::lan::LanDiscovery>();
    discovery->start([](std::string_view, const pexolan::OrderedJson&) {});
  }
  {
    auto scope = net.enter(2);
    listener.emplace(io, ip::udp::endpoint(ip::address_v4::any(), pexolan::lan::kLanDiscoveryPort));
  }
  const double before = resident_mb();
  PeakMemory peak;
  discovery->configure(true, "123456789", "Sala", std::nullopt);

  // Ten seconds of flood at most, from ten addresses of host 1.
  const auto kFloodTime = pexolan::bench::pick<std::chrono::milliseconds>(10s, 300ms);
  constexpr long kFloodLimit = 3'000'000;
  std::atomic<long> sent{0};
  std::thread flooder([&] {
    auto scope = net.enter(1);
    std::vector<ip::udp::socket> sockets;
    for (int i = 0; i < kAddresses; ++i) {
      sockets.emplace_back(io, ip::udp::endpoint(ip::make_address_v4("10.213.9." + std::to_string(100 + i)), 0));
    }
    const ip::udp::endpoint target(ip::make_address_v4(net.address(0)), pexolan::lan::kLanDiscoveryPort);
    const auto end = Clock::now() + kFloodTime;
    for (long n = 0; n < kFloodLimit && Clock::now() < end; ++n) {
      const std::string datagram =
          n % 4 == 0 ? std::string("x")
                     : R"({"app":"Pexolan","version":1,"deviceId":")" + std::to_string(100000000 + n % 900000000) +
                           R"(","alias":"flood","os":"Linux"})";
      boost::system::error_code ignored;
      sockets[static_cast<std::size_t>(n % kAddresses)].send_to(boost::asio::buffer(datagram), target, 0, ignored);
      sent = n + 1;
    }
  });
  // Announcements that reach host 2, in 3-second periods.
  std::vector<int> per_period(4, 0);
  const auto start = Clock::now();
  while (Clock::now() - start < 12s) {
    pollfd entry{listener->native_handle(), POLLIN, 0};
    if (::poll(&entry, 1, 100) != 1) continue;
    char data[4096];
    if (::recv(listener->native_handle(), data, sizeof data, 0) <= 0) continue;
    const auto period = static_cast<std::size_t>((Clock::now() - start) / 3s);
    if (period < per_period.size()) ++per_period[period];
  }
  flooder.join();
  const double highest = peak.stop();
  const std::size_t peers = discovery->snapshot().size();
  discovery->stop();
  fmt::print("discovery: {} flood datagrams in {} s from {} addresses\n", sent.load(),
             std::chrono::duration_cast<std::chrono::seconds>(kFloodTime).count(), kAddresses);
  fmt::print("discovery: announcement datagrams seen per 3 s period: {} {} {} {} (2 per announcement)\n",
             per_period[0], per_period[1], per_period[2], per_period[3]);
  fmt::print("discovery: peers kept {} (cap {}), resident memory {:.1f} MB before, peak {:.1f} MB (limit 64)\n", peers,
             pexolan::lan::kLanMaxPeers, before, highest);
}

// ---- 2. Room host under a Ping flood -------------------------------------------------

// The share of the publications delivered to the well-behaved members, with
// `flooder_count` members flooding beside them (none: the calm room); 0 when the room
// could not start.
double room_under_ping_flood(int flooder_count) {
  pexolan::Runtime runtime(2, 1);
  auto started = LanRoomServer::start(runtime.executor(), {ip::make_address("127.0.0.1"), 0}, kRoom, kToken);
  if (!started) {
    fmt::print("room: could not start ({})\n", started.error().text());
    return 0;
  }
  auto server = *started;
  const std::uint16_t port = server->local_endpoint().port();
  const double before = resident_mb();
  PeakMemory peak;

  // Well-behaved: one publisher, three subscribers that read everything.
  constexpr int kSubscribers = 3;
  std::vector<RawClient> subscribers;
  for (int i = 0; i < kSubscribers; ++i) {
    subscribers.push_back(join(port));
    subscribers.back().send_text(kSubscribe);
  }
  RawClient publisher = join(port);
  std::atomic<bool> reading{true};
  std::atomic<long> received_bytes{0};
  std::thread reader([&] {
    std::vector<pollfd> entries;
    for (const RawClient& client : subscribers) entries.push_back({client.fd(), POLLIN, 0});
    while (reading) {
      if (::poll(entries.data(), entries.size(), 100) <= 0) continue;
      for (auto& entry : entries) {
        if ((entry.revents & POLLIN) == 0) continue;
        char chunk[65536];
        const ssize_t got = ::recv(entry.fd, chunk, sizeof chunk, 0);
        if (got > 0) received_bytes += got;
      }
    }
  });

  // Members with 4 KiB receive buffers that send Pings and never read.
  const auto kFloodTime = pexolan::bench::pick<std::chrono::milliseconds>(5s, 300ms);
  constexpr long kPingLimit = 2'000'000;  // per flooder
  std::atomic<long> pings{0};
  std::vector<std::thread> flooders;
  for (int f = 0; f < flooder_count; ++f) {
    flooders.emplace_back([&] {
      RawClient flooder = join(port, 4096);
      if (!flooder.connected()) return;
      const std::string batch = pexolan::lan::testing::numbered_pings(0, 1000, true);
      const auto end = Clock::now() + kFloodTime;
      for (long n = 0; n < kPingLimit && Clock::now() < end; n += 1000) {
        if (!flooder.send_raw(batch)) break;
        pings += 1000;
      }
    });
  }
  // The publisher at 100 messages a second, within the room's rate.
  int published = 0;
  const auto end = Clock::now() + kFloodTime;
  while (Clock::now() < end) {
    if (publisher.send_text(publish("hello"))) ++published;
    std::this_thread::sleep_for(10ms);
  }
  for (auto& thread : flooders) thread.join();
  const std::size_t per_message = std::string(R"({"data":"hello","kind":"message","topic":"t"})").size() + 2;
  const auto until = Clock::now() + 3s;
  while (received_bytes.load() < static_cast<long>(per_message * published * kSubscribers) && Clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  reading = false;
  reader.join();
  const double highest = peak.stop();
  const long delivered = received_bytes.load() / static_cast<long>(per_message);
  const char* room = flooder_count == 0 ? "calm room" : "room";
  fmt::print("{}: {} Pings from {} members that never read, in {} s\n", room, pings.load(), flooder_count,
             std::chrono::duration_cast<std::chrono::seconds>(kFloodTime).count());
  fmt::print("{}: delivered {} of {} messages to well-behaved members\n", room, delivered, published * kSubscribers);
  fmt::print("{}: resident memory {:.1f} MB before, peak {:.1f} MB (limit 64)\n", room, before, highest);
  server->stop_and_wait();
  return published == 0 ? 0 : static_cast<double>(delivered) / (published * kSubscribers);
}

// ---- 3. Slots after resets -----------------------------------------------------------------

// The milliseconds until every slot is free again after the members go: reset with
// full sockets, or (`reset` false) closed cleanly with nothing waiting; -1 when the
// room could not start.
long room_slots_after_reset(bool reset) {
  pexolan::Runtime runtime(2, 1);
  auto started = LanRoomServer::start(runtime.executor(), {ip::make_address("127.0.0.1"), 0}, kRoom, kToken);
  if (!started) return -1;
  auto server = *started;
  const std::uint16_t port = server->local_endpoint().port();
  std::vector<RawClient> members;
  for (std::size_t i = 0; i < pexolan::lan::kLanMaxConnections; ++i) {
    members.push_back(join(port, 4096));
    members.back().send_text(kSubscribe);
  }
  // Fill their sockets: 60 publications of 60,000 bytes from two of them.
  const std::string text = publish(std::string(60000, 'x'));
  for (int i = 0; i < 60 && reset; ++i) {
    members[0].send_text(text);
    members[1].send_text(text);
  }
  const std::size_t open_before = server->open_connections();
  const auto reset_at = Clock::now();
  for (RawClient& member : members) {
    const linger abort_on_close{1, 0};
    if (reset) ::setsockopt(member.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    member.close();
  }
  while (server->open_connections() > 0 && Clock::now() - reset_at < 10s) std::this_thread::sleep_for(1ms);
  const auto freed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - reset_at).count();
  const std::size_t open_after = server->open_connections();
  const RawClient later = join(port);
  fmt::print("room: {} members {}: open {} -> {} after {} ms (limit 1000); later join {}\n", members.size(),
             reset ? "reset with full sockets" : "closed cleanly with empty sockets", open_before, open_after,
             freed_ms, later.connected() ? "admitted" : "refused");
  server->stop_and_wait();
  return static_cast<long>(freed_ms);
}

}  // namespace

int main() {
  discovery_under_flood();
  const double calm = room_under_ping_flood(0);
  const double flooded = room_under_ping_flood(8);
  fmt::print("room: share delivered under the flood {:.3f}, calm {:.3f}; ratio {:.3f} (flooded / calm)\n", flooded,
             calm, calm > 0 ? flooded / calm : 0.0);
  const long clean_ms = room_slots_after_reset(false);
  const long reset_ms = room_slots_after_reset(true);
  // Whole milliseconds: a slot freed within the first counts as one.
  fmt::print("room: slots freed after resets in {} ms, after clean closes in {} ms; ratio {:.3f} (calm / reset)\n",
             reset_ms, clean_ms, static_cast<double>(std::max(1L, clean_ms)) / static_cast<double>(std::max(1L, reset_ms)));
  return 0;
}
