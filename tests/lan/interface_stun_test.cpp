// LAN interface listing, LAN endpoints and the STUN responders.
#include "lan/interface_stun.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace pexolan::lan {
namespace {

namespace ip = boost::asio::ip;
using ip::udp;
using namespace std::chrono_literals;
using win::FixedAdapterList;
using win::NetworkInterface;

constexpr win::MacAddress kMac = {0x02, 0, 0, 0, 0, 1};

// Takes networks as "address/prefix" text so a test can state both parts. The MAC defaults to a
// shared value because these tests compare only names and addresses.
NetworkInterface stun_adapter(std::string name, const std::vector<std::string>& networks, win::MacAddress mac = kMac) {
  NetworkInterface out{std::move(name), mac, {}};
  for (const std::string& text : networks) out.networks.push_back(win::parse_ip_network(text).value());
  return out;
}

// ---- Usable addresses and the listing ---------------------------------------------

TEST(UsableLanAddress, FollowsTheAddressRanges) {
  struct Case {
    const char* address;
    bool usable;
  };
  for (const Case& c : std::vector<Case>{{"192.168.1.20", true},   {"10.0.0.5", true},
                                         {"169.254.10.20", true},  {"203.0.113.7", true},
                                         {"1.0.0.1", true},        {"223.255.255.254", true},
                                         {"0.1.2.3", false},       {"127.0.0.1", false},
                                         {"127.255.0.1", false},   {"224.0.0.1", false},
                                         {"239.1.1.1", false},     {"240.0.0.1", false},
                                         {"255.255.255.255", false}, {"2001:db8::20", true},
                                         {"fd00::1", true},        {"::", false},
                                         {"::1", false},           {"ff02::1", false},
                                         {"fe80::1", false},       {"febf::1", false},
                                         {"fec0::1", true},        {"::ffff:192.168.1.20", false},
                                         {"::1.2.3.4", true}}) {
    EXPECT_EQ(is_usable_lan_address(ip::make_address(c.address)), c.usable) << c.address;
  }
}

TEST(LanInterfaces, ListsUsableAddressesSortedByNameThenAddressText) {
  FixedAdapterList adapters({
      stun_adapter("B", {"192.168.1.20/24", "10.0.0.5/8", "fe80::1/64", "2001:0db8:0:0:1:0:0:1/64"}),
      stun_adapter("A", {"9.1.2.3/8", "169.254.10.20/16", "127.0.0.1/8"}),
      stun_adapter("Loop", {"127.0.0.1/8", "::1/128"}),
      stun_adapter("C", {"::1.2.3.4/96", "10.0.0.5/8", "10.0.0.5/24"}),
  });
  const std::vector<LanInterface> expected = {
      {"A", "169.254.10.20"}, {"A", "9.1.2.3"},          {"B", "10.0.0.5"}, {"B", "192.168.1.20"},
      {"B", "2001:db8::1:0:0:1"}, {"C", "10.0.0.5"},     {"C", "10.0.0.5"}, {"C", "::102:304"},
  };
  EXPECT_EQ(collect_lan_interfaces(adapters), expected);
  // The comparison is on the dumped string, so the key order, name before address, is part of what
  // is fixed.
  EXPECT_EQ(to_json(std::vector<LanInterface>{{"A", "10.0.0.5"}}).dump(), R"([{"name":"A","address":"10.0.0.5"}])");
}

// Having no usable address gives an empty list, whether adapters exist with loopback only or there
// are none.
TEST(LanInterfaces, LoopbackOnlyMachineListsNothing) {
  EXPECT_TRUE(collect_lan_interfaces(FixedAdapterList({stun_adapter("lo", {"127.0.0.1/8", "::1/128"})})).empty());
  EXPECT_TRUE(collect_lan_interfaces(FixedAdapterList()).empty());
}

TEST(LanInterfaces, CommandChecksTheWindowAndAnswersTheList) {
  Runtime runtime(1, 1);
  auto adapters = std::make_shared<FixedAdapterList>(std::vector<NetworkInterface>{stun_adapter("Wi-Fi", {"192.168.0.7/24"})});
  // The same runtime and adapters serve both calls, so the window label alone decides between the
  // refusal and the list.
  auto refused = runtime.block_on(list_lan_interfaces(runtime, adapters, "viewer"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Only the main window can manage LAN rooms");
  auto listed = runtime.block_on(list_lan_interfaces(runtime, adapters, "main"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->dump(), R"([{"name":"Wi-Fi","address":"192.168.0.7"}])");
}

// ---- LAN endpoints ----------------------------------------------------------------

TEST(LanEndpoint, ParsesCanonicalEndpoints) {
  struct Case {
    const char* text;
    const char* address;
    unsigned port;
  };
  // Ports 1 and 65535 are the accepted extremes. The comparison below uses parsed addresses, not
  // text, which lets the hex spelling ::102:304 match ::1.2.3.4.
  for (const Case& c : std::vector<Case>{{"ws://192.168.1.20:49154/", "192.168.1.20", 49154},
                                         {"ws://[2001:db8::20]:49154/", "2001:db8::20", 49154},
                                         {"ws://169.254.0.1:1/", "169.254.0.1", 1},
                                         {"ws://10.0.0.5:65535/", "10.0.0.5", 65535},
                                         {"ws://[2001:db8:0:1::1]:8080/", "2001:db8:0:1::1", 8080},
                                         {"ws://[::102:304]:1/", "::1.2.3.4", 1}}) {
    auto parsed = parse_lan_endpoint(c.text);
    // The streamed error() is evaluated only when the assertion fails, so it is not read from a
    // successful result.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
    EXPECT_EQ(parsed->address(), ip::make_address(c.address)) << c.text;
    EXPECT_EQ(parsed->port(), c.port) << c.text;
  }
}

TEST(LanEndpoint, RefusesWithTheFirstFailingCheck) {
  struct Case {
    const char* text;
    const char* error;
  };
  const char* invalid = "Invalid LAN endpoint";
  for (const Case& c : std::vector<Case>{
           {"ws://192.168.1.20:49154", invalid},
           {"192.168.1.20:49154", invalid},
           {"WS://192.168.1.20:49154/", invalid},
           {"ws://[2001:DB8::20]:49154/", invalid},
           {"ws://[2001:db8:0:0:0:0:0:20]:49154/", invalid},
           {"ws://[::ffff:192.168.1.20]:49154/", invalid},
           {"ws://user@192.168.1.20:49154/", invalid},
           {"ws://user:pass@192.168.1.20:49154/", invalid},
           {"ws://@192.168.1.20:49154/", invalid},
           {"ws://192.168.1.20:49154/room", invalid},
           {"ws://192.168.1.20:49154/?", invalid},
           {"ws://192.168.1.20:49154/#", invalid},
           {"ws://192.168.1.20:49154/?a=1", invalid},
           {"wss://192.168.1.20:49154/", invalid},
           {"http://192.168.1.20:49154/", invalid},
           {"ws://192.168.1.20:80/", invalid},
           {"ws://192.168.1.20:049154/", invalid},
           {"ws://192.168.1.20:65536/", invalid},
           {"ws://192.168.1.20:/", invalid},
           {" ws://192.168.1.20:49154/", invalid},
           {"ws://192.168.1.20:49154/ ", invalid},
           {"ws://192.168.001.20:49154/", invalid},
           {"ws://3232235796:49154/", invalid},
           {"ws://192.168.1.20.:49154/", invalid},
           {"ws://256.1.1.1:49154/", invalid},
           {"ws://Host:49154/", invalid},
           {"ws://host.1:49154/", invalid},
           {"ws://h%41:49154/", invalid},
           {"ws:/192.168.1.20:49154/", invalid},
           {"ws:\\\\192.168.1.20:49154\\", invalid},
           {"ws://:49154/", invalid},
           {"ws://[::1.2.3.4]:1/", invalid},
           {"ws://0x:1/", invalid},
           {"ws://a{b:1/", "LAN endpoints must use an IP address"},
           {"ws:///", invalid},
           {"", invalid},
           {"ws://host:49154/", "LAN endpoints must use an IP address"},
           {"ws://localhost/", "LAN endpoints must use an IP address"},
           {"ws://192.168.1.20/", "Missing LAN port"},
           {"ws://192.168.1.20:0/", "Missing LAN port"},
           {"ws://[2001:db8::20]/", "Missing LAN port"},
           {"ws://127.0.0.1:49154/", "Invalid LAN address"},
           {"ws://127.0.0.1/", "Invalid LAN address"},
           {"ws://0.0.0.0:49154/", "Invalid LAN address"},
           {"ws://224.0.0.1:49154/", "Invalid LAN address"},
           {"ws://[::1]:49154/", "Invalid LAN address"},
           {"ws://[fe80::1]:49154/", "Invalid LAN address"},
           {"ws://[::ffff:c0a8:114]:49154/", "Invalid LAN address"},
       }) {
    auto parsed = parse_lan_endpoint(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().text(), c.error) << c.text;
  }
}

// ---- STUN messages ----------------------------------------------------------------

std::vector<std::uint8_t> stun_binding_request(std::uint8_t id_seed, std::vector<std::uint8_t> attributes = {}) {
  // Header layout: type 0x0001, attribute length in big-endian, then the magic cookie. The length
  // is the raw attribute size with no padding added, so callers can build misaligned messages on
  // purpose.
  std::vector<std::uint8_t> out = {0x00, 0x01, static_cast<std::uint8_t>(attributes.size() >> 8),
                                   static_cast<std::uint8_t>(attributes.size() & 0xFF), 0x21, 0x12, 0xA4, 0x42};
  // The 12-byte transaction id counts up from the seed, so 0x40 gives 0x40 to 0x4B and a swapped
  // or shifted byte would show in a response.
  for (std::uint8_t i = 0; i < 12; ++i) out.push_back(static_cast<std::uint8_t>(id_seed + i));
  out.insert(out.end(), attributes.begin(), attributes.end());
  return out;
}

TEST(StunMessage, AcceptsWellFormedBindingRequests) {
  // SOFTWARE "abc" (padded) then FINGERPRINT: any attributes are allowed and unchecked.
  const std::vector<std::uint8_t> software = {0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0x00,
                                              0x80, 0x28, 0x00, 0x04, 1,   2,   3,   4};
  EXPECT_TRUE(is_stun_binding_request(stun_binding_request(1)));
  // The first value is 3 bytes long but occupies 4. A walk that skipped only 3 would read the next
  // length as 0x2800 and refuse the message, so this passes only if padding is counted.
  EXPECT_TRUE(is_stun_binding_request(stun_binding_request(1, software)));
  EXPECT_TRUE(is_stun_binding_request(stun_binding_request(1, {0x00, 0x06, 0x00, 0x00})));  // empty value
}

TEST(StunMessage, RefusesMalformedDatagrams) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
  };
  // Takes the datagram by value, so edits leave the shared request intact and calls can be nested
  // to change two bytes.
  auto with = [](std::vector<std::uint8_t> d, std::size_t at, std::uint8_t value) {
    d[at] = value;
    return d;
  };
  const auto request = stun_binding_request(1);
  std::vector<std::uint8_t> trailing = request;
  trailing.push_back(0);
  // In the last two cases the header length matches the datagram, so only walking the attributes
  // finds the fault. The second attribute there claims 1 byte with none left, and the final one
  // claims 5 with 4 present.
  const std::vector<Case> cases = {
      {"shorter than the header", std::vector<std::uint8_t>(request.begin(), request.begin() + 19)},
      {"binding indication", with(request, 1, 0x11)},
      {"binding response", with(with(request, 0, 0x01), 1, 0x01)},
      {"no magic cookie (classic STUN)", with(request, 4, 0x00)},
      {"length not a multiple of 4", stun_binding_request(1, {0x00, 0x06, 0x00})},
      {"length beyond the datagram", with(request, 3, 4)},
      {"bytes beyond the length", trailing},
      {"second attribute overruns", stun_binding_request(1, {0x00, 0x06, 0x00, 0x00, 0x00, 0x06, 0x00, 0x01})},
      {"attribute value overruns", stun_binding_request(1, {0x00, 0x06, 0x00, 0x05, 'a', 'b', 'c', 'd'})},
  };
  for (const Case& c : cases) EXPECT_FALSE(is_stun_binding_request(c.datagram)) << c.name;
}

TEST(StunMessage, ResponseCarriesTheXoredSourceAddress) {
  const auto request = stun_binding_request(0x40);
  const udp::endpoint sender(ip::make_address_v4("192.168.1.20"), 50000);
  const auto response = stun_binding_response(request, sender);
  std::vector<std::uint8_t> expected = {0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
  // The response must repeat the request's transaction id, which is how a client matches it to its
  // request.
  for (std::uint8_t i = 0; i < 12; ++i) expected.push_back(static_cast<std::uint8_t>(0x40 + i));
  // Attribute 0x0020 with an 8-byte value, which with its 4-byte header makes the 0x0C above. Port
  // 50000 is 0xC350, and XOR with the cookie's top half 0x2112 gives 0xE242. Address C0 A8 01 14
  // XOR 21 12 A4 42 gives E1 BA A5 56.
  for (std::uint8_t b : {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xE2, 0x42, 0xE1, 0xBA, 0xA5, 0x56}) expected.push_back(b);
  EXPECT_EQ(std::vector<std::uint8_t>(response.begin(), response.end()), expected);

  const auto own = ip::make_address_v4("192.168.1.20");
  EXPECT_TRUE(answer_stun_datagram(request, sender, own));
  // A reply needs the sender's address to equal the responder's own, so a valid request from the
  // neighbouring .21 gets none.
  EXPECT_FALSE(answer_stun_datagram(request, udp::endpoint(ip::make_address_v4("192.168.1.21"), 50000), own));
  auto indication = request;
  indication[1] = 0x11;
  EXPECT_FALSE(answer_stun_datagram(indication, sender, own));
}

TEST(StunResponderAddresses, KeepsPrivateAndLinkLocalIpv4UpToSixteenEntries) {
  std::vector<LanInterface> listing = {{"A", "10.0.0.5"},        {"A", "100.64.0.1"},   {"A", "172.16.0.1"},
                                       {"A", "172.32.0.1"},      {"A", "192.168.1.20"}, {"A", "2001:db8::1"},
                                       {"A", "203.0.113.7"},     {"B", "169.254.3.4"},  {"B", "10.0.0.5"},
                                       {"B", "172.31.255.254"}};
  std::vector<std::string> texts;
  for (const auto& a : stun_responder_addresses(listing)) texts.push_back(a.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.5", "169.254.3.4", "172.16.0.1", "172.31.255.254",
                                             "192.168.1.20"}));

  // Seventeen kept entries, the first two the same address: fifteen addresses.
  std::vector<LanInterface> many;
  // Yields .1, .1, .2 up to .16. The limit of sixteen applies before duplicates are removed: the
  // first sixteen entries end at .15 and hold fifteen distinct addresses. Removing duplicates
  // first would leave sixteen.
  for (int i = 0; i < 17; ++i) many.push_back({"A", fmt::format("10.0.0.{}", i < 2 ? 1 : i)});
  const auto kept = stun_responder_addresses(many);
  EXPECT_EQ(kept.size(), 15u);
  EXPECT_EQ(kept.back().to_string(), "10.0.0.15");
}

}  // namespace
}  // namespace pexolan::lan
