// Wake-on-LAN: MAC parsing, the magic packet, destinations, and the datagrams as
// another machine of a private network captures them.
#include "lan/wol.h"

#include "netns_fixture.h"
#include "requirements.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

namespace pexolan::lan {
namespace {

namespace ip = boost::asio::ip;
using pexolan::testing::LanNetworkTest;

// All six bytes differ, so a swapped or repeated byte shows up in the comparisons.
constexpr win::MacAddress kWakeMac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
constexpr std::string_view kMacError = "Endereço MAC inválido (esperado 6 bytes em hexadecimal).";

std::vector<std::uint8_t> expected_packet() {
  // Built separately from build_magic_packet() so the two can be compared: 6 + 16 * 6 = 102 bytes.
  std::vector<std::uint8_t> out(6, 0xFF);
  for (int i = 0; i < 16; ++i) out.insert(out.end(), kWakeMac.begin(), kWakeMac.end());
  return out;
}

TEST(MacAddress, KeepsOnlyHexDigitsAndNeedsTwelve) {
  // Separators may be of any kind and at any place. In "0G0:1A:2B:3C:4D:5E" the G is dropped, and
  // the remaining digits are 001A2B3C4D5E.
  for (const char* text : {"00:1A:2B:3C:4D:5E", "00-1a-2b-3c-4d-5e", "001A.2B3C.4D5E", "001a2b3c4d5e",
                           "0G0:1A:2B:3C:4D:5E", " 00 1A 2B 3C 4D 5E\n"}) {
    auto mac = parse_mac_address(text);
    ASSERT_TRUE(mac) << text;
    EXPECT_EQ(*mac, kWakeMac) << text;
  }
  // These leave 10, 14, 0, 0 and 11 hex digits, so both too few and too many are refused.
  for (const char* text : {"00:1A:2B:3C:4D", "00:1A:2B:3C:4D:5E:6F", "", "zz:zz:zz:zz:zz:zz", "00:1A:2B:3C:4D:5"}) {
    auto mac = parse_mac_address(text);
    ASSERT_FALSE(mac) << text;
    EXPECT_EQ(mac.error().text(), kMacError);
  }
}

TEST(MagicPacket, IsSixFfBytesThenTheMacSixteenTimes) {
  const MagicPacket packet = build_magic_packet(kWakeMac);
  EXPECT_EQ(std::vector<std::uint8_t>(packet.begin(), packet.end()), expected_packet());
  EXPECT_EQ(packet.size(), 102u);
}

TEST(WakeOnLanDestinations, GivenAddressFirstThenLimitedBroadcast) {
  struct Case {
    std::optional<std::string> given;
    std::vector<std::string> expected;
  };
  // The cases pin four rules: surrounding whitespace is trimmed, blank text counts as no address,
  // a host name passes through unresolved, and the limited broadcast is not listed twice when it
  // is the given address.
  const std::vector<Case> cases = {
      {"192.168.1.255", {"192.168.1.255", "255.255.255.255"}},
      {"  192.168.1.255\t", {"192.168.1.255", "255.255.255.255"}},
      {"host.lan", {"host.lan", "255.255.255.255"}},
      {std::nullopt, {"255.255.255.255"}},
      {"", {"255.255.255.255"}},
      {" \t\n", {"255.255.255.255"}},
      {"255.255.255.255", {"255.255.255.255"}},
      {" 255.255.255.255 ", {"255.255.255.255"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wake_on_lan_destinations(c.given), c.expected) << c.given.value_or("null");
}

TEST(WakeOnLan, BadMacFailsBeforeAnySocket) {
  Runtime runtime(1, 1);
  // Four digits are too few, and the parser's own message must come through the asynchronous call
  // unchanged.
  auto result = runtime.block_on(send_wol_packet(runtime, "00:1A", std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), kMacError);
}

TEST(WakeOnLan, FailsWhenNoSendWorks) {
  // A fresh namespace has no route at all: every send fails.
  auto scope = pexolan::testing::enter_new_namespace();
  if (!scope) {
    PEXOLAN_SKIP_OR_FAIL("network namespaces cannot be made here (run as root): " << scope.error().text());
  }
  // The MAC and the address are well formed, so the failure has to come from sending. `scope` must
  // still be alive here, as the send runs on this thread.
  auto result = send_wake_on_lan("00:1A:2B:3C:4D:5E", std::string("192.168.1.255"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Não foi possível enviar o pacote Wake-on-LAN.");
}

// The defaulted comparison covers destination, port and payload, so comparing vectors also checks
// the order of the datagrams.
struct Captured {
  std::string destination;
  std::uint16_t port = 0;
  std::vector<std::uint8_t> payload;
  bool operator==(const Captured&) const = default;
};

// GoogleTest finds this by name when a comparison fails; it prints the payload's size, not its
// bytes.
void PrintTo(const Captured& c, std::ostream* out) { *out << c.destination << ":" << c.port << " (" << c.payload.size() << " bytes)"; }

// Every IPv4 UDP datagram that reaches one interface, in arrival order.
class Capture {
 public:
  // SOCK_DGRAM on a packet socket removes the link-layer header, so a frame starts at its IPv4
  // header. The socket stays in the namespace it was created in, so next() also works after the
  // thread has left it.
  explicit Capture(const std::string& interface) : fd_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP))) {
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_IP);
    where.sll_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
    bound_ = fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  }
  bool ok() const { return bound_; }

  // The next UDP datagram, skipping other traffic; nothing after 5 s.
  std::optional<Captured> next() {
    std::uint8_t frame[2048];
    for (;;) {
      pollfd fd{fd_.get(), POLLIN, 0};
      // The 5 s apply to each wait, so unrelated traffic starts them again.
      if (::poll(&fd, 1, 5000) != 1) return std::nullopt;
      const ssize_t size = ::recv(fd_.get(), frame, sizeof frame, 0);
      // 28 is the shortest IPv4 header, 20 bytes, plus the 8 of UDP. Anything shorter would make
      // the reads below use bytes that were not received.
      if (size < 28) continue;
      // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. IP options make it
      // larger, hence the second size check below.
      const std::size_t header = (frame[0] & 0x0F) * 4u;
      // Byte 9 is the IP protocol number, and 17 is UDP.
      if (frame[9] != 17 || static_cast<std::size_t>(size) < header + 8) continue;
      Captured out;
      // Bytes 16 to 19 are the destination address as sent, which tells a directed broadcast from
      // the limited one.
      out.destination = fmt::format("{}.{}.{}.{}", frame[16], frame[17], frame[18], frame[19]);
      // The port is in network byte order: 0x27 and 0x0F give 9999.
      out.port = static_cast<std::uint16_t>((frame[header + 2] << 8) | frame[header + 3]);
      out.payload.assign(frame + header + 8, frame + size);
      return out;
    }
  }

 private:
  UniqueFd fd_;
  bool bound_ = false;
};

class WakeOnLanNetwork : public LanNetworkTest {
 protected:
  pexolan::testing::LanNetworkOptions network_options() const override { return {2, 2}; }

  // Sends from namespace 0 and captures in namespace 1 up to a marker datagram.
  std::vector<Captured> send_and_capture(const std::optional<std::string>& broadcast_ip) {
    // Optional because the capture must be built inside namespace 1 yet outlive that scope. It is
    // opened before anything is sent, and the datagrams wait in its queue until they are read.
    std::optional<Capture> capture;
    {
      auto scope = net().enter(1);
      EXPECT_TRUE(scope);
      capture.emplace(std::string(pexolan::testing::LanNetwork::kInterface));
    }
    EXPECT_TRUE(capture->ok());
    {
      auto scope = net().enter(0);
      EXPECT_TRUE(scope);
      auto sent = send_wake_on_lan("00-1a-2b-3c-4d-5e", broadcast_ip);
      EXPECT_TRUE(sent) << sent.error().text();
      boost::asio::io_context io;
      // The marker goes out after the packets, on a port they do not use, so the reader can stop
      // at it instead of waiting out the timeout. Nothing has to listen on 9999, since the packet
      // socket sees the datagram anyway.
      ip::udp::socket marker(io, ip::udp::endpoint(ip::address_v4::any(), 0));
      marker.send_to(boost::asio::buffer(std::string("end")),
                     ip::udp::endpoint(ip::make_address_v4(net().address(1)), 9999));
    }
    std::vector<Captured> seen;
    while (auto datagram = capture->next()) {
      if (datagram->port == 9999) break;
      seen.push_back(std::move(*datagram));
    }
    return seen;
  }
};

TEST_F(WakeOnLanNetwork, SendsTheMagicPacketToTheGivenAddressThenTheLimitedBroadcast) {
  const auto packet = expected_packet();
  const std::string directed = net().broadcast();
  // The added spaces check that trimming holds up to the wire. Each destination gets port 7, then
  // port 9, before the next one is tried.
  EXPECT_EQ(send_and_capture("  " + directed + " "),
            (std::vector<Captured>{{directed, 7, packet}, {directed, 9, packet}, {"255.255.255.255", 7, packet},
                                   {"255.255.255.255", 9, packet}}));
}

TEST_F(WakeOnLanNetwork, UnresolvableAddressIsSkipped) {
  const auto packet = expected_packet();
  // An empty label fails in the resolver itself, without a DNS query.
  EXPECT_EQ(send_and_capture(std::string("bad..name")),
            (std::vector<Captured>{{"255.255.255.255", 7, packet}, {"255.255.255.255", 9, packet}}));
  // With no address the same two datagrams are expected, so a name that fails to resolve must
  // leave no trace and must not fail the call.
  EXPECT_EQ(send_and_capture(std::nullopt),
            (std::vector<Captured>{{"255.255.255.255", 7, packet}, {"255.255.255.255", 9, packet}}));
}

TEST_F(WakeOnLanNetwork, CommandAnswersNullOnTheBlockingPool) {
  auto scope = net().enter(0);
  ASSERT_TRUE(scope);
  // Must be created after entering the namespace: a new thread inherits the network namespace of
  // the thread that starts it.
  Runtime runtime(1, 1);  // its blocking thread lives in namespace 0
  auto result = runtime.block_on(send_wol_packet(runtime, "00:1A:2B:3C:4D:5E", std::string(net().broadcast())));
  ASSERT_TRUE(result) << result.error().text();
  // Success carries no data, only a JSON null.
  EXPECT_TRUE(result->is_null());
}

}  // namespace
}  // namespace pexolan::lan
