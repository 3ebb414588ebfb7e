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
#include <mutex>

namespace pexolan::lan {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using testing::LanNetworkTest;

constexpr auto kWait = 10s;  // bound for what normally takes about a second
constexpr std::int64_t kWallMs = 1700000000000;

// Collects the events of one engine.
class EventLog {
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
  EventLog events;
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
  configure_lan_discovery(*a.discovery, a.events.sink(), true, "111111111", "Alfa", std::string("sala-a"));
  configure_lan_discovery(*b.discovery, b.events.sink(), true, "222222222", "Beta", std::nullopt);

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
  configure_lan_discovery(*b.discovery, b.events.sink(), false, "", "", std::nullopt);
  configure_lan_discovery(*a.discovery, a.events.sink(), true, "111111111", "Alfa", std::nullopt);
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
  configure_lan_discovery(*a.discovery, a.events.sink(), true, "111111111", "Alfa 2", std::nullopt);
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
