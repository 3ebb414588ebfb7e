// The relay's limits on the twin: the local write and connect limits on the manual
// clock, the stream's sequence rule, half-closes in each direction and the send
// window that stops local reads until the oldest packet is acknowledged.
#include "local_services.h"
#include "tunnel_twin.h"

#include "fixtures.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace pexolan;
using namespace pexolan::tunnels;
using namespace std::chrono_literals;
using pexolan::testing::connect_to;
using pexolan::testing::eventually;
using pexolan::testing::limit_blocking;
using pexolan::testing::read_to_end;
using pexolan::testing::TunnelTwin;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const auto kLimitsLoopback = asio::ip::address_v4::loopback();
constexpr auto kWait = std::chrono::milliseconds(20000);

std::size_t bytes_waiting(tcp::socket& socket) {
  int n = 0;
  return ::ioctl(socket.native_handle(), FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
}

// The next connection of `service`, or a closed socket when none comes in time.
tcp::socket accept_in_time(asio::io_context& io, tcp::acceptor& service) {
  tcp::socket socket(io);
  boost::system::error_code ec;
  service.non_blocking(true, ec);
  (void)eventually([&] {
    service.accept(socket, ec);
    return !ec;
  }, kWait);
  if (socket.is_open()) limit_blocking(socket);
  return socket;
}

std::string limit_error_of(const Result<void>& r) { return r ? std::string() : r.error().text(); }

// The descriptor of this process's socket bound to `local` (a relay's own end), or -1.
int socket_bound_to(const tcp::endpoint& local) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) {
      continue;
    }
    if (ntohs(address.sin_port) == local.port() && ntohl(address.sin_addr.s_addr) == local.address().to_v4().to_uint()) {
      return fd;
    }
  }
  return -1;
}

// The exporting side alone, with the test as its peer "peer-a": what the side sends
// is recorded and goes nowhere; what the test sends reaches its handler.
struct ExportingSide {
  inline static const std::string kSession = std::string(32, '5');

  TunnelTwin twin;
  asio::io_context io;
  tcp::acceptor service{io};

  explicit ExportingSide(int receive_buffer = 0) {
    twin.set_tap([](char from, const Packet&) { return from != 'b'; });
    service.open(tcp::v4());
    // Before listening, so the accepted connection advertises the small window.
    if (receive_buffer > 0) service.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    service.bind(tcp::endpoint(kLimitsLoopback, 0));
    service.listen();
    Export target{TunnelTwin::kExport, "service", service.local_endpoint().port(), "tcp", TunnelTwin::kGeneration};
    EXPECT_TRUE(configure_port_tunnels(*twin.b, TunnelTwin::kScope, {target}, {"peer-a"}));
  }

  Result<void> send(Packet packet) {
    return handle_tunnel_packet(twin.env, twin.b, TunnelTwin::kScope, "peer-a", std::move(packet), twin.sink_b);
  }

  // Opens the session and accepts the side's connection to the service.
  tcp::socket open() {
    EXPECT_TRUE(send(Packet::open(kSession, TunnelTwin::kExport, TunnelTwin::kGeneration, "tcp")));
    tcp::socket served = accept_in_time(io, service);
    EXPECT_TRUE(served.is_open());
    EXPECT_TRUE(eventually([&] { return twin.count('b', PacketKind::Ready) == 1; }, kWait));
    return served;
  }

  Result<void> data(std::uint32_t sequence, std::string_view text) {
    return send(Packet::stream_data(kSession, sequence, Bytes(text.begin(), text.end())));
  }
};

struct SequenceCase {
  const char* name;
  std::uint32_t second;
  bool goes_on;
};

class StreamSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(StreamSequence, OnlyTheNextSequenceIsDeliveredAGapOrRepeatEndsTheSession) {
  ExportingSide side;
  tcp::socket served = side.open();
  ASSERT_TRUE(side.data(0, "a"));
  ASSERT_TRUE(side.data(GetParam().second, "b"));
  if (GetParam().goes_on) {
    std::string got(2, '\0');
    asio::read(served, asio::buffer(got));
    EXPECT_EQ(got, "ab");
    EXPECT_TRUE(eventually([&] { return side.twin.count('b', PacketKind::Ack) == 2; }));
    EXPECT_EQ(side.twin.sessions(*side.twin.b), 1u);
    EXPECT_EQ(side.twin.count('b', PacketKind::Close), 0u);
  } else {
    EXPECT_EQ(read_to_end(served), std::vector<char>{'a'});
    EXPECT_TRUE(eventually([&] { return side.twin.sessions(*side.twin.b) == 0; }));
    EXPECT_EQ(side.twin.count('b', PacketKind::Ack), 1u);
    EXPECT_EQ(side.twin.count('b', PacketKind::Close), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Relay, StreamSequence,
                         ::testing::Values(SequenceCase{"ZeroThenOne", 1, true}, SequenceCase{"ZeroThenTwo", 2, false},
                                           SequenceCase{"ZeroTwice", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Packets that were on their way when their session ended, each refused, answer one
// "close" for the session, not one each; an unknown session answers once too, and a
// session opened again under an id that ended is told its own end.
TEST(EndedSession, LatePacketsAnswerOneClose) {
  ExportingSide side;
  const std::string& session = ExportingSide::kSession;
  {
    tcp::socket served = side.open();
    ASSERT_TRUE(side.data(0, "a"));
    ASSERT_TRUE(side.data(2, "c"));  // a gap: the relay ends the session
    ASSERT_TRUE(eventually([&] { return side.twin.sessions(*side.twin.b) == 0; }, kWait));
    ASSERT_TRUE(eventually([&] { return side.twin.count('b', PacketKind::Close) == 1; }, kWait));
  }
  const std::vector<Packet> late = {
      Packet::stream_data(session, 1, Bytes{'b'}), Packet::stream_data(session, 2, Bytes{'c'}),
      Packet::ack(session, 0), Packet::ack(session, 1), Packet::end(session), Packet::ready(session),
      Packet::datagram(session, 3, Bytes{'d'}),
  };
  for (int round = 0; round < 100; ++round) {
    for (const Packet& packet : late) {
      EXPECT_EQ(limit_error_of(side.send(packet)), "Connection is closed") << packet_kind_name(packet.kind);
    }
  }
  EXPECT_EQ(side.twin.count('b', PacketKind::Close), 1u);

  const std::string unknown(32, '6');
  EXPECT_EQ(limit_error_of(side.send(Packet::ready(unknown))), "Connection is closed");
  EXPECT_EQ(limit_error_of(side.send(Packet::ack(unknown, 0))), "Connection is closed");
  EXPECT_EQ(side.twin.count('b', PacketKind::Close), 2u);
  EXPECT_EQ(side.twin.last('b', PacketKind::Close)->packet.session, unknown);

  ASSERT_TRUE(side.send(Packet::open(session, TunnelTwin::kExport, TunnelTwin::kGeneration, "tcp")));
  tcp::socket again = accept_in_time(side.io, side.service);
  ASSERT_TRUE(again.is_open());
  ASSERT_TRUE(eventually([&] { return side.twin.count('b', PacketKind::Ready) == 2; }, kWait));
  ASSERT_TRUE(side.data(0, "a"));
  ASSERT_TRUE(side.data(0, "a"));  // a repeat ends it
  EXPECT_TRUE(eventually([&] { return side.twin.count('b', PacketKind::Close) == 3; }, kWait));
  EXPECT_EQ(side.twin.last('b', PacketKind::Close)->packet.session, session);
}

// How far the manual clock moves while a local write or a connect is stuck, and
// whether the session outlives it ("more than" the limit ends it, the limit itself not).
struct StuckCase {
  const char* name;
  std::chrono::seconds advanced;
  bool goes_on;
};

class LocalWriteLimit : public ::testing::TestWithParam<StuckCase> {};

TEST_P(LocalWriteLimit, AWriteTheServiceDoesNotTakeEndsTheSessionOnlyPastTenSeconds) {
  ExportingSide side(4096);
  tcp::socket served = side.open();
  // The side's own end of the connection takes only a few bytes at a time.
  const int own = socket_bound_to(served.remote_endpoint());
  ASSERT_GE(own, 0);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(own, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const Bytes chunk(kMaxPacketData, 7);
  ASSERT_TRUE(side.send(Packet::stream_data(ExportingSide::kSession, 0, chunk)));
  // The first bytes arrived: the write has begun and cannot finish while nobody reads.
  ASSERT_TRUE(eventually([&] { return bytes_waiting(served) > 0; }, kWait));
  side.twin.advance_and_tick(GetParam().advanced - 2s);
  side.twin.advance_and_tick(2s);
  if (GetParam().goes_on) {
    Bytes got(chunk.size());
    asio::read(served, asio::buffer(got));
    EXPECT_EQ(got, chunk);
    EXPECT_TRUE(eventually([&] { return side.twin.count('b', PacketKind::Ack) == 1; }, kWait));
    EXPECT_EQ(side.twin.sessions(*side.twin.b), 1u);
  } else {
    EXPECT_TRUE(eventually([&] { return side.twin.sessions(*side.twin.b) == 0; }, kWait));
    EXPECT_EQ(side.twin.count('b', PacketKind::Ack), 0u);
    EXPECT_EQ(side.twin.count('b', PacketKind::Close), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Relay, LocalWriteLimit,
                         ::testing::Values(StuckCase{"TenSeconds", 10s, true}, StuckCase{"TwelveSeconds", 12s, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class ConnectLimit : public ::testing::TestWithParam<StuckCase> {};

// A listener whose one-place queue is taken drops further connection requests, so
// the exporting side's connect hangs until the queue has room again.
TEST_P(ConnectLimit, AServiceThatDoesNotAnswerIsGivenUpOnlyPastEightSeconds) {
  TunnelTwin twin;
  asio::io_context io;
  tcp::acceptor service(io);
  service.open(tcp::v4());
  service.bind(tcp::endpoint(kLimitsLoopback, 0));
  service.listen(0);
  tcp::socket filler = connect_to(io, service.local_endpoint().port());
  auto forward = twin.open("tcp", service.local_endpoint().port()).value();
  tcp::socket client = connect_to(io, forward.port);
  // The forwarding relay and the connect both follow the tick.
  ASSERT_TRUE(eventually([&] { return twin.tick->subscribers() == 2; }, kWait));
  twin.advance_and_tick(GetParam().advanced);
  if (GetParam().goes_on) {
    tcp::socket queued = accept_in_time(io, service);  // room again: the connect's next try gets through
    tcp::socket served = accept_in_time(io, service);
    ASSERT_TRUE(served.is_open());
    EXPECT_TRUE(eventually([&] { return twin.count('b', PacketKind::Ready) == 1; }, kWait));
    asio::write(client, asio::buffer(std::string("up")));
    std::string got(2, '\0');
    asio::read(served, asio::buffer(got));
    EXPECT_EQ(got, "up");
  } else {
    EXPECT_TRUE(read_to_end(client).empty());
    EXPECT_TRUE(eventually([&] { return twin.sessions(*twin.a) == 0 && twin.sessions(*twin.b) == 0; }, kWait));
    EXPECT_EQ(twin.count('b', PacketKind::Ready), 0u);
    EXPECT_EQ(twin.count('b', PacketKind::Close), 1u);
  }
}

// Both below the forwarding side's own 10 s limit for "ready".
INSTANTIATE_TEST_SUITE_P(Relay, ConnectLimit,
                         ::testing::Values(StuckCase{"EightSeconds", 8s, true}, StuckCase{"NineSeconds", 9s, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A forward of the twin to a service of the test's own, and one connection through it.
struct ForwardedConnection {
  explicit ForwardedConnection(TunnelTwin& twin) : service(io, tcp::endpoint(kLimitsLoopback, 0)) {
    forward = twin.open("tcp", service.local_endpoint().port()).value();
    client = connect_to(io, forward.port);
    served = accept_in_time(io, service);
  }
  asio::io_context io;
  tcp::acceptor service;
  TunnelForward forward;
  tcp::socket client{io};
  tcp::socket served{io};
};

// Which end of the connection ends its stream first.
class HalfClose : public ::testing::TestWithParam<bool> {};

TEST_P(HalfClose, TheFirstEndReachesTheOtherEndWhileTheOtherDirectionStillFlows) {
  const bool client_first = GetParam();
  TunnelTwin twin;
  ForwardedConnection connection(twin);
  ASSERT_TRUE(connection.served.is_open());
  tcp::socket& client = connection.client;
  tcp::socket& served = connection.served;
  asio::write(client, asio::buffer(std::string("hi")));
  std::string hello(2, '\0');
  asio::read(served, asio::buffer(hello));

  tcp::socket& first = client_first ? client : served;
  tcp::socket& other = client_first ? served : client;
  const char first_side = client_first ? 'a' : 'b';
  const char other_side = client_first ? 'b' : 'a';
  first.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(read_to_end(other).empty());
  EXPECT_EQ(twin.count(first_side, PacketKind::End), 1u);
  EXPECT_EQ(twin.count(other_side, PacketKind::End), 0u);

  const std::string late(200000, 'z');
  asio::write(other, asio::buffer(late));
  std::string got(late.size(), '\0');
  asio::read(first, asio::buffer(got));
  EXPECT_EQ(got, late);
  EXPECT_EQ(twin.sessions(*twin.a), 1u);
  EXPECT_EQ(twin.sessions(*twin.b), 1u);

  other.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(read_to_end(first).empty());
  EXPECT_TRUE(eventually([&] { return twin.sessions(*twin.a) == 0 && twin.sessions(*twin.b) == 0; }, kWait));
  EXPECT_EQ(twin.count('a', PacketKind::End), 1u);
  EXPECT_EQ(twin.count('b', PacketKind::End), 1u);
}

INSTANTIATE_TEST_SUITE_P(Relay, HalfClose, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "ClientFirst" : "ServiceFirst"); });

struct WindowCase {
  const char* name;
  std::size_t piece;      // bytes the local client writes at a time
  std::size_t packets;    // unacknowledged packets at which reading stops
  std::uint32_t ack;      // the acknowledgement that arrives then
  Carrier carrier = Carrier::Native;
};

class SendWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(SendWindow, AFullWindowStopsLocalReadsUntilTheOldestPacketIsAcknowledged) {
  const WindowCase& c = GetParam();
  TunnelTwin twin;
  twin.carrier = c.carrier;
  // The exporting side's acknowledgements are held back; the test hands one over.
  twin.set_tap([](char from, const Packet& p) { return !(from == 'b' && p.kind == PacketKind::Ack); });
  ForwardedConnection connection(twin);
  ASSERT_TRUE(connection.served.is_open());
  tcp::socket& client = connection.client;
  tcp::socket& served = connection.served;
  std::thread drain([&] { (void)read_to_end(served); });

  const std::string piece(c.piece, 'w');
  for (std::size_t i = 0; i < c.packets; ++i) {
    asio::write(client, asio::buffer(piece));
    ASSERT_TRUE(eventually([&] { return twin.count('a', PacketKind::Data) == i + 1; }, kWait)) << i;
    ASSERT_EQ(twin.last('a', PacketKind::Data)->bytes, c.piece) << i;
  }
  asio::write(client, asio::buffer(piece));
  // Bytes from the service still reach the client: the relay runs, but reads nothing more.
  asio::write(served, asio::buffer(std::string("p")));
  char ping = 0;
  asio::read(client, asio::buffer(&ping, 1));
  EXPECT_EQ(twin.count('a', PacketKind::Data), c.packets);

  const std::string session = twin.first_session();
  ASSERT_TRUE(handle_tunnel_packet(twin.env, twin.a, TunnelTwin::kScope, "peer-b", Packet::ack(session, c.ack),
                                   twin.sink_a));
  if (c.ack == 0) {
    EXPECT_TRUE(eventually([&] { return twin.count('a', PacketKind::Data) == c.packets + 1; }, kWait));
    EXPECT_EQ(twin.last('a', PacketKind::Data)->packet.sequence, c.packets);
    EXPECT_EQ(twin.sessions(*twin.a), 1u);
  } else {
    EXPECT_TRUE(eventually([&] { return twin.sessions(*twin.a) == 0 && twin.sessions(*twin.b) == 0; }, kWait));
    EXPECT_EQ(twin.count('a', PacketKind::Data), c.packets);
  }
  boost::system::error_code ignored;
  served.shutdown(tcp::socket::shutdown_receive, ignored);
  client.close(ignored);
  drain.join();
}

INSTANTIATE_TEST_SUITE_P(
    Relay, SendWindow,
    ::testing::Values(WindowCase{"SmallPiecesResume", 1, 512, 0}, WindowCase{"SmallPiecesWrongAck", 1, 512, 1},
                      WindowCase{"FullChunksResume", 16384, 256, 0}, WindowCase{"FullChunksWrongAck", 16384, 256, 1},
                      // Through the web page every session's window fits the page's queue at once.
                      WindowCase{"PageSmallPiecesResume", 1, relay_limits::kPageWindowPackets, 0, Carrier::Page},
                      WindowCase{"PageFullChunksWrongAck", 16384, relay_limits::kPageWindowPackets, 1, Carrier::Page}),
    [](const auto& info) { return std::string(info.param.name); });

// Both carriers take every session of a peer through one first-in, first-out road
// (the page's send queue, the native peer's reliable channel), so a packet waits
// behind the other sessions' windows. With all 32 sessions of a peer sending at once
// and nothing acknowledged, each keeps only its share of the peer's bytes on the way,
// not its own window: a loaded page or link then drains what is on the way well
// within the acknowledgement limit. (A lone session keeps its window: the SendWindow
// cases.)
struct PeerShareCase {
  const char* name;
  Carrier carrier;
  std::size_t chunks;  // each session's share with all 32 sending (1 MiB and 8 MiB shared)
};

class PeerWindow : public ::testing::TestWithParam<PeerShareCase> {};

TEST_P(PeerWindow, ThePeersSessionsShareTheBytesOnTheWay) {
  const PeerShareCase& c = GetParam();
  TunnelTwin twin;
  twin.carrier = c.carrier;
  twin.set_tap([](char from, const Packet& p) { return !(from == 'b' && p.kind == PacketKind::Ack); });
  asio::io_context io;
  tcp::acceptor service(io, tcp::endpoint(kLimitsLoopback, 0));
  const TunnelForward forward = twin.open("tcp", service.local_endpoint().port()).value();
  std::vector<tcp::socket> clients;
  std::vector<tcp::socket> served;
  // Every session is held before any data goes.
  for (std::size_t i = 0; i < kMaxSessions; ++i) {
    clients.push_back(connect_to(io, forward.port));
    served.push_back(accept_in_time(io, service));
    ASSERT_TRUE(served.back().is_open()) << i;
  }
  const std::uint64_t share_bytes = c.chunks * relay_limits::kTcpReadSize;
  // One chunk more than a session may have on the way: a local read may return less
  // than a chunk, so the share is counted in bytes.
  const std::string piece(relay_limits::kTcpReadSize, 'w');
  for (tcp::socket& client : clients) {
    for (std::size_t k = 0; k <= c.chunks + 1; ++k) asio::write(client, asio::buffer(piece));
  }
  const auto bytes_out = [&] {
    std::map<std::string, std::uint64_t> per_session;
    std::lock_guard lock(twin.mutex);
    for (const auto& crossing : twin.crossings) {
      if (crossing.from == 'a' && crossing.packet.kind == PacketKind::Data) {
        per_session[crossing.packet.session] += crossing.bytes;
      }
    }
    return per_session;
  };
  ASSERT_TRUE(eventually(
      [&] {
        const auto out = bytes_out();
        return out.size() == kMaxSessions &&
               std::all_of(out.begin(), out.end(), [&](const auto& e) { return e.second >= share_bytes; });
      },
      kWait));
  // Each relay still runs (the service's byte reaches its client) but reads no more:
  // it stops once its share is reached, so the last read may go past it by less than
  // one chunk.
  for (std::size_t i = 0; i < kMaxSessions; ++i) {
    asio::write(served[i], asio::buffer(std::string("p")));
    char ping = 0;
    asio::read(clients[i], asio::buffer(&ping, 1));
  }
  for (const auto& [session, bytes] : bytes_out()) {
    EXPECT_LT(bytes, share_bytes + relay_limits::kTcpReadSize) << session;
  }
}

INSTANTIATE_TEST_SUITE_P(Carriers, PeerWindow,
                         ::testing::Values(PeerShareCase{"Page", Carrier::Page, 2}, PeerShareCase{"Native", Carrier::Native, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
