// Native tunnel peers between two applications in network namespaces of their own:
// the Node scripts carry the negotiation between the pages and run iperf3, Python
// clients and servers and a TURN server inside the namespaces.
#include "apps_in_namespaces.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class NativeTunnelApps : public pexolan::testing::AppsInNamespaces {
 protected:
  std::vector<std::string> needed_programs() const override { return {"/usr/bin/iperf3", "/usr/bin/python3"}; }
};

TEST_F(NativeTunnelApps, TrafficGoesStraightBetweenTheNativeSides) {
  EXPECT_EQ(run_node("native_tunnels.e2e.mjs", 540s), 0);
}

// Both sides relay-only through Debian's coturn, which the script starts in the first
// application's namespace.
class NativeTunnelRelayApps : public NativeTunnelApps {
 protected:
  std::vector<std::string> needed_programs() const override {
    auto programs = NativeTunnelApps::needed_programs();
    programs.emplace_back("/usr/bin/turnserver");
    return programs;
  }
};

TEST_F(NativeTunnelRelayApps, RelayOnlyPeersCarryTrafficThroughTurn) {
  EXPECT_EQ(run_node("native_tunnels_relay.e2e.mjs", 300s), 0);
}

}  // namespace
