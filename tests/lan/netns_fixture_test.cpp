// The private test network itself: layout, the three ways in, and clean-up.
#include "netns_fixture.h"
#include "requirements.h"

#include "platform/win/system/adapters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <signal.h>

namespace pexolan::testing {
namespace {

class FixtureNetwork : public LanNetworkTest {
 protected:
  LanNetworkOptions network_options() const override { return {3, 7}; }
};

TEST_F(FixtureNetwork, EachNamespaceHasItsAddressMacAndRoute) {
  EXPECT_EQ(net().size(), 3u);
  EXPECT_EQ(net().address(2), "10.213.7.3");
  EXPECT_EQ(net().broadcast(), "10.213.7.255");
  EXPECT_EQ(net().mac(2), "02:00:00:00:07:03");
  const ProcessResult addresses = net().run(2, {"/usr/sbin/ip", "-4", "addr", "show", "dev", "eth0"});
  EXPECT_EQ(addresses.exit_code, 0) << addresses.err;
  EXPECT_NE(addresses.out.find("inet 10.213.7.3/24 brd 10.213.7.255"), std::string::npos) << addresses.out;
  const ProcessResult routes = net().run(0, {"/usr/sbin/ip", "route", "show", "default"});
  EXPECT_NE(routes.out.find("default dev eth0"), std::string::npos) << routes.out;
}

TEST_F(FixtureNetwork, EnteredThreadSeesTheNamespaceInterfacesOnly) {
  {
    // The thread stays inside only while this scope object lives, so the block must close before
    // the loop below looks from outside.
    auto scope = net().enter(1);
    ASSERT_TRUE(scope) << scope.error().text();
    const auto adapters = win::SystemAdapterList().interfaces();
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].name, "eth0");
    EXPECT_EQ(adapters[0].mac, (win::MacAddress{0x02, 0, 0, 0, 0x07, 0x02}));
    EXPECT_EQ(adapters[0].networks.at(0), win::parse_ip_network("10.213.7.2/24").value());
  }
  // Back outside, the namespace's interface is not there.
  for (const auto& adapter : win::SystemAdapterList().interfaces()) {
    EXPECT_NE(adapter.mac, (win::MacAddress{0x02, 0, 0, 0, 0x07, 0x02}));
  }
}

TEST_F(FixtureNetwork, BackgroundProcessRunsInsideAndIsStopped) {
  pid_t pid = -1;
  {
    auto process = net().start(0, {"/usr/sbin/ip", "-4", "addr", "show", "dev", "eth0"});
    ASSERT_TRUE(process) << process.error().text();
    EXPECT_EQ(process->wait(), 0);
    EXPECT_NE(process->output().find("10.213.7.1/24"), std::string::npos) << process->output();
  }
  {
    auto sleeper = net().start(0, {"/bin/sleep", "60"});
    ASSERT_TRUE(sleeper);
    pid = sleeper->pid();
    // Signal 0 delivers nothing and only tests that the pid exists. A zombie still passes, so the
    // opposite check below needs the child reaped as well as killed.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_NE(::kill(pid, 0), 0);  // stopped and reaped
}

TEST(FixtureLifetime, NamespacesAreRemovedWithTheNetwork) {
  auto created = LanNetwork::create({2, 9});
  if (!created) {
    PEXOLAN_SKIP_OR_FAIL("network namespaces cannot be made here (run as root): " << created.error().text());
  }
  const std::string name = (*created)->name(1);
  EXPECT_TRUE(std::filesystem::exists("/run/netns/" + name));
  // Resets the smart pointer inside the result, so the network dies here; the name was copied
  // beforehand.
  created->reset();
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name));
}

}  // namespace
}  // namespace pexolan::testing
