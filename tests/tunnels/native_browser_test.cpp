// A native tunnel peer facing a peer that is not ours: headless Chromium with the
// same two pre-negotiated channels, negotiated through the two commands, frames both
// ways.
#include "browser_viewer.h"
#include "requirements.h"

#include "common/runtime.h"
#include "tunnels/native_tunnel.h"
#include "tunnels/native_tunnel_rtc.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace pexolan::tunnels {
namespace {

using pexolan::testing::BrowserViewer;
using pexolan::testing::ViewerNamespace;
using pexolan::testing::ViewerOptions;
using pexolan::testing::json;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ViewerNamespace);

const std::string kBrowserScope = "0123456789abcdef0123456789abcdef";
const std::string kBrowserSession = "cccccccccccccccccccccccccccccccc";

class NativeTunnelBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ViewerNamespace::unavailable()) PEXOLAN_SKIP_OR_FAIL("no network namespace: " << *why);
  }

  NativeTunnelContext context() {
    NativeTunnelContext c;
    c.env = TunnelEnv{runtime.executor(), state->clock, state->tick};
    c.state = state;
    c.sink = [this](PortTunnelEvent event) -> Result<void> {
      std::lock_guard lock(mutex);
      replies.push_back(event.packet.session);
      return ok();
    };
    c.emit = [this](const OrderedJson& payload) {
      std::lock_guard lock(mutex);
      candidates.push_back(json::parse(payload.dump())["signal"]["candidate"]);
    };
    c.stack = std::make_shared<RtcTunnelStack>(runtime, [](std::vector<rtc::IceServerEntry> servers, bool relay_only) {
      rtc::PeerConfig config;
      config.ice_servers = std::move(servers);
      config.relay_only = relay_only;
      config.timeouts = kNativeTunnelTimeouts;
      config.accept_address = [](const boost::asio::ip::address& a) { return !a.is_unspecified() && !a.is_multicast(); };
      return config;
    });
    c.registry = registry;
    return c;
  }

  static NativeTunnelArgs args() { return NativeTunnelArgs{kBrowserScope, "browser", {}, false}; }

  bool replied(const std::string& session) {
    std::lock_guard lock(mutex);
    return std::find(replies.begin(), replies.end(), session) != replies.end();
  }

  std::shared_ptr<TunnelState> state = std::make_shared<TunnelState>();
  std::shared_ptr<NativeTunnelRegistry> registry = std::make_shared<NativeTunnelRegistry>();
  std::mutex mutex;
  std::vector<std::string> replies;
  std::vector<json> candidates;
  Runtime runtime{2, 2};
};

// Whether the page's record of `label` holds a binary message of these bytes.
bool page_received(const json& report, const std::string& label, const Bytes& bytes) {
  for (const json& channel : report.value("channels", json::array())) {
    if (channel.value("label", "") != label) continue;
    for (const json& m : channel.value("received", json::array())) {
      if (m.value("binaryLength", 0u) == bytes.size() && m.value("checksum", 0u) == BrowserViewer::page_checksum(bytes)) {
        return true;
      }
    }
  }
  return false;
}

TEST_F(NativeTunnelBrowserTest, FramesCrossBothWaysOnTheNegotiatedChannels) {
  ViewerOptions options;
  options.greet_on_channels = false;
  options.negotiated_channels = json::array({json{{"label", kReliableLabel}, {"id", 1}, {"ordered", true}},
                                             json{{"label", kDatagramLabel}, {"id", 2}, {"ordered", false},
                                                  {"maxRetransmits", 0}}});
  auto started = BrowserViewer::start(options);
  ASSERT_TRUE(started) << started.error().text();
  auto viewer = std::move(*started);

  auto offer = runtime.block_on(connect_native_tunnel_peer(context(), args()));
  ASSERT_TRUE(offer && *offer) << (offer ? "null" : offer.error().text());
  EXPECT_EQ((*offer)->sdp->find("m=video"), std::string::npos);
  viewer->offer(*(*offer)->sdp);
  auto answer = viewer->wait_answer();
  ASSERT_TRUE(answer) << viewer->browser_output();
  auto applied = runtime.block_on(
      signal_native_tunnel_peer(context(), args(), TunnelSignal{(*offer)->id, "answer", *answer, std::nullopt}));
  ASSERT_TRUE(applied) << applied.error().text();

  std::size_t to_page = 0, from_page = 0;
  const bool open = pexolan::testing::eventually([&] {
    std::vector<json> ours;
    {
      std::lock_guard lock(mutex);
      for (; to_page < candidates.size(); ++to_page) ours.push_back(candidates[to_page]);
    }
    for (auto& c : ours) viewer->add_candidate(c);
    for (const json& c : viewer->page_candidates(from_page)) {
      ++from_page;
      IceCandidateInit init{c.value("candidate", ""), "0", 0, std::nullopt};
      (void)runtime.block_on(
          signal_native_tunnel_peer(context(), args(), TunnelSignal{(*offer)->id, "ice", std::nullopt, init}));
    }
    auto again = runtime.block_on(connect_native_tunnel_peer(context(), args()));
    return again && !*again;
  });
  ASSERT_TRUE(open) << "page: " << viewer->last_report().dump();

  // Native to page: a data frame on the reliable channel, a datagram frame on the other.
  const Packet data = Packet::stream_data(kBrowserSession, 7, Bytes(1000, 0x41));
  const Packet datagram = Packet::datagram(kBrowserSession, 8, Bytes(500, 0x42));
  ASSERT_TRUE(send_via_native_tunnel(*registry, kBrowserScope, "browser", data));
  ASSERT_TRUE(send_via_native_tunnel(*registry, kBrowserScope, "browser", datagram));
  const Bytes data_frame = *encode_tunnel_frame(data)->bytes;
  const Bytes datagram_frame = *encode_tunnel_frame(datagram)->bytes;
  auto report = viewer->wait_report([&](const json& r) {
    return page_received(r, kReliableLabel, data_frame) && page_received(r, kDatagramLabel, datagram_frame);
  });
  EXPECT_TRUE(report) << viewer->last_report().dump();

  // Page to native: each frame reaches the packet handler, which answers the unknown
  // sessions with "close".
  const std::string one = "dddddddddddddddddddddddddddddddd", two = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
  viewer->send_bytes_on_channel(kReliableLabel, *encode_tunnel_frame(Packet::ack(one, 3))->bytes);
  viewer->send_bytes_on_channel(kDatagramLabel, *encode_tunnel_frame(Packet::datagram(two, 4, Bytes(64, 1)))->bytes);
  EXPECT_TRUE(pexolan::testing::eventually([&] { return replied(one) && replied(two); }));

  runtime.block_on([](std::shared_ptr<NativeTunnelRegistry> r) -> boost::asio::awaitable<void> {
    close_scope_native_tunnel_peers(*r, kBrowserScope);
    co_return;
  }(registry));
}

}  // namespace
}  // namespace pexolan::tunnels
