// The session table under contention: a lone peer may take every place, a peer below
// its share takes one from the peer holding the most (its longest-silent session,
// which is told with "close"), a forward of another room gets its place the same
// way, and a peer that opens sessions and then never answers loses them to the
// relay's own limits whichever carrier its packets take.
#include "local_services.h"
#include "tunnel_twin.h"

#include "fixtures.h"

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace pexolan;
using namespace pexolan::tunnels;
using namespace std::chrono_literals;
using pexolan::testing::connect_to;
using pexolan::testing::eventually;
using pexolan::testing::TunnelTwin;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

const auto kShareLoopback = asio::ip::address_v4::loopback();
const std::string kUdpExport(32, 'd');
const std::string kOtherRoom(32, 'f');

std::string text_of(const Result<void>& r) { return r ? std::string() : r.error().text(); }

// A session id that names its peer: the peer's letter, then the number it was opened as.
std::string session_of(char peer, int n) {
  std::string number = std::to_string(n);
  return std::string(32 - number.size(), peer) + number;
}

// The exporting side alone with several peers ("peer-a", "peer-c", "peer-e") that the
// test plays: what the side sends is recorded and goes nowhere. Its TCP service takes
// connections into its backlog and says nothing (unless a Greeter serves it); its UDP
// service says nothing either.
struct CrowdedSide {
  TunnelTwin twin;
  asio::io_context io;
  tcp::acceptor service{io, tcp::endpoint(kShareLoopback, 0)};
  udp::socket datagrams{io, udp::endpoint(kShareLoopback, 0)};

  CrowdedSide() {
    twin.set_tap([](char, const Packet&) { return false; });
    const std::vector<Export> exports = {
        {TunnelTwin::kExport, "service", service.local_endpoint().port(), "tcp", TunnelTwin::kGeneration},
        {kUdpExport, "datagrams", datagrams.local_endpoint().port(), "udp", TunnelTwin::kGeneration},
    };
    EXPECT_TRUE(configure_port_tunnels(*twin.b, TunnelTwin::kScope, exports, {"peer-a", "peer-c", "peer-e"}));
  }
  ~CrowdedSide() { stop_port_tunnels(*twin.b, kOtherRoom); }

  Result<void> send(char peer, Packet packet) {
    return handle_tunnel_packet(twin.env, twin.b, TunnelTwin::kScope, std::string("peer-") + peer, std::move(packet),
                                twin.sink_b);
  }

  // Opens session n of `peer`, one second after the one before.
  Result<void> open(char peer, int n, const std::string& protocol = "tcp") {
    twin.clock->advance(1s);
    const std::string& tunnel = protocol == "tcp" ? TunnelTwin::kExport : kUdpExport;
    return send(peer, Packet::open(session_of(peer, n), tunnel, TunnelTwin::kGeneration, protocol));
  }

  // The peer is heard from on its session n: one byte of data, acknowledged.
  bool refresh(char peer, int n) {
    twin.clock->advance(1s);
    const std::size_t acks = twin.count('b', PacketKind::Ack);
    if (!send(peer, Packet::stream_data(session_of(peer, n), 0, Bytes{'x'}))) return false;
    return eventually([&] { return twin.count('b', PacketKind::Ack) == acks + 1; });
  }

  std::vector<std::string> closed() {
    std::lock_guard lock(twin.mutex);
    std::vector<std::string> out;
    for (const auto& c : twin.crossings) {
      if (c.from == 'b' && c.packet.kind == PacketKind::Close) out.push_back(c.packet.session);
    }
    return out;
  }

  std::uint64_t sessions(const std::string& scope = TunnelTwin::kScope) {
    auto status = get_port_tunnel_status(*twin.b, scope);
    std::uint64_t n = 0;
    for (const auto& [key, c] : status->counters) n += c.sessions;
    return n;
  }
};

struct Holding {
  char peer;
  int sessions;
};

struct ShareCase {
  const char* name;
  std::vector<Holding> held;  // opened in this order, each peer's first session heard from since
  char newcomer;
  bool admitted;
  char loser;  // whose longest-silent session (its second) makes room; 0: nobody's
};

void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }

class SessionShare : public ::testing::TestWithParam<ShareCase> {};

TEST_P(SessionShare, APeerBelowItsShareTakesTheLongestSilentSessionOfThePeerHoldingTheMost) {
  const ShareCase& c = GetParam();
  CrowdedSide side;
  std::map<char, int> opened;
  for (const Holding& h : c.held) {
    for (int i = 0; i < h.sessions; ++i) ASSERT_EQ(text_of(side.open(h.peer, i)), "") << h.peer << i;
    opened[h.peer] = h.sessions;
  }
  ASSERT_TRUE(eventually([&] { return side.twin.count('b', PacketKind::Ready) == kMaxSessions; }));
  // Each peer's oldest session is not its longest silent.
  for (const Holding& h : c.held) ASSERT_TRUE(side.refresh(h.peer, 0)) << h.peer;

  const Result<void> newcomer = side.open(c.newcomer, opened[c.newcomer]);
  EXPECT_EQ(side.sessions(), kMaxSessions);
  if (!c.admitted) {
    EXPECT_EQ(text_of(newcomer), "Tunnel connection limit reached");
    EXPECT_TRUE(side.closed().empty());
    return;
  }
  EXPECT_EQ(text_of(newcomer), "");
  ASSERT_TRUE(eventually([&] { return !side.closed().empty(); }));
  EXPECT_EQ(side.closed(), std::vector<std::string>{session_of(c.loser, 1)});
  // The newcomer's session runs: it answered "ready".
  EXPECT_TRUE(eventually([&] { return side.twin.count('b', PacketKind::Ready) == kMaxSessions + 1; }));
  // The place it left is taken: the loser cannot open it again.
  EXPECT_EQ(text_of(side.open(c.loser, opened[c.loser])), "Tunnel connection limit reached");
}

INSTANTIATE_TEST_SUITE_P(
    Registry, SessionShare,
    ::testing::Values(ShareCase{"ALonePeerKeepsEveryPlace", {{'a', 32}}, 'a', false, 0},
                      ShareCase{"ASecondPeerTakesOneFromTheFirst", {{'a', 32}}, 'c', true, 'a'},
                      ShareCase{"APeerAtItsShareIsRefused", {{'a', 16}, {'c', 16}}, 'c', false, 0},
                      ShareCase{"APeerBelowItsShareTakesFromTheOther", {{'a', 20}, {'c', 12}}, 'c', true, 'a'},
                      ShareCase{"AThirdPeerTakesFromTheOneHoldingTheMost", {{'c', 12}, {'a', 20}}, 'e', true, 'a'}),
    [](const auto& info) { return std::string(info.param.name); });

// A local client of this side's forward in another room is carried, not closed at
// once, while a peer of the first room holds every place.
TEST(SessionShareForward, AForwardOfAnotherRoomTakesAPlaceFromTheFullTable) {
  CrowdedSide side;
  for (int i = 0; i < 32; ++i) ASSERT_EQ(text_of(side.open('a', i)), "") << i;
  ASSERT_TRUE(eventually([&] { return side.twin.count('b', PacketKind::Ready) == kMaxSessions; }));
  ASSERT_TRUE(configure_port_tunnels(*side.twin.b, kOtherRoom, {}, {"host-2"}));
  const Export remote{std::string(32, '9'), "remote", 1, "tcp", TunnelTwin::kGeneration};
  auto forward = connect_port_tunnel(side.twin.env, side.twin.b, kOtherRoom, "host-2", remote, 0, side.twin.sink_b);
  ASSERT_TRUE(forward) << forward.error().text();
  tcp::socket client = connect_to(side.io, forward->port);
  // Its session is announced to the other room's host and stays.
  ASSERT_TRUE(eventually([&] { return side.twin.count('b', PacketKind::Open) == 1; }));
  EXPECT_EQ(side.sessions(kOtherRoom), 1u);
  ASSERT_TRUE(eventually([&] { return !side.closed().empty(); }));
  EXPECT_EQ(side.closed(), std::vector<std::string>{session_of('a', 0)});
  EXPECT_EQ(side.sessions(), kMaxSessions - 1);
  // Once the host answers, the client's bytes go out.
  const std::string session = side.twin.last('b', PacketKind::Open)->packet.session;
  ASSERT_TRUE(handle_tunnel_packet(side.twin.env, side.twin.b, kOtherRoom, "host-2", Packet::ready(session),
                                   side.twin.sink_b));
  asio::write(client, asio::buffer(std::string("up")));
  auto carried = [&] {
    std::lock_guard lock(side.twin.mutex);
    std::size_t bytes = 0;
    for (const auto& c : side.twin.crossings) {
      if (c.from == 'b' && c.packet.kind == PacketKind::Data && c.packet.session == session) bytes += c.bytes;
    }
    return bytes;
  };
  EXPECT_TRUE(eventually([&] { return carried() == 2; }));
}

// Greets every connection of the side's TCP service and keeps it open.
struct Greeter {
  explicit Greeter(tcp::acceptor& service) : service(service) {
    thread = std::thread([this] {
      std::vector<tcp::socket> served;
      for (;;) {
        tcp::socket s(this->service.get_executor());
        boost::system::error_code ec;
        this->service.accept(s, ec);
        if (ec) return;
        asio::write(s, asio::buffer(std::string("hello")), ec);
        served.push_back(std::move(s));
      }
    });
  }
  ~Greeter() {
    // Wakes the waiting accept (closing the socket alone does not).
    ::shutdown(service.native_handle(), SHUT_RDWR);
    thread.join();
  }
  tcp::acceptor& service;
  std::thread thread;
};

// A peer that opens every session and never answers: another peer still gets a place,
// and each session ends by the relay's own limit, whichever carrier its packets take.
struct SilentCase {
  const char* name;
  std::string protocol;
  std::chrono::seconds limit;
  Carrier carrier;
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class SilentPeer : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentPeer, LosesItsSessionsToTheRelayLimitsOnEveryCarrier) {
  const SilentCase& c = GetParam();
  CrowdedSide side;
  side.twin.carrier = c.carrier;
  // A TCP service sends a greeting the peer never acknowledges.
  std::optional<Greeter> greeter;
  if (c.protocol == "tcp") greeter.emplace(side.service);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(text_of(side.open('a', i, c.protocol)), "") << i;
  const PacketKind first = c.protocol == "tcp" ? PacketKind::Data : PacketKind::Ready;
  ASSERT_TRUE(eventually([&] { return side.twin.count('b', first) == kMaxSessions; }));
  EXPECT_EQ(text_of(side.open('c', 0, c.protocol)), "");
  ASSERT_TRUE(eventually([&] { return !side.closed().empty(); }));
  EXPECT_EQ(side.closed(), std::vector<std::string>{session_of('a', 0)});
  ASSERT_TRUE(eventually([&] {
    return side.twin.count('b', first) == kMaxSessions + 1 && side.twin.tick->subscribers() == kMaxSessions;
  }));

  side.twin.advance_and_tick(c.limit + 2s);
  // Each relay leaves the table, then sends its "close".
  EXPECT_TRUE(eventually([&] { return side.sessions() == 0 && side.closed().size() == kMaxSessions + 1; }));
  EXPECT_EQ(text_of(side.open('a', 32, c.protocol)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Relay, SilentPeer,
    ::testing::Values(SilentCase{"UnacknowledgedGreetingNative", "tcp", relay_limits::kAckLimit, Carrier::Native},
                      SilentCase{"UnacknowledgedGreetingPage", "tcp", relay_limits::kAckLimit, Carrier::Page},
                      SilentCase{"IdleFlowNative", "udp", relay_limits::kUdpIdleLimit, Carrier::Native},
                      SilentCase{"IdleFlowPage", "udp", relay_limits::kUdpIdleLimit, Carrier::Page}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
