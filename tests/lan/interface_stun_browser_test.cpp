// The browser engine's own ICE agent against an interface responder: headless
// Chromium inside a private namespace, given the responder as its STUN server,
// gathers a server-reflexive candidate carrying the interface's address.
#include "browser_fixture.h"
#include "requirements.h"
#include "common/runtime.h"
#include "lan/interface_stun.h"
#include "netns_fixture.h"
#include "platform/webview/chromium_shell_process.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace ip = boost::asio::ip;
using namespace pexolan;
using namespace pexolan::lan;

namespace {

class BrowserStun : public pexolan::testing::LanNetworkTest {
 protected:
  pexolan::testing::LanNetworkOptions network_options() const override { return {1, 11}; }
};

// Gathers with the given STUN server and answers the candidate lines, once gathering
// completes (or after 15 s).
std::string gather_script(const std::string& stun_url) {
  return fmt::format(R"((async () => {{
    const pc = new RTCPeerConnection({{iceServers: [{{urls: '{}'}}]}});
    pc.createDataChannel('probe');
    const lines = [];
    pc.onicecandidate = (e) => {{ if (e.candidate && e.candidate.candidate) lines.push(e.candidate.candidate); }};
    const done = new Promise((resolve) => {{
      pc.onicegatheringstatechange = () => {{ if (pc.iceGatheringState === 'complete') resolve(); }};
      setTimeout(resolve, 15000);
    }});
    await pc.setLocalDescription(await pc.createOffer());
    await done;
    pc.close();
    return lines;
  }})())",
                     stun_url);
}

TEST_F(BrowserStun, ChromiumGathersAServerReflexiveCandidateFromTheResponder) {
  if (auto missing = pexolan::testing::missing_programs({std::string(webview::kChromiumProgram)})) {
    PEXOLAN_SKIP_OR_FAIL(*missing);
  }
  auto scope = net().enter(0);
  ASSERT_TRUE(scope) << scope.error().text();
  // Created inside the namespace: the runtime's threads, the responder's socket and
  // the browser (a child of the shell's thread) all stay in it.
  Runtime runtime(1, 1);
  const auto address = ip::make_address_v4(net().address(0));
  auto responder = start_stun_responder(runtime, address);
  ASSERT_TRUE(responder) << responder.error().text();
  pexolan::testing::RunningShell browser({});
  ASSERT_EQ(browser.start_failure(), std::nullopt);

  const Json lines = browser.eval("main", gather_script(responder->url()));
  ASSERT_TRUE(lines.is_array()) << lines.dump();
  bool reflexive = false;
  for (const auto& line : lines) {
    const auto text = line.get<std::string>();
    // "candidate:... udp <priority> <address> <port> typ srflx raddr ... rport ..."
    if (text.find(" typ srflx") != std::string::npos && text.find(" " + net().address(0) + " ") != std::string::npos) {
      reflexive = true;
    }
  }
  EXPECT_TRUE(reflexive) << lines.dump(1);
}

}  // namespace
