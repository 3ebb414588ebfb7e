// Network identity and broadcast targets from an injected adapter list.
#include "lan/lan_discovery.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace pexolan::lan {

// Checks how a list of adapters turns into the one identity a device announces and into the
// addresses it broadcasts to. The list is injected, so results do not depend on the machine
// running the tests. Both results start from the same networks but filter differently: the
// identity needs a MAC address and prefers a physical adapter, while the targets take in every
// usable IPv4 network. The printer makes failed comparisons readable and must stay in the
// namespace of its type, where gtest finds it by argument-dependent lookup.
void PrintTo(const LocalNetworkIdentity& identity, std::ostream* out) {
  *out << "{" << identity.mac_address << ", " << identity.broadcast_ip << "}";
}

namespace {

using win::FixedAdapterList;
using win::MacAddress;
using win::NetworkInterface;

constexpr MacAddress kIdentityMac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
constexpr MacAddress kOtherMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
// All zeros stands for an adapter without a MAC address, which the identity skips.
constexpr MacAddress kNoMac = {};

NetworkInterface adapter(std::string name, MacAddress mac, const std::vector<std::string>& networks) {
  NetworkInterface out{std::move(name), mac, {}};
  for (const std::string& text : networks) out.networks.push_back(win::parse_ip_network(text).value());
  return out;
}

std::vector<std::string> target_texts(const FixedAdapterList& list) {
  std::vector<std::string> out;
  for (const auto& target : list_broadcast_targets(list)) out.push_back(target.to_string());
  return out;
}

TEST(DirectedBroadcast, SetsTheHostBits) {
  struct Case {
    const char* network;
    const char* broadcast;
  };
  for (const Case& c : std::vector<Case>{{"192.168.1.20/24", "192.168.1.255"},
                                         {"10.1.2.3/8", "10.255.255.255"},
                                         {"172.20.0.1/20", "172.20.15.255"},
                                         {"10.0.0.1/30", "10.0.0.3"},
                                         {"8.8.8.8/0", "255.255.255.255"}}) {
    const auto network = win::parse_ip_network(c.network).value();
    EXPECT_EQ(directed_broadcast(network.address.to_v4(), network.prefix_length).to_string(), c.broadcast)
        << c.network;
  }
}

TEST(BroadcastCapable, CountsOnlyRoutableIpv4UpToSlash30) {
  struct Case {
    const char* network;
    bool capable;
  };
  for (const Case& c : std::vector<Case>{{"192.168.1.20/24", true},
                                         {"10.0.0.1/30", true},
                                         {"10.0.0.1/31", false},
                                         {"10.0.0.1/32", false},
                                         {"127.0.0.1/8", false},
                                         {"127.9.9.9/16", false},
                                         {"0.0.0.0/0", false},
                                         {"169.254.1.1/16", true},
                                         {"2001:db8::1/64", false},
                                         {"fe80::1/64", false}}) {
    EXPECT_EQ(is_broadcast_capable(win::parse_ip_network(c.network).value()), c.capable) << c.network;
  }
}

TEST(VirtualAdapterName, MatchesTheWordsCaseInsensitively) {
  for (const char* name : {"vEthernet (WSL)", "Hyper-V Virtual Ethernet Adapter", "DOCKER0", "VirtualBox Host-Only",
                           "VMware Network Adapter VMnet8", "Tailscale", "ZeroTier One", "Loopback Pseudo", "wsl"}) {
    EXPECT_TRUE(is_virtual_adapter_name(name)) << name;
  }
  // Near misses: "Ethernet" is only part of "vEthernet", and veth1234, br-1a2b and virbr0 contain
  // none of the words, so they count as physical.
  for (const char* name : {"Wi-Fi", "Ethernet 2", "eth0", "veth1234", "br-1a2b", "virbr0", "Ethernet"}) {
    EXPECT_FALSE(is_virtual_adapter_name(name)) << name;
  }
  // Only A-Z are folded: a dotted capital I (U+0130) does not become "i".
  EXPECT_FALSE(is_virtual_adapter_name("V\xC4\xB0rtualBox"));
}

TEST(LocalNetworkIdentity, NoQualifyingAdapterGivesTheDefaults) {
  struct Case {
    std::vector<NetworkInterface> list;
    std::vector<std::string> targets;
  };
  // Three ways to have no identity: no adapter, no MAC address, no usable IPv4 network. The second
  // still yields a target, because the target list does not ask for a MAC.
  const std::vector<Case> cases = {
      {{}, {"255.255.255.255"}},
      {{adapter("Ethernet", kNoMac, {"192.168.1.20/24"})}, {"255.255.255.255", "192.168.1.255"}},
      {{adapter("Ethernet", kIdentityMac, {"2001:db8::20/64", "10.0.0.1/32"})}, {"255.255.255.255"}},
  };
  for (const Case& c : cases) {
    FixedAdapterList adapters(c.list);
    EXPECT_EQ(pick_local_network_identity(adapters), (LocalNetworkIdentity{"", "255.255.255.255"}));
    EXPECT_EQ(target_texts(adapters), c.targets);
  }
}

TEST(LocalNetworkIdentity, OneEthernetAdapter) {
  FixedAdapterList adapters({adapter("Ethernet", kIdentityMac, {"192.168.1.20/24"})});
  EXPECT_EQ(pick_local_network_identity(adapters), (LocalNetworkIdentity{"00:1A:2B:3C:4D:5E", "192.168.1.255"}));
  EXPECT_EQ(target_texts(adapters), (std::vector<std::string>{"255.255.255.255", "192.168.1.255"}));
  EXPECT_EQ(get_local_network_identity(adapters).value().dump(),
            R"({"macAddress":"00:1A:2B:3C:4D:5E","broadcastIp":"192.168.1.255"})");
}

TEST(LocalNetworkIdentity, PhysicalAdapterWinsOverVirtualInEitherOrder) {
  const auto wsl = adapter("vEthernet (WSL)", kOtherMac, {"172.20.0.1/20"});
  const auto wifi = adapter("Wi-Fi", kIdentityMac, {"192.168.0.7/24"});
  const LocalNetworkIdentity wifi_identity{"00:1A:2B:3C:4D:5E", "192.168.0.255"};
  EXPECT_EQ(pick_local_network_identity(FixedAdapterList({wsl, wifi})), wifi_identity);
  EXPECT_EQ(pick_local_network_identity(FixedAdapterList({wifi, wsl})), wifi_identity);
  EXPECT_EQ(pick_local_network_identity(FixedAdapterList({wsl})),
            (LocalNetworkIdentity{"02:00:00:00:00:07", "172.20.15.255"}));
  // Unlike the identity, the targets include virtual adapters and keep the adapter order after the
  // leading 255.255.255.255.
  EXPECT_EQ(target_texts(FixedAdapterList({wsl, wifi})),
            (std::vector<std::string>{"255.255.255.255", "172.20.15.255", "192.168.0.255"}));
}

TEST(LocalNetworkIdentity, FirstVirtualAdapterIsTheFallback) {
  const auto docker = adapter("docker0", kOtherMac, {"172.17.0.1/16"});
  const auto wsl = adapter("vEthernet (WSL)", kIdentityMac, {"172.20.0.1/20"});
  // Among virtual adapters the order of the list decides, so swapping the two swaps the result.
  EXPECT_EQ(pick_local_network_identity(FixedAdapterList({docker, wsl})).broadcast_ip, "172.17.255.255");
  EXPECT_EQ(pick_local_network_identity(FixedAdapterList({wsl, docker})).broadcast_ip, "172.20.15.255");
}

TEST(LocalNetworkIdentity, UsesTheFirstBroadcastCapableNetworkOnly) {
  FixedAdapterList adapters({adapter(
      "Ethernet", kIdentityMac, {"127.0.0.1/8", "0.0.0.0/0", "10.0.0.1/31", "10.0.0.1/32", "10.0.0.9/24", "192.168.5.5/24"})});
  EXPECT_EQ(pick_local_network_identity(adapters).broadcast_ip, "10.0.0.255");
  // The target list looks at every network.
  EXPECT_EQ(target_texts(adapters), (std::vector<std::string>{"255.255.255.255", "10.0.0.255", "192.168.5.255"}));
}

TEST(LocalNetworkIdentity, SkipsAdaptersWithoutMacButTargetsKeepThem) {
  FixedAdapterList adapters(
      {adapter("Tunnel", kNoMac, {"10.8.0.2/24"}), adapter("Ethernet", kIdentityMac, {"192.168.1.20/24"})});
  EXPECT_EQ(pick_local_network_identity(adapters).broadcast_ip, "192.168.1.255");
  EXPECT_EQ(target_texts(adapters), (std::vector<std::string>{"255.255.255.255", "10.8.0.255", "192.168.1.255"}));
}

TEST(BroadcastTargets, Ipv6OnlyAdapterContributesNothingAndDuplicatesCountOnce) {
  FixedAdapterList adapters({adapter("Ethernet", kIdentityMac, {"2001:db8::20/64", "fe80::1/64"}),
                             adapter("Wi-Fi", kOtherMac, {"192.168.1.20/24"}),
                             adapter("Ethernet 2", kIdentityMac, {"192.168.1.21/24"})});
  EXPECT_EQ(target_texts(adapters), (std::vector<std::string>{"255.255.255.255", "192.168.1.255"}));
  EXPECT_EQ(pick_local_network_identity(FixedAdapterList({adapter("Ethernet", kIdentityMac, {"2001:db8::20/64"})})),
            LocalNetworkIdentity{});
}

}  // namespace
}  // namespace pexolan::lan
