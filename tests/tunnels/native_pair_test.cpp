// Two native tunnel peers of our own in one process, on the real stack over loopback,
// negotiated through the two commands as two applications do: the reliable channel
// keeps carrying while the datagram channel is flooded far beyond what it can send,
// and both sides close afterwards with datagrams still waiting.
#include "fixtures.h"
#include "native_stack.h"

#include "common/runtime.h"
#include "tunnels/native_tunnel.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace pexolan::tunnels {
namespace {

using namespace std::chrono_literals;

const std::string kPairScope = "abcdef0123456789abcdef0123456789";

// A session id of 32 hex digits for `n`.
std::string session_of(std::size_t n) { return fmt::format("{:032x}", n + 1); }

// One application's side: its tunnel state, its registry, and the sessions its packet
// handler answered with "close" (every session here is unknown to it).
struct PairSide {
  explicit PairSide(Runtime& runtime) : runtime(runtime) {}

  NativeTunnelContext context() {
    NativeTunnelContext c;
    c.env = TunnelEnv{runtime.executor(), state->clock, state->tick};
    c.state = state;
    c.sink = [this](PortTunnelEvent event) -> Result<Carrier> {
      std::lock_guard lock(mutex);
      closed.insert(event.packet.session);
      return Carrier::Native;
    };
    c.emit = [this](const OrderedJson& payload) {
      auto event = nlohmann::json::parse(payload.dump());
      std::lock_guard lock(mutex);
      signals.push_back(event["signal"]);
    };
    c.stack = pexolan::testing::native_test_stack(runtime, [](const boost::asio::ip::address& a) { return a.is_loopback(); });
    c.registry = registry;
    return c;
  }

  std::size_t answered(const std::vector<std::string>& sessions) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& s : sessions) n += closed.contains(s);
    return n;
  }

  // The candidates it announced since `from`.
  std::vector<nlohmann::json> candidates(std::size_t& from) {
    std::lock_guard lock(mutex);
    std::vector<nlohmann::json> out;
    for (; from < signals.size(); ++from) {
      if (signals[from].value("kind", "") == "ice") out.push_back(signals[from]);
    }
    return out;
  }

  Runtime& runtime;
  std::shared_ptr<TunnelState> state = std::make_shared<TunnelState>();
  std::shared_ptr<NativeTunnelRegistry> registry = std::make_shared<NativeTunnelRegistry>();
  std::mutex mutex;
  std::set<std::string> closed;
  std::vector<nlohmann::json> signals;
};

class NativeTunnelPairTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (PairSide* side : {&a, &b}) {
      runtime.block_on([](std::shared_ptr<NativeTunnelRegistry> r) -> boost::asio::awaitable<void> {
        close_scope_native_tunnel_peers(*r, kPairScope);
        co_return;
      }(side->registry));
    }
  }

  static NativeTunnelArgs args(const char* peer) { return NativeTunnelArgs{kPairScope, peer, {}, false}; }

  Result<std::optional<TunnelSignal>> signal(PairSide& to, const char* peer, TunnelSignal s) {
    return runtime.block_on(signal_native_tunnel_peer(to.context(), args(peer), std::move(s)));
  }

  // A offers, B answers, the candidates of each go to the other until both are open.
  void open_pair() {
    auto offer = runtime.block_on(connect_native_tunnel_peer(a.context(), args("peer-b")));
    ASSERT_TRUE(offer && *offer) << (offer ? "null" : offer.error().text());
    auto answer = signal(b, "peer-a", **offer);
    ASSERT_TRUE(answer && *answer) << (answer ? "null" : answer.error().text());
    auto applied = signal(a, "peer-b", **answer);
    ASSERT_TRUE(applied) << applied.error().text();
    const std::string a_id = (*offer)->id, b_id = (*answer)->id;
    std::size_t from_a = 0, from_b = 0;
    auto relay = [&](PairSide& from, std::size_t& at, PairSide& to, const char* peer, const std::string& id) {
      for (const auto& c : from.candidates(at)) {
        IceCandidateInit init{c["candidate"].value("candidate", ""), "0", 0, std::nullopt};
        (void)signal(to, peer, TunnelSignal{id, "ice", std::nullopt, std::move(init)});
      }
    };
    const bool open = pexolan::testing::eventually([&] {
      relay(a, from_a, b, "peer-a", b_id);
      relay(b, from_b, a, "peer-b", a_id);
      auto again = runtime.block_on(connect_native_tunnel_peer(a.context(), args("peer-b")));
      auto record = b.registry->lookup(kPairScope, "peer-a");
      return again && !*again && record && record->reliable_open->load() && record->datagram_open->load();
    });
    ASSERT_TRUE(open) << "the pair did not open";
  }

  // Closes both sides' peers at once, as when both applications stop their tunnels,
  // and waits for both stacks to be down; a close that does not finish ends the
  // process, since the runtime could not be stopped either.
  void close_both() {
    std::vector<std::future<void>> done;
    for (auto [side, peer] : {std::pair{&a, "peer-b"}, std::pair{&b, "peer-a"}}) {
      auto record = side->registry->lookup(kPairScope, peer);
      if (!record) continue;
      (void)side->registry->remove_if_id(kPairScope, peer, record->id);
      std::promise<void> closed;
      done.push_back(closed.get_future());
      runtime.spawn([](std::shared_ptr<NativeTunnelPeer> r, std::promise<void> p) -> boost::asio::awaitable<void> {
        r->reliable_open->store(false);
        r->datagram_open->store(false);
        r->intake.close();
        (void)co_await r->connection->close();
        p.set_value();
      }(record, std::move(closed)));
    }
    for (auto& d : done) {
      if (d.wait_for(60s) != std::future_status::ready) {
        std::fprintf(stderr, "closing a native peer did not finish within 60 s\n");
        std::_Exit(1);
      }
    }
  }

  Runtime runtime{2, 2};
  PairSide a{runtime};
  PairSide b{runtime};
};

// The relays hand datagrams to the peer as fast as a local program sends them; what
// the datagram channel cannot take is dropped. Reliable frames sent in between, and
// after the flood, all reach the far side's handler, which answers each of their
// (unknown) sessions with "close"; then both sides close.
// Disabled while the stall it finds is open: in about 2-4 runs of 100 on two loaded
// cores the reliable frames stop crossing part-way through the flood, held inside the
// stack's association (nothing of ours waits). Run it by name with
// --gtest_also_run_disabled_tests.
TEST_F(NativeTunnelPairTest, DISABLED_ReliableFramesCrossWhileTheDatagramChannelIsFlooded) {
  open_pair();
  if (HasFatalFailure()) return;
  constexpr std::size_t kRounds = 200;
  constexpr std::size_t kDatagramsPerRound = 100;
  const std::string flood = std::string(32, 'f');
  std::vector<std::string> during;
  for (std::size_t round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < kDatagramsPerRound; ++i) {
      const auto sequence = static_cast<std::uint32_t>(round * kDatagramsPerRound + i);
      ASSERT_TRUE(send_via_native_tunnel(*a.registry, kPairScope, "peer-b",
                                         Packet::datagram(flood, sequence, Bytes(1200, std::uint8_t(i)))));
    }
    during.push_back(session_of(round));
    ASSERT_TRUE(send_via_native_tunnel(*a.registry, kPairScope, "peer-b", Packet::ack(during.back(), 1)));
  }
  const std::vector<std::string> after{session_of(kRounds)};
  ASSERT_TRUE(send_via_native_tunnel(*a.registry, kPairScope, "peer-b", Packet::ack(after.back(), 1)));
  EXPECT_TRUE(pexolan::testing::eventually([&] { return b.answered(after) == 1; }, 60s))
      << "the frame after the flood did not cross; of the " << during.size() << " during it, "
      << b.answered(during) << " did";
  EXPECT_EQ(b.answered(during), during.size());
  // Both stop while what the datagram channel could not send yet still waits for room
  // in the association, which never comes once the far side is gone.
  close_both();
}

}  // namespace
}  // namespace pexolan::tunnels
