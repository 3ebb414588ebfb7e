// Discovery engines on real sockets, one per private network namespace.
#include "lan/lan_discovery.h"

#include "netns_fixture.h"

#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace pexolan::lan {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using testing::LanNetworkTest;

constexpr auto kWait = 10s;  // bound for what normally takes about a second
constexpr std::int64_t kWallMs = 1700000000000;

// Collects the events of one engine.
class DiscoveryEventLog {
 public:
  LanEventSink sink() {
    return [this](std::string_view event, const OrderedJson& payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload.dump());
      changed_.notify_all();
    };
  }
  // The next event's payload, waiting up to kWait; "" on timeout.
  std::string next() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kWait, [&] { return !events_.empty(); })) return "";
    auto [event, payload] = events_.front();
    events_.pop_front();
    EXPECT_EQ(event, "pexolan://lan-peers");
    return payload;
  }
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::string, std::string>> events_;
};

struct Instance {
  std::shared_ptr<win::ManualClock> clock = std::make_shared<win::ManualClock>();
  std::shared_ptr<std::atomic<std::int64_t>> wall_ms = std::make_shared<std::atomic<std::int64_t>>(kWallMs);
  DiscoveryEventLog events;
  std::unique_ptr<LanDiscovery> discovery;
};

LanDiscoveryOptions options_for(const Instance& instance) {
  LanDiscoveryOptions options;
  options.clock = instance.clock;
  options.wall_clock = [wall = instance.wall_ms] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(wall->load()));
  };
  return options;
}

bool wait_bound(const LanDiscovery& discovery) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!discovery.bound_port()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string peer_json(const std::string& id, const std::string& alias, const std::string& ip, const std::string& token,
                      int port, const std::string& mac, const std::string& broadcast) {
  return R"({"deviceId":")" + id + R"(","alias":")" + alias + R"(","os":"Linux","ip":")" + ip +
         R"(","lastSeenMs":)" + std::to_string(kWallMs) + R"(,"lanToken":")" + token +
         R"(","updatePort":)" + std::to_string(port) + R"(,"macAddress":")" + mac + R"(","broadcastIp":")" +
         broadcast + R"("})";
}

class DiscoveryNetwork : public LanNetworkTest {
 protected:
  testing::LanNetworkOptions network_options() const override { return {3, 0}; }

  // Starts an engine whose thread and socket live in namespace i.
  void start(Instance& instance, std::size_t i) {
    auto scope = net().enter(i);
    ASSERT_TRUE(scope) << scope.error().text();
    instance.discovery = std::make_unique<LanDiscovery>(options_for(instance));
    instance.discovery->start(instance.events.sink());
    ASSERT_TRUE(wait_bound(*instance.discovery));
  }
};

TEST_F(DiscoveryNetwork, TwoInstancesFindEachOtherAndExpireOnTheInjectedClock) {
  Instance a, b;
  start(a, 0);
  start(b, 1);
  ASSERT_EQ(a.discovery->bound_port(), kLanDiscoveryPort);
  a.discovery->set_update_port(49156);
  ASSERT_TRUE(configure_lan_discovery(*a.discovery, a.events.sink(), true, "111111111", "Alfa", std::string("sala-a")));
  ASSERT_TRUE(configure_lan_discovery(*b.discovery, b.events.sink(), true, "222222222", "Beta", std::nullopt));

  const std::string a_seen = peer_json("111111111", "Alfa", net().address(0), "sala-a", 49156, net().mac(0),
                                       net().broadcast());
  const std::string b_seen = peer_json("222222222", "Beta", net().address(1), "", 0, net().mac(1), net().broadcast());
  EXPECT_EQ(b.events.next(), "[" + a_seen + "]");
  EXPECT_EQ(a.events.next(), "[" + b_seen + "]");  // never itself
  EXPECT_EQ(get_lan_discovered_peers(*b.discovery).value().dump(), "[" + a_seen + "]");

  // A's clock stands still, so it does not announce again: on B's clock the entry
  // lives eleven whole seconds and goes at twelve.
  b.clock->advance(11999ms);
  EXPECT_EQ(b.discovery->snapshot().size(), 1u);
  b.clock->advance(1ms);
  EXPECT_TRUE(b.discovery->snapshot().empty());
  EXPECT_EQ(b.events.next(), "[]");
}

TEST_F(DiscoveryNetwork, RepeatedAnnouncementsRaiseNoEventUntilSomethingChanges) {
  Instance a, b;
  start(a, 0);
  start(b, 1);
  ASSERT_TRUE(configure_lan_discovery(*b.discovery, b.events.sink(), false, "", "", std::nullopt));
  ASSERT_TRUE(configure_lan_discovery(*a.discovery, a.events.sink(), true, "111111111", "Alfa", std::nullopt));
  ASSERT_NE(b.events.next().find(R"("alias":"Alfa")"), std::string::npos);

  // A announces the same data again; B records it (a new lastSeenMs) without an event.
  b.wall_ms->store(kWallMs + 3000);
  a.clock->advance(3s);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (b.discovery->snapshot().at(0).last_seen_ms != kWallMs + 3000) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  // A new alias is the next event: nothing came in between.
  ASSERT_TRUE(configure_lan_discovery(*a.discovery, a.events.sink(), true, "111111111", "Alfa 2", std::nullopt));
  a.clock->advance(3s);
  const std::string next = b.events.next();
  EXPECT_NE(next.find(R"("alias":"Alfa 2","os":"Linux")"), std::string::npos) << next;
  EXPECT_NE(next.find(R"("lastSeenMs":1700000003000)"), std::string::npos) << next;
  // B listens without announcing: A hears no one.
  EXPECT_TRUE(a.discovery->snapshot().empty());
}

// A plain socket in namespace 2 receives what an instance in namespace 0 sends.
TEST_F(DiscoveryNetwork, AnnouncementBytesAndTargetsAreExact) {
  boost::asio::io_context io;
  std::optional<ip::udp::socket> listener;
  {
    auto scope = net().enter(2);
    ASSERT_TRUE(scope) << scope.error().text();
    listener.emplace(io, ip::udp::endpoint(ip::address_v4::any(), kLanDiscoveryPort));
    const int on = 1;
    ASSERT_EQ(::setsockopt(listener->native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
  }
  Instance a;
  start(a, 0);
  a.discovery->configure(true, "123456789", "Sala", std::nullopt);

  const std::string expected = R"({"app":"Pexolan","version":1,"deviceId":"123456789","alias":"Sala","os":"Linux",)"
                               R"("lanToken":"","updatePort":0,"macAddress":")" +
                               net().mac(0) + R"(","broadcastIp":")" + net().broadcast() + R"("})";
  std::vector<std::string> destinations;
  for (int i = 0; i < 2; ++i) {
    char data[4096];
    char control[256];
    iovec iov{data, sizeof data};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    pollfd poll_fd{listener->native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&poll_fd, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())), 1);
    const ssize_t size = ::recvmsg(listener->native_handle(), &message, 0);
    ASSERT_GT(size, 0);
    EXPECT_EQ(std::string(data, static_cast<std::size_t>(size)), expected);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        const auto* info = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c));
        ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &info->ipi_addr, 4);
        destinations.push_back(ip::address_v4(bytes).to_string());
      }
    }
  }
  EXPECT_EQ(destinations, (std::vector<std::string>{"255.255.255.255", net().broadcast()}));
}

// ---- Hostile hosts ---------------------------------------------------------------

// Sends datagrams from a socket of its own in another namespace until stopped (or
// `limit` datagrams), pausing `pace` between them.
class Flooder {
 public:
  Flooder(testing::LanNetwork& net, std::size_t ns, std::string target, std::function<std::string(int)> datagram,
          std::chrono::milliseconds pace, int limit) {
    auto scope = net.enter(ns);
    EXPECT_TRUE(scope) << scope.error().text();
    socket_.emplace(io_, ip::udp::endpoint(ip::address_v4::any(), 0));
    thread_ = std::thread([this, target = ip::udp::endpoint(ip::make_address_v4(target), kLanDiscoveryPort),
                           datagram = std::move(datagram), pace, limit] {
      std::unique_lock lock(mutex_);
      for (int i = 0; i < limit && !stop_; ++i) {
        boost::system::error_code ignored;
        socket_->send_to(boost::asio::buffer(datagram(i)), target, 0, ignored);
        sent_ = i + 1;
        if (pace.count() > 0) stopped_.wait_for(lock, pace, [&] { return stop_; });
      }
      done_ = true;
      stopped_.notify_all();
    });
  }
  ~Flooder() { stop(); }
  // Stops it; how many it sent.
  int stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
    return sent_;
  }
  // Waits until it has sent everything.
  void finish() {
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [&] { return done_; });
  }

 private:
  boost::asio::io_context io_;
  std::optional<ip::udp::socket> socket_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  bool done_ = false;
  int sent_ = 0;
  std::thread thread_;
};

// Counts the announcements that reach port 49155 of namespace `ns`.
class AnnouncementCounter {
 public:
  AnnouncementCounter(testing::LanNetwork& net, std::size_t ns) {
    auto scope = net.enter(ns);
    EXPECT_TRUE(scope) << scope.error().text();
    socket_.emplace(io_, ip::udp::endpoint(ip::address_v4::any(), kLanDiscoveryPort));
  }
  // Waits up to `limit` for the next announcement.
  bool next(std::chrono::milliseconds limit) {
    pollfd poll_fd{socket_->native_handle(), POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(limit.count())) != 1) return false;
    char data[4096];
    return ::recv(socket_->native_handle(), data, sizeof data, 0) > 0;
  }

 private:
  boost::asio::io_context io_;
  std::optional<ip::udp::socket> socket_;
};

// One garbage byte every 20 ms, far less than the 600 ms of a listening phase:
// the announcements still leave every period.
TEST_F(DiscoveryNetwork, AnnouncementsGoOnWhileGarbageKeepsArriving) {
  AnnouncementCounter counter(net(), 2);
  Instance a;
  start(a, 0);
  a.discovery->configure(true, "123456789", "Sala", std::nullopt);
  ASSERT_TRUE(counter.next(kWait));  // the first, at once
  ASSERT_TRUE(counter.next(kWait));  // and its directed twin

  Flooder flood(net(), 1, net().address(0), [](int) { return std::string("x"); }, 20ms, 400);
  int announced = 0;
  for (int period = 0; period < 3; ++period) {
    a.clock->advance(kAnnounceInterval);
    // Due now: it leaves at the end of the current listening phase.
    if (counter.next(3s)) ++announced;
    counter.next(1s);
  }
  const int garbage = flood.stop();
  EXPECT_EQ(announced, 3) << "announcements during a flood of " << garbage << " datagrams";
}

// A host that announces fresh device ids as fast as it can: only a bounded number
// of them reach the table, and an honest peer that announces afterwards is heard.
TEST_F(DiscoveryNetwork, FreshIdsFromOneHostCannotGrowThePeerTable) {
  Instance a, b;
  start(a, 0);
  start(b, 2);
  constexpr int kFlood = 5000;
  Flooder flood(
      net(), 1, net().address(0),
      [](int i) {
        return R"({"app":"Pexolan","version":1,"deviceId":")" + std::to_string(500000000 + i) +
               R"(","alias":"x","os":"Linux"})";
      },
      0ms, kFlood);
  flood.finish();
  // B's announcement is queued behind whatever of the flood A has not read yet.
  b.discovery->configure(true, "222222222", "Beta", std::nullopt);
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (const auto& peer : a.discovery->snapshot()) {
          if (peer.device_id == "222222222") return true;
        }
        return false;
      },
      kWait));
  std::size_t from_flooder = 0;
  for (const auto& peer : a.discovery->snapshot()) from_flooder += peer.ip == net().address(1) ? 1 : 0;
  // A's clock stands still, so the flooder's address has one window in all.
  EXPECT_LE(from_flooder, kLanMaxDatagramsPerSource) << from_flooder << " of " << kFlood << " fresh ids kept";
}

TEST_F(DiscoveryNetwork, SecondInstanceOnOneMachineFallsBackToASystemPort) {
  Instance first, second;
  start(first, 0);
  start(second, 0);
  EXPECT_EQ(first.discovery->bound_port(), kLanDiscoveryPort);
  ASSERT_TRUE(second.discovery->bound_port());
  EXPECT_NE(second.discovery->bound_port(), kLanDiscoveryPort);
  // It still announces to port 49155, where the first one hears it.
  second.discovery->configure(true, "222222222", "Segundo", std::nullopt);
  EXPECT_NE(first.events.next().find(R"("deviceId":"222222222")"), std::string::npos);
}

}  // namespace
}  // namespace pexolan::lan
