/*
 * The tests drive a pair of tunnel endpoints joined by a tapped packet path: 'a' listens on a
 * local port and forwards, 'b' exports a real loopback service. Each test opens a forward, talks
 * to it through an ordinary blocking client socket, and judges the result by the bytes that come
 * back, the sessions left on each side and the packets counted per sender and kind. Timeouts are
 * reached by moving the twin's clock and ticking, not by sleeping. Sessions react on their own
 * time, so state is polled with `eventually`, and a test waits for the sessions to subscribe to
 * the tick before it moves the clock.
 */
#include "local_services.h"
#include "tunnel_twin.h"

#include "fixtures.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <random>
#include <thread>

using namespace pexolan;
using namespace pexolan::tunnels;
using pexolan::testing::eventually;
using pexolan::testing::TunnelTwin;
using pexolan::testing::EchoService;
using pexolan::testing::limit_blocking;
using pexolan::testing::connect_to;
using pexolan::testing::read_to_end;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

const auto kLoopback = asio::ip::address_v4::loopback();


// A UDP service exported by the twin and a local client of its forward.
struct UdpPair {
  // Port 0 lets the system choose free ports. The service is bound before `open` runs, because its
  // port number is what the twin exports.
  explicit UdpPair(TunnelTwin& twin)
      : service(io, udp::endpoint(kLoopback, 0)), client(io, udp::endpoint(kLoopback, 0)) {
    limit_blocking(service);
    limit_blocking(client);
    forward = twin.open("udp", service.local_endpoint().port()).value();
  }
  // Declared before the sockets: members are built in this order and destroyed in reverse, so the
  // sockets never outlive the context they belong to.
  asio::io_context io;
  udp::socket service;
  udp::socket client;
  TunnelForward forward;
};

// The fixed seed gives the same bytes on every run, so a failure can be repeated. The cast keeps
// the low eight bits of each number drawn.
std::vector<char> random_bytes(std::size_t n) {
  std::mt19937 random(7);
  std::vector<char> out(n);
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

TEST(TunnelTwin, StreamCrossesForwardAndExportInOrderAndBothHalvesClose) {
  TunnelTwin twin;
  EchoService service;
  auto forward = twin.open("tcp", service.port()).value();
  asio::io_context io;
  tcp::socket client = connect_to(io, forward.port);
  // 3,145,745 bytes. The total is odd, so cutting it into packets of any even size leaves a short
  // last packet to get right.
  const auto sent = random_bytes(3 * 1024 * 1024 + 17);
  // Writing happens on its own thread while the test thread reads the echo. Writing everything
  // first could stall: with nobody reading, the socket buffers on the way back fill up and the
  // echo stops taking input.
  std::thread writer([&] {
    boost::system::error_code ec;
    // The overload with an error code does not throw; an exception leaving a thread function would
    // end the whole program. A failed write shows up below as a short echo.
    asio::write(client, asio::buffer(sent), ec);
    // Only the sending half closes. The service learns that the stream has ended while the rest of
    // its echo can still be read.
    client.shutdown(tcp::socket::shutdown_send, ec);
  });
  const auto echoed = read_to_end(client);
  writer.join();
  // The comparison is made outside the macro, so a mismatch prints the two sizes and not megabytes
  // of bytes.
  EXPECT_TRUE(echoed == sent) << echoed.size() << " of " << sent.size();
  // Both ends half-closed and every packet acknowledged: the sessions end on their own.
  EXPECT_TRUE(eventually([&] { return twin.sessions(*twin.a) == 0 && twin.sessions(*twin.b) == 0; }));
  EXPECT_EQ(twin.count('a', PacketKind::End), 1u);
  EXPECT_EQ(twin.count('b', PacketKind::End), 1u);
  // Acknowledgements are one for each data packet, not gathered, so the two counts agree.
  EXPECT_EQ(twin.count('a', PacketKind::Data), twin.count('b', PacketKind::Ack));
  auto status = get_port_tunnel_status(*twin.b, TunnelTwin::kScope);
  // The echo returns as many bytes as it was given, so both directions of the counters must show
  // the same 3,145,745.
  EXPECT_EQ(status->counters[TunnelTwin::kExport].received, sent.size());
  EXPECT_EQ(status->counters[TunnelTwin::kExport].peers["peer-a"].sent, sent.size());
}

TEST(TunnelTwin, ForwardingSessionWithoutReadyEndsAfterTenSecondsOnTheTick) {
  TunnelTwin twin;
  EchoService service;
  // A tap that returns false drops the packet. Dropped packets are still counted: the Close
  // expected from 'a' below is one of them.
  twin.set_tap([](char from, const Packet&) { return from != 'a'; });  // nothing reaches the exporter
  auto forward = twin.open("tcp", service.port()).value();
  asio::io_context io;
  tcp::socket client = connect_to(io, forward.port);
  // One subscriber, not two: Open never arrives, so only the forwarding side has a session. A tick
  // sent before it subscribes would pass unseen.
  ASSERT_TRUE(eventually([&] { return twin.sessions(*twin.a) == 1 && twin.tick->subscribers() == 1; }));
  twin.advance_and_tick(std::chrono::seconds(12));
  EXPECT_TRUE(eventually([&] { return twin.sessions(*twin.a) == 0; }));
  EXPECT_EQ(twin.count('a', PacketKind::Close), 1u);
  EXPECT_TRUE(read_to_end(client).empty());  // the local client's connection is closed
}

TEST(TunnelTwin, UnacknowledgedStreamPacketEndsTheSessionAfterTwentySeconds) {
  TunnelTwin twin;
  EchoService service;
  // Only acknowledgements from 'b' are lost. Open, Ready and Data still pass, so the session is
  // fully set up and its one data packet stays unacknowledged.
  twin.set_tap([](char from, const Packet& p) { return !(from == 'b' && p.kind == PacketKind::Ack); });
  auto forward = twin.open("tcp", service.port()).value();
  asio::io_context io;
  tcp::socket client = connect_to(io, forward.port);
  asio::write(client, asio::buffer(std::string("hello")));
  // The data packet must be out before the clock moves, or its age would not include the 22
  // seconds. Two subscribers mean that both sides have their session.
  ASSERT_TRUE(eventually([&] { return twin.count('a', PacketKind::Data) == 1 && twin.tick->subscribers() == 2; }));
  twin.advance_and_tick(std::chrono::seconds(22));
  EXPECT_TRUE(eventually([&] { return twin.sessions(*twin.a) == 0 && twin.sessions(*twin.b) == 0; }));
}

TEST(TunnelTwin, DisconnectEndsTheForwardsSessionsAndTellsThePeer) {
  TunnelTwin twin;
  EchoService service;
  auto forward = twin.open("tcp", service.port()).value();
  asio::io_context io;
  tcp::socket client = connect_to(io, forward.port);
  asio::write(client, asio::buffer(std::string("ping")));
  char back[4];
  // This returns once all four echoed bytes are in, which shows that the session works in both
  // directions before it is cut. With nothing left to read, the later read to the end must come
  // back empty.
  asio::read(client, asio::buffer(back));
  disconnect_port_tunnel(*twin.a, TunnelTwin::kScope, forward.id);
  EXPECT_TRUE(eventually([&] { return twin.sessions(*twin.a) == 0 && twin.sessions(*twin.b) == 0; }));
  EXPECT_TRUE(read_to_end(client).empty());
  EXPECT_TRUE(get_port_tunnel_status(*twin.a, TunnelTwin::kScope)->forwards.empty());
  // The listener is gone with the forward.
  tcp::socket late(io);
  boost::system::error_code ec;
  // The listener may still accept for a moment, so an attempt can succeed. The socket is closed
  // first in each round because a connected one cannot connect again; `connect` reopens it.
  EXPECT_TRUE(eventually([&] {
    late.close(ec);
    late.connect(tcp::endpoint(kLoopback, forward.port), ec);
    return static_cast<bool>(ec);
  }));
}

// The forward's side of a connection closes first, so the connection lingers in
// TIME_WAIT on the forward's port: the same fixed port still opens again at once.
TEST(TunnelTwin, AFixedPortOpensAgainRightAfterADisconnect) {
  TunnelTwin twin;
  EchoService service;
  std::uint16_t fixed = 0;
  {
    asio::io_context io;
    // The system picks a free port here, and the probe gives it up at the end of the block so that
    // the forward can bind it.
    tcp::acceptor probe(io, tcp::endpoint(kLoopback, 0));
    fixed = probe.local_endpoint().port();
  }
  auto forward = twin.open("tcp", service.port(), fixed);
  ASSERT_TRUE(forward) << forward.error().text();
  asio::io_context io;
  tcp::socket client = connect_to(io, fixed);
  asio::write(client, asio::buffer(std::string("ping")));
  char back[4];
  asio::read(client, asio::buffer(back));
  disconnect_port_tunnel(*twin.a, TunnelTwin::kScope, forward->id);
  EXPECT_TRUE(read_to_end(client).empty());
  // Closed only after the end of the stream was read, so the forward's side is the first to close
  // and TIME_WAIT falls on its port.
  client.close();
  // The listener closes on its own strand soon after the disconnect; a listener still
  // there refuses any bind, TIME_WAIT only one without SO_REUSEADDR.
  ASSERT_TRUE(eventually([&] {
    // A new acceptor in each round, destroyed at the end of it, so a successful probe no longer
    // holds the port when the forward opens it again.
    tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(tcp::v4(), ec);
    probe.set_option(asio::socket_base::reuse_address(true), ec);
    probe.bind(tcp::endpoint(kLoopback, fixed), ec);
    return !ec;
  }));
  auto again = twin.open("tcp", service.port(), fixed);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->port, fixed);
  tcp::socket second = connect_to(io, fixed);
  EXPECT_TRUE(second.is_open());
}

TEST(TunnelTwin, DatagramsCrossAForwardUpToTheLargestSize) {
  TunnelTwin twin;
  UdpPair pair(twin);
  udp::socket& service = pair.service;
  udp::socket& client = pair.client;
  const TunnelForward& forward = pair.forward;
  // Larger than any UDP payload over IPv4 (65,507 bytes), so a datagram that arrived too long
  // would show its real size and not be cut to fit.
  std::vector<char> buffer(70000);
  // An empty datagram is valid in UDP and must arrive as one of length 0, not vanish. The last
  // size is the most that one packet carries.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kMaxPacketData}) {
    const std::vector<char> payload(size, 'u');
    client.send_to(asio::buffer(payload), udp::endpoint(kLoopback, forward.port));
    udp::endpoint from;
    const std::size_t n = service.receive_from(asio::buffer(buffer), from);
    EXPECT_EQ(n, size);
    EXPECT_EQ(from.address(), kLoopback);
    service.send_to(asio::buffer(payload), from);
    EXPECT_EQ(client.receive(asio::buffer(buffer)), size);
  }
  // All three sizes came from the same client address and port, so they share one session.
  EXPECT_EQ(twin.sessions(*twin.a), 1u);
}

TEST(TunnelTwin, DatagramTrafficKeepsAUdpSessionAliveAndSilenceEndsIt) {
  TunnelTwin twin;
  UdpPair pair(twin);
  udp::socket& service = pair.service;
  udp::socket& client = pair.client;
  const TunnelForward& forward = pair.forward;
  char buffer[16];
  auto exchange = [&] {
    client.send_to(asio::buffer("x", 1), udp::endpoint(kLoopback, forward.port));
    udp::endpoint from;
    return service.receive_from(asio::buffer(buffer), from) == 1;
  };
  ASSERT_TRUE(exchange());
  ASSERT_TRUE(eventually([&] { return twin.tick->subscribers() == 2; }));
  // Three steps make 90 seconds in all, more than the 62 seconds of silence that end the session
  // below. It survives only because each exchange starts the wait afresh.
  for (int i = 0; i < 3; ++i) {
    twin.advance_and_tick(std::chrono::seconds(30));
    ASSERT_TRUE(exchange());
  }
  // Every datagram travelled in the one session the first one opened.
  EXPECT_EQ(twin.count('a', PacketKind::Open), 1u);
  // One datagram from before the loop and three from inside it.
  EXPECT_EQ(twin.count('a', PacketKind::Datagram), 4u);
  twin.advance_and_tick(std::chrono::seconds(62));
  EXPECT_TRUE(eventually([&] { return twin.sessions(*twin.a) == 0 && twin.sessions(*twin.b) == 0; }));
  // The next datagram from the same client opens a new session.
  ASSERT_TRUE(exchange());
  EXPECT_EQ(twin.count('a', PacketKind::Open), 2u);
}

// The exporting side's "close" of a UDP session is lost: the forward's flow still
// sends into the dead session. Its datagrams answer "close" again a second after the
// last one (not each of them), which ends the session there, and the next datagram
// opens a new one.
TEST(TunnelTwin, ALostCloseOfAUdpSessionIsAnsweredAgainAfterASecond) {
  TunnelTwin twin;
  UdpPair pair(twin);
  udp::socket& service = pair.service;
  udp::socket& client = pair.client;
  const TunnelForward& forward = pair.forward;
  char buffer[16];
  auto send = [&] { client.send_to(asio::buffer("x", 1), udp::endpoint(kLoopback, forward.port)); };
  auto exchange = [&] {
    send();
    udp::endpoint from;
    return service.receive_from(asio::buffer(buffer), from) == 1;
  };
  ASSERT_TRUE(exchange());
  // Taken while the session exists: closing it from the exporting side needs its id.
  const std::string first = twin.first_session();
  twin.set_tap([](char from, const Packet& p) { return !(from == 'b' && p.kind == PacketKind::Close); });
  close_tunnel_session(*twin.b, TunnelTwin::kScope, "peer-a", first);
  ASSERT_TRUE(eventually([&] { return twin.count('b', PacketKind::Close) == 1; }));
  EXPECT_EQ(twin.sessions(*twin.a), 1u);  // the forward never heard of it
  // Without a tap packets pass again, so the second Close can reach the forward.
  twin.set_tap(nullptr);
  // Within the second: the datagram reaches the ended session and is not answered.
  send();
  ASSERT_TRUE(eventually([&] { return twin.count('a', PacketKind::Datagram) == 2; }));
  EXPECT_EQ(twin.count('b', PacketKind::Close), 1u);
  // The clock is moved by the full second after which a datagram to the ended session is answered
  // again.
  twin.advance_and_tick(std::chrono::seconds(1));
  send();
  ASSERT_TRUE(eventually([&] { return twin.count('b', PacketKind::Close) == 2; }));
  EXPECT_TRUE(eventually([&] { return twin.sessions(*twin.a) == 0; }));
  ASSERT_TRUE(exchange());
  EXPECT_EQ(twin.count('a', PacketKind::Open), 2u);
}

TEST(TunnelTwin, OpenForAClosedPortAnswersClose) {
  TunnelTwin twin;
  std::uint16_t closed_port = 0;
  {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(kLoopback, 0));
    closed_port = probe.local_endpoint().port();
  }
  auto forward = twin.open("tcp", closed_port).value();
  asio::io_context io;
  tcp::socket client = connect_to(io, forward.port);
  // The forward accepts the local connection before the far side has tried the service, so
  // connecting succeeds and the refusal shows as an end without data.
  EXPECT_TRUE(read_to_end(client).empty());
  EXPECT_EQ(twin.count('b', PacketKind::Ready), 0u);
  EXPECT_GE(twin.count('b', PacketKind::Close), 1u);
  EXPECT_TRUE(eventually([&] { return twin.sessions(*twin.a) == 0 && twin.sessions(*twin.b) == 0; }));
}

}  // namespace
