// Port tunnels between two applications in network namespaces of their own: the
// Node script drives both pages, carries the packets between them and runs iperf3,
// curl and Python clients and servers inside the namespaces (CTest allows it 20 minutes:
// two 200 MB transfers through two pages on two cores).
#include "apps_in_namespaces.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class TunnelApps : public pexolan::testing::AppsInNamespaces {
 protected:
  std::vector<std::string> needed_programs() const override {
    return {"/usr/bin/iperf3", "/usr/bin/curl", "/usr/bin/python3"};
  }
};

TEST_F(TunnelApps, ServicesOfOneApplicationAreReachedThroughForwardsOfTheOther) {
  EXPECT_EQ(run_node("tunnels.e2e.mjs", 1080s), 0);
}

}  // namespace
