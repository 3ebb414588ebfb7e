// A chat file from one application to another, each in a network namespace of its
// own: read in ranges on one side, written and finished on the other (the Node script
// drives both pages; PEXOLAN_E2E_CHAT_MIB sets the size, 300 MiB by default: about
// 30 s of carrying on two loaded cores).
#include "apps_in_namespaces.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class ChatFileApps : public pexolan::testing::AppsInNamespaces {};

TEST_F(ChatFileApps, AFileReadInRangesOnOneSideIsFinishedWholeOnTheOther) {
  EXPECT_EQ(run_node("chat_files.e2e.mjs", 900s), 0);
}

}  // namespace
