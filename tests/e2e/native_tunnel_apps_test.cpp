// Native tunnel peers between two applications in network namespaces of their own:
// the Node script carries the negotiation between the pages and runs iperf3 and
// Python clients and servers inside the namespaces.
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

}  // namespace
