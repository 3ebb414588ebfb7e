// The adapter list: its building blocks, and the real list read inside a private namespace.
#include "platform/win/system/adapters.h"

#include "fixtures.h"
#include "requirements.h"
#include "common/unique_fd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace pexolan::win {
namespace {

namespace ip = boost::asio::ip;

TEST(Netmask, GivesTheLeadingOnes) {
  struct Case {
    const char* mask;
    unsigned prefix;
  };
  for (const Case& c : std::vector<Case>{{"255.255.255.0", 24}, {"0.0.0.0", 0}, {"255.255.255.255", 32},
                                         {"255.255.240.0", 20}, {"255.255.255.252", 30}, {"255.0.255.0", 8},
                                         {"ffff:ffff:ffff:ffff::", 64}, {"::", 0},
                                         {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128}, {"fff0::", 12}}) {
    EXPECT_EQ(prefix_length_from_netmask(ip::make_address(c.mask)), c.prefix) << c.mask;
  }
}

// "up" is enough by itself, "unknown" needs a carrier of 1, and no other state counts as up, not
// even "dormant" with a carrier. The texts may end in a newline, as sysfs files do.
TEST(LinkState, UpOrUnknownWithCarrier) {
  struct Case {
    const char* operstate;
    const char* carrier;
    bool up;
  };
  for (const Case& c : std::vector<Case>{{"up\n", "1\n", true}, {"up", "", true}, {"unknown\n", "1\n", true},
                                         {"unknown", "0", false}, {"down", "", false}, {"dormant", "1", false},
                                         {"lowerlayerdown", "0", false}, {"notpresent", "", false}}) {
    EXPECT_EQ(link_up_from_sysfs(c.operstate, c.carrier), c.up) << c.operstate << "/" << c.carrier;
  }
}

// The device is what stands before the colon; a dash is an ordinary part of the name.
TEST(AddressLabel, BelongsToItsDevice) {
  EXPECT_EQ(device_name_of_label("eth0:1"), "eth0");
  EXPECT_EQ(device_name_of_label("eth0"), "eth0");
  EXPECT_EQ(device_name_of_label("br-1a2b:backup"), "br-1a2b");
}

TEST(IpNetworkText, ParsesAddressAndPrefix) {
  // The address keeps its host bits: the result holds .20 with prefix 24, not the network's .0.
  EXPECT_EQ(parse_ip_network("192.168.1.20/24").value(), (IpNetwork{ip::make_address("192.168.1.20"), 24}));
  EXPECT_EQ(parse_ip_network("2001:db8::20/64").value(), (IpNetwork{ip::make_address("2001:db8::20"), 64}));
  // In turn: no prefix, a prefix beyond 32 and one beyond 128, no valid address, a letter after
  // the digits, and an empty prefix.
  for (const char* bad : {"192.168.1.20", "192.168.1.20/33", "2001:db8::/129", "x/24", "10.0.0.1/2a", "10.0.0.1/"}) {
    EXPECT_FALSE(parse_ip_network(bad)) << bad;
  }
}

TEST(FixedAdapters, GivesWhatWasSetLast) {
  FixedAdapterList list;
  EXPECT_TRUE(list.interfaces().empty());
  const NetworkInterface wifi{"Wi-Fi", {2, 0, 0, 0, 0, 1}, {parse_ip_network("192.168.0.7/24").value()}};
  list.set({wifi});
  EXPECT_EQ(list.interfaces(), std::vector<NetworkInterface>{wifi});
}

// Reads the adapters of the machine running the test, so it checks only what must hold for any of
// them. Where none is listed, the loop has nothing to check.
TEST(SystemAdapters, MachineListHasNoLoopbackAndOnlyRealMacs) {
  for (const NetworkInterface& adapter : SystemAdapterList().interfaces()) {
    EXPECT_NE(adapter.name, "lo");
    EXPECT_TRUE(std::any_of(adapter.mac.begin(), adapter.mac.end(), [](std::uint8_t b) { return b != 0; }))
        << adapter.name;
  }
}

// The calling thread in a fresh network namespace, where `ip` (a child of this
// thread) makes a veth pair that nothing else can see.
class PrivateNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The descriptor must be taken before unshare, since afterwards the path leads to the new
    // namespace. thread-self is used because unshare moves only the calling thread.
    original_ = UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!original_ || ::unshare(CLONE_NEWNET) != 0) {
      // Emptied on failure so that TearDown does not try to go back to a namespace that was never
      // left.
      original_.reset();
      PEXOLAN_SKIP_OR_FAIL("network namespaces cannot be made here (run as root)");
    }
  }
  void TearDown() override {
    // Later tests on this thread need the machine's own network again. The private namespace and
    // its veth pair go away once nothing uses them.
    if (original_) ::setns(original_.get(), CLONE_NEWNET);
  }

  // Inside this fixture the name hides the namespace alias ip. A failed command ends only this
  // helper, and the test goes on with the failure recorded.
  static void ip(std::vector<std::string> args) {
    const char* program = ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
    const auto result = testing::run_process(program, args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  // The pointer leads into the list, so it is void once that list is assigned again.
  static const NetworkInterface* find(const std::vector<NetworkInterface>& list, const std::string& name) {
    auto found = std::find_if(list.begin(), list.end(), [&](const NetworkInterface& i) { return i.name == name; });
    return found == list.end() ? nullptr : &*found;
  }

  UniqueFd original_;
};

TEST_F(PrivateNamespace, ListsAdaptersWhoseLinkIsUpWithMacAndNetworks) {
  ip({"link", "add", "a0", "address", "02:00:00:00:aa:01", "type", "veth", "peer", "name", "a1", "address",
      "02:00:00:00:aa:02"});
  ip({"addr", "add", "10.214.0.1/24", "dev", "a0"});
  ip({"addr", "add", "10.214.9.9/16", "label", "a0:extra", "dev", "a0"});
  // nodad skips duplicate address detection, so the address does not stay tentative at first.
  ip({"addr", "add", "2001:db8::1/64", "dev", "a0", "nodad"});
  ip({"link", "set", "lo", "up"});
  ip({"link", "set", "a0", "up"});
  // The peer is still down, so a0 has no carrier: nothing is listed (lo has no MAC).
  EXPECT_TRUE(SystemAdapterList().interfaces().empty());

  ip({"link", "set", "a1", "up"});
  // Carrier reaches both ends of the pair a moment after the link is set up.
  auto list = SystemAdapterList().interfaces();
  pexolan::testing::eventually(
      [&] {
        list = SystemAdapterList().interfaces();
        return find(list, "a0") != nullptr && find(list, "a1") != nullptr;
      },
      std::chrono::seconds(30));
  const NetworkInterface* a0 = find(list, "a0");
  ASSERT_NE(a0, nullptr);
  EXPECT_EQ(a0->mac, (MacAddress{0x02, 0, 0, 0, 0xaa, 0x01}));
  // At least three, since the kernel may add a link-local IPv6 address of its own. For the same
  // reason the IPv6 network is searched for below, while the IPv4 ones are expected in the order
  // they were added.
  ASSERT_GE(a0->networks.size(), 3u);
  EXPECT_EQ(a0->networks[0], parse_ip_network("10.214.0.1/24").value());
  EXPECT_EQ(a0->networks[1], parse_ip_network("10.214.9.9/16").value());  // the label counts as a0
  EXPECT_TRUE(std::find(a0->networks.begin(), a0->networks.end(), parse_ip_network("2001:db8::1/64").value()) !=
              a0->networks.end());
  // The peer is listed although the test gave it no address: link and MAC are enough.
  const NetworkInterface* a1 = find(list, "a1");
  ASSERT_NE(a1, nullptr);
  EXPECT_EQ(a1->mac, (MacAddress{0x02, 0, 0, 0, 0xaa, 0x02}));
  EXPECT_EQ(find(list, "lo"), nullptr);
  // A label is no adapter of its own; its address was already found under a0.
  EXPECT_EQ(find(list, "a0:extra"), nullptr);
}

}  // namespace
}  // namespace pexolan::win
