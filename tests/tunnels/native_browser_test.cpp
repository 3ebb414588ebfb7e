// A native tunnel peer facing a peer that is not ours: headless Chromium with the
// same two pre-negotiated channels, negotiated through the two commands, frames both
// ways; and the rules native_tunnel_test.cpp checks on a scripted stack (the message
// size a datagram must fit, candidates held until the answer, the candidate events)
// on the real stack, with the figures it negotiates.
#include "browser_viewer.h"
#include "native_stack.h"
#include "requirements.h"

#include "common/runtime.h"
#include "tunnels/native_tunnel.h"
#include "tunnels/native_tunnel_rtc.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <string_view>
#include <utility>
#include <vector>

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
    c.sink = [this](PortTunnelEvent event) -> Result<Carrier> {
      std::lock_guard lock(mutex);
      replies.push_back(event.packet.session);
      return Carrier::Native;
    };
    c.emit = [this](const OrderedJson& payload) {
      std::lock_guard lock(mutex);
      events.push_back(json::parse(payload.dump()));
      candidates.push_back(events.back()["signal"]["candidate"]);
    };
    c.stack = pexolan::testing::native_test_stack(
        runtime, [](const boost::asio::ip::address& a) { return !a.is_unspecified() && !a.is_multicast(); });
    c.registry = registry;
    return c;
  }

  static NativeTunnelArgs args() { return NativeTunnelArgs{kBrowserScope, "browser", {}, false}; }

  bool replied(const std::string& session) {
    std::lock_guard lock(mutex);
    return std::find(replies.begin(), replies.end(), session) != replies.end();
  }

  // The page with the tunnel's two channels pre-negotiated, as a native peer makes them.
  static std::unique_ptr<BrowserViewer> start_viewer() {
    ViewerOptions options;
    options.greet_on_channels = false;
    options.negotiated_channels = json::array({json{{"label", kReliableLabel}, {"id", 1}, {"ordered", true}},
                                               json{{"label", kDatagramLabel}, {"id", 2}, {"ordered", false},
                                                    {"maxRetransmits", 0}}});
    auto started = BrowserViewer::start(options);
    EXPECT_TRUE(started) << started.error().text();
    return started ? std::move(*started) : nullptr;
  }

  // The native peer's offer, handed to the page; the page's answer.
  std::optional<std::pair<std::string, std::string>> offer_to(BrowserViewer& viewer) {
    auto offer = runtime.block_on(connect_native_tunnel_peer(context(), args()));
    EXPECT_TRUE(offer && *offer) << (offer ? "null" : offer.error().text());
    if (!offer || !*offer) return std::nullopt;
    EXPECT_EQ((*offer)->sdp->find("m=video"), std::string::npos);
    viewer.offer(*(*offer)->sdp);
    auto answer = viewer.wait_answer();
    EXPECT_TRUE(answer) << viewer.browser_output();
    if (!answer) return std::nullopt;
    return std::pair{(*offer)->id, *answer};
  }

  Result<std::optional<TunnelSignal>> signal(TunnelSignal s) {
    return runtime.block_on(signal_native_tunnel_peer(context(), args(), std::move(s)));
  }
  Result<std::optional<TunnelSignal>> answer(const std::string& id, std::string sdp) {
    return signal(TunnelSignal{id, "answer", std::move(sdp), std::nullopt});
  }
  Result<std::optional<TunnelSignal>> ice(const std::string& id, std::string candidate) {
    return signal(TunnelSignal{id, "ice", std::nullopt, IceCandidateInit{std::move(candidate), "0", 0, std::nullopt}});
  }

  // Until both channels are open (connect answers null): the page's candidates go to
  // the native peer as they come, and with `ours` the native peer's to the page.
  bool trade_candidates_until_open(BrowserViewer& viewer, const std::string& id, bool ours) {
    std::size_t to_page = 0, from_page = 0;
    return pexolan::testing::eventually([&] {
      std::vector<json> mine;
      {
        std::lock_guard lock(mutex);
        for (; ours && to_page < candidates.size(); ++to_page) mine.push_back(candidates[to_page]);
      }
      for (auto& c : mine) viewer.add_candidate(c);
      for (const json& c : viewer.page_candidates(from_page)) {
        ++from_page;
        (void)ice(id, c.value("candidate", ""));
      }
      auto again = runtime.block_on(connect_native_tunnel_peer(context(), args()));
      return again && !*again;
    });
  }

  void close_all() {
    runtime.block_on([](std::shared_ptr<NativeTunnelRegistry> r) -> boost::asio::awaitable<void> {
      close_scope_native_tunnel_peers(*r, kBrowserScope);
      co_return;
    }(registry));
  }

  std::shared_ptr<TunnelState> state = std::make_shared<TunnelState>();
  std::shared_ptr<NativeTunnelRegistry> registry = std::make_shared<NativeTunnelRegistry>();
  std::mutex mutex;
  std::vector<std::string> replies;
  std::vector<json> events;      // every candidate event, whole
  std::vector<json> candidates;  // the candidate of each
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
  auto viewer = start_viewer();
  ASSERT_TRUE(viewer);
  auto negotiated = offer_to(*viewer);
  ASSERT_TRUE(negotiated);
  const auto& [id, page_answer] = *negotiated;
  auto applied = answer(id, page_answer);
  ASSERT_TRUE(applied) << applied.error().text();
  ASSERT_TRUE(trade_candidates_until_open(*viewer, id, true)) << "page: " << viewer->last_report().dump();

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
  close_all();
}

// The lines of a description, each with its line end.
std::vector<std::string_view> sdp_lines(const std::string& sdp) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < sdp.size();) {
    std::size_t end = sdp.find('\n', at);
    end = end == std::string::npos ? sdp.size() : end + 1;
    lines.emplace_back(sdp.data() + at, end - at);
    at = end;
  }
  return lines;
}

// The answer with its own message size line in place of the page's (or after the
// SCTP port when it has none).
std::string with_max_message_size(const std::string& sdp, std::uint64_t size) {
  const std::string line = "a=max-message-size:" + std::to_string(size) + "\r\n";
  std::string out;
  bool put = false;
  for (std::string_view current : sdp_lines(sdp)) {
    if (current.starts_with("a=max-message-size:")) {
      out += line;
      put = true;
      continue;
    }
    out += current;
    if (!put && current.starts_with("a=sctp-port:")) {
      out += line;
      put = true;
    }
  }
  return out;
}

// The answer without the candidates it may already carry.
std::string without_candidates(const std::string& sdp) {
  std::string out;
  for (std::string_view line : sdp_lines(sdp)) {
    if (!line.starts_with("a=candidate:") && !line.starts_with("a=end-of-candidates")) out += line;
  }
  return out;
}

// What the page may take is what its answer says, as the stack reads it from there:
// a datagram frame of that size crosses, one byte more is refused (for the other
// carriers) without closing the channel.
TEST_F(NativeTunnelBrowserTest, DatagramsFitTheMessageSizeTheStackNegotiated) {
  constexpr std::uint64_t kPageSize = 20000;  // below the default the peer starts with
  static_assert(kPageSize < kDefaultMaxMessage);
  auto viewer = start_viewer();
  ASSERT_TRUE(viewer);
  auto negotiated = offer_to(*viewer);
  ASSERT_TRUE(negotiated);
  const auto& [id, page_answer] = *negotiated;
  ASSERT_TRUE(answer(id, with_max_message_size(page_answer, kPageSize)));
  ASSERT_TRUE(trade_candidates_until_open(*viewer, id, true)) << "page: " << viewer->last_report().dump();
  auto record = registry->lookup(kBrowserScope, "browser");
  ASSERT_TRUE(record);
  // Read from the stack once the channels opened.
  ASSERT_TRUE(pexolan::testing::eventually([&] { return record->max_message->load() == kPageSize; }))
      << record->max_message->load();

  const std::size_t header = 6 + kBrowserSession.size();
  const Packet fits = Packet::datagram(kBrowserSession, 1, Bytes(kPageSize - header, 0x43));
  const Packet above = Packet::datagram(kBrowserSession, 2, Bytes(kPageSize - header + 1, 0x44));
  const Packet small = Packet::datagram(kBrowserSession, 3, Bytes(100, 0x45));
  EXPECT_TRUE(send_via_native_tunnel(*registry, kBrowserScope, "browser", fits));
  EXPECT_FALSE(send_via_native_tunnel(*registry, kBrowserScope, "browser", above));
  EXPECT_TRUE(record->datagram_open->load());
  EXPECT_TRUE(send_via_native_tunnel(*registry, kBrowserScope, "browser", small));
  const Bytes fits_frame = *encode_tunnel_frame(fits)->bytes;
  ASSERT_EQ(fits_frame.size(), kPageSize);
  const Bytes small_frame = *encode_tunnel_frame(small)->bytes;
  auto report = viewer->wait_report([&](const json& r) {
    return page_received(r, kDatagramLabel, fits_frame) && page_received(r, kDatagramLabel, small_frame);
  });
  EXPECT_TRUE(report) << viewer->last_report().dump();
  close_all();
}

// The page's candidates, all given before the answer, wait for it and then reach the
// stack: the page gets none of ours and the answer carries none of its own, so the
// pair opens only through the held candidates. Each local candidate of the stack is
// one event of the signal's form; the end of gathering is none.
TEST_F(NativeTunnelBrowserTest, CandidatesBeforeTheAnswerReachTheStackOnceItIsApplied) {
  auto viewer = start_viewer();
  ASSERT_TRUE(viewer);
  auto negotiated = offer_to(*viewer);
  ASSERT_TRUE(negotiated);
  const auto& [id, page_answer] = *negotiated;
  std::vector<json> early;
  ASSERT_TRUE(pexolan::testing::eventually([&] {
    early = viewer->page_candidates();
    return !early.empty();
  })) << viewer->browser_output();
  // Unusable ones change nothing.
  ASSERT_TRUE(ice(id, ""));
  ASSERT_TRUE(ice(id, std::string(kMaxTunnelCandidate + 1, 'c')));
  for (const json& c : early) ASSERT_TRUE(ice(id, c.value("candidate", "")));
  auto applied = answer(id, without_candidates(page_answer));
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_TRUE(pexolan::testing::eventually([&] {
    auto again = runtime.block_on(connect_native_tunnel_peer(context(), args()));
    return again && !*again;
  })) << "page: " << viewer->last_report().dump();
  close_all();

  std::lock_guard lock(mutex);
  ASSERT_FALSE(events.empty());
  for (const json& e : events) {
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e["scope"], kBrowserScope);
    EXPECT_EQ(e["peer"], "browser");
    EXPECT_EQ(e["signal"]["id"], id);
    EXPECT_EQ(e["signal"]["kind"], "ice");
    const json& c = e["signal"]["candidate"];
    ASSERT_TRUE(c.is_object());
    EXPECT_TRUE(c["candidate"].is_string() && c["candidate"].get<std::string>().starts_with("candidate:"));
    EXPECT_EQ(c["sdpMid"], "0");
    EXPECT_EQ(c["sdpMLineIndex"], 0);
    EXPECT_TRUE(c["usernameFragment"].is_null());
  }
}

}  // namespace
}  // namespace pexolan::tunnels
