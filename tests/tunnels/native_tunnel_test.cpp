// Native tunnel peers on a scripted stack: the sender's carrier choice, the queues,
// received frames reaching the packet handler, the flags through channel and
// connection states, candidate events, and the two negotiation commands.
#include "fake_tunnel_stack.h"
#include "fixtures.h"

#include "tunnels/native_tunnel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <thread>

namespace pexolan::tunnels {
namespace {

using testing::FakeConnection;
using testing::FakeStack;

// Both scopes pass the commands' form checks, one as 32 hex digits and one as 36 hyphens, so peers
// can be registered under either.
const std::string kScope = "0123456789abcdef0123456789abcdef";
const std::string kOtherScope = "------------------------------------";
// Its 32 bytes matter in the message size test, where they are part of the frame header.
const std::string kSession = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Pads the number on the left with 'b' to 32 characters, so different numbers give different ids:
// session(7) is 31 times 'b' followed by "7". Replies can then be traced back to the frames that
// caused them.
std::string session(int n) {
  std::string s = std::to_string(n);
  return std::string(32 - s.size(), 'b') + s;
}

// Dereferences the result unchecked, so it may be given only packets that encode, with a session
// of at most 64 bytes.
Bytes frame_of(const Packet& packet) { return *encode_tunnel_frame(packet)->bytes; }

// Runs the real commands and peers against a FakeStack whose channels and connection states the
// test drives by hand. What the peers send back is recorded through the sink and emit callbacks,
// which can run on runtime threads, so the tests read those records under the mutex.
class NativeTunnelTest : public ::testing::Test {
 protected:
  // Each command gets a new context, but all of them share the fixture's state, stack and
  // registry, so one command finds the peers of the one before. A test that replaces `registry`
  // changes what the next command sees, while existing peers keep what they were given.
  NativeTunnelContext context() {
    NativeTunnelContext c;
    c.env = TunnelEnv{runtime.executor(), state->clock, state->tick};
    c.state = state;
    c.sink = [this](PortTunnelEvent event) -> Result<Carrier> {
      std::unique_lock lock(mutex);
      // Waiting gives up the mutex, so the test can still read the replies or clear sink_held
      // while a handler is stuck here. Whoever clears the flag must also notify sink_open.
      sink_open.wait(lock, [&] { return !sink_held; });
      replies.push_back(std::move(event));
      return Carrier::Native;
    };
    c.emit = [this](const OrderedJson& payload) {
      std::lock_guard lock(mutex);
      events.push_back(payload);
    };
    c.stack = stack;
    c.registry = registry;
    return c;
  }

  // The defaults name one peer in kScope without ICE servers and without the relay-only policy.
  static NativeTunnelArgs args(std::string peer = "peer-1", std::string scope = kScope) {
    return NativeTunnelArgs{std::move(scope), std::move(peer), {}, false};
  }

  // Blocks the test's thread until the command has ended, so its result and its changes to the
  // registry can be checked at once.
  Result<std::optional<TunnelSignal>> connect(NativeTunnelArgs a) {
    return runtime.block_on(connect_native_tunnel_peer(context(), std::move(a)));
  }
  Result<std::optional<TunnelSignal>> signal(NativeTunnelArgs a, TunnelSignal s) {
    return runtime.block_on(signal_native_tunnel_peer(context(), std::move(a), std::move(s)));
  }
  // The kind is free text and the SDP may be absent, so that tests can also build signals which
  // the command must refuse.
  static TunnelSignal description(std::string id, std::string kind, std::optional<std::string> sdp) {
    return TunnelSignal{std::move(id), std::move(kind), std::move(sdp), std::nullopt};
  }
  static TunnelSignal ice(std::string id, std::string candidate) {
    return TunnelSignal{std::move(id), "ice", std::nullopt, IceCandidateInit{std::move(candidate), "0", 0, std::nullopt}};
  }

  // An offering peer of (kScope, peer) with its answer applied and both channels open.
  std::shared_ptr<FakeConnection> open_pair(const std::string& peer = "peer-1") {
    // Uses EXPECT and an explicit return because gtest's fatal assertions work only in functions
    // returning void. Callers must check for nullptr.
    auto offer = connect(args(peer));
    EXPECT_TRUE(offer && *offer);
    if (!offer || !*offer) return nullptr;
    // The answer has to carry the id of the offer; with another id it would be ignored and the
    // peer would stay without a remote description.
    auto answered = signal(args(peer), description((*offer)->id, "answer", "answer-sdp"));
    EXPECT_TRUE(answered);
    // Applying an answer makes no new connection, so the last one is still that of the offering
    // peer.
    auto connection = stack->last();
    connection->channel(kReliableLabel)->open();
    connection->channel(kDatagramLabel)->open();
    return connection;
  }

  // Sessions of the "close" replies the packet handler sent, in order: every packet
  // delivered for an unknown session gets one.
  std::vector<std::string> replied_sessions() {
    // Copies the sessions out under the lock. The mutex is not recursive, so a caller must not
    // hold it already.
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& r : replies) out.push_back(r.packet.session);
    return out;
  }
  // Waits for at least n replies; a test that must rule out extra ones compares the whole list
  // afterwards.
  bool replies_reach(std::size_t n) {
    return pexolan::testing::eventually([&] { return replied_sessions().size() >= n; });
  }

  std::shared_ptr<TunnelState> state = std::make_shared<TunnelState>();
  std::shared_ptr<FakeStack> stack = std::make_shared<FakeStack>();
  std::shared_ptr<NativeTunnelRegistry> registry = std::make_shared<NativeTunnelRegistry>();
  // Guards sink_held, replies and events.
  std::mutex mutex;
  std::condition_variable sink_open;
  bool sink_held = false;  // a stuck handler: the intake stops taking packets
  std::vector<PortTunnelEvent> replies;
  std::vector<OrderedJson> events;
  // Last, so its tasks end before what they reach goes.
  Runtime runtime{2, 2};
};

// ---- Sender ---------------------------------------------------------------------------------

TEST_F(NativeTunnelTest, CarrierFollowsTheOpenFlags) {
  // Starts from an open pair, then sets the two flags directly, which reaches combinations without
  // going through channel events.
  auto connection = open_pair();
  ASSERT_TRUE(connection);
  auto record = registry->lookup(kScope, "peer-1");
  struct Case {
    bool reliable;
    bool datagram;
    Packet packet;
    bool native;
  };
  // The reliable flag is needed for every packet, even a datagram whose own channel is open.
  // Clearing the datagram flag turns away datagrams alone. The last packet fails although both
  // flags are set, because its 65-byte session cannot be encoded.
  const Case cases[] = {
      {true, true, Packet::stream_data(kSession, 1, {1}), true},
      {true, true, Packet::datagram(kSession, 1, {1}), true},
      {true, false, Packet::stream_data(kSession, 1, {1}), true},
      {true, false, Packet::datagram(kSession, 1, {1}), false},
      {true, false, Packet::ack(kSession, 1), true},
      {false, true, Packet::datagram(kSession, 1, {1}), false},
      {false, true, Packet::close(kSession), false},
      {true, true, Packet::stream_data(std::string(65, 'a'), 1, {1}), false},  // cannot be encoded
  };
  for (const Case& c : cases) {
    record->reliable_open->store(c.reliable);
    record->datagram_open->store(c.datagram);
    // False tells the caller that the tunnel did not take the packet and that another carrier is
    // needed.
    EXPECT_EQ(send_via_native_tunnel(*registry, kScope, "peer-1", c.packet), c.native)
        << packet_kind_name(c.packet.kind) << " reliable=" << c.reliable << " datagram=" << c.datagram;
  }
  EXPECT_FALSE(send_via_native_tunnel(*registry, kScope, "peer-2", Packet::ack(kSession, 1))) << "no peer";
}

// The two queues treat overflow differently: a full reliable queue returns false, so the caller
// can use another carrier, while a full datagram queue returns true and loses the packet.
TEST_F(NativeTunnelTest, FullReliableQueueFallsBackAndFullDatagramQueueDrops) {
  auto connection = open_pair();
  ASSERT_TRUE(connection);
  auto reliable = connection->channel(kReliableLabel);
  auto datagram = connection->channel(kDatagramLabel);
  // Held channels keep each writer inside its first send, so nothing leaves the queues while they
  // are being filled.
  reliable->hold();
  datagram->hold();
  // The writers each take one frame and wait in their send.
  ASSERT_TRUE(send_via_native_tunnel(*registry, kScope, "peer-1", Packet::stream_data(kSession, 0, {1})));
  ASSERT_TRUE(send_via_native_tunnel(*registry, kScope, "peer-1", Packet::datagram(kSession, 0, {1})));
  // Both writers must have taken their first frame before the counting starts. Otherwise that
  // frame could still fill a place in the queue, and the number accepted below would not be
  // certain.
  ASSERT_TRUE(pexolan::testing::eventually([&] { return reliable->started_count() == 1 && datagram->started_count() == 1; }));
  std::size_t queued = 0;
  while (send_via_native_tunnel(*registry, kScope, "peer-1", Packet::stream_data(kSession, 1, {1}))) ++queued;
  EXPECT_EQ(queued, kReliableQueueFrames);
  // Offers five datagrams more than the queue has room for; each send still reports success.
  for (std::size_t i = 0; i < kDatagramQueueFrames + 5; ++i) {
    EXPECT_TRUE(send_via_native_tunnel(*registry, kScope, "peer-1", Packet::datagram(kSession, 1, {1})));
  }
  datagram->release();
  reliable->release();
  // The total is the frame the writer already held plus a full queue, without the five that found
  // no room.
  ASSERT_TRUE(pexolan::testing::eventually([&] { return datagram->sent_count() == 1 + kDatagramQueueFrames; }));
  ASSERT_TRUE(pexolan::testing::eventually([&] { return reliable->sent_count() == 1 + kReliableQueueFrames; }));
  // The five beyond the room were dropped: the next datagram is the next one sent.
  ASSERT_TRUE(send_via_native_tunnel(*registry, kScope, "peer-1", Packet::datagram(kSession, 99, {1})));
  ASSERT_TRUE(pexolan::testing::eventually([&] { return datagram->sent_count() == 2 + kDatagramQueueFrames; }));
  // The writer appends to `sent` from a runtime thread, so the list is read under the channel's
  // own mutex.
  std::lock_guard lock(datagram->mutex);
  // The queued datagrams had sequence 1, so 99 can come only from the datagram sent after the
  // release.
  EXPECT_EQ(decode_tunnel_frame(datagram->sent.back())->sequence, 99u);
}

TEST_F(NativeTunnelTest, DatagramAboveTheNegotiatedMessageSizeTakesTheOtherCarriers) {
  auto offer = connect(args());
  ASSERT_TRUE(offer && *offer);
  ASSERT_TRUE(signal(args(), description((*offer)->id, "answer", "a")));
  auto connection = stack->last();
  connection->max_message = 65536;
  connection->channel(kReliableLabel)->open();
  connection->channel(kDatagramLabel)->open();
  // The frame header is tag, length byte and four sequence bytes, 6 in all, plus the 32-byte
  // session: 38 bytes. The largest payload that fits is therefore 65536 - 38 = 65498 bytes.
  const std::size_t header = 6 + kSession.size();
  EXPECT_TRUE(send_via_native_tunnel(*registry, kScope, "peer-1", Packet::datagram(kSession, 1, Bytes(65536 - header))));
  // One payload byte more makes a frame of 65537 bytes, which is turned away before it reaches the
  // queue.
  EXPECT_FALSE(send_via_native_tunnel(*registry, kScope, "peer-1",
                                      Packet::datagram(kSession, 1, Bytes(65536 - header + 1))));
  EXPECT_FALSE(send_via_native_tunnel(*registry, kScope, "peer-1", Packet::datagram(kSession, 1, Bytes(kMaxPacketData))));
  // The channel stays open for what fits.
  EXPECT_TRUE(registry->lookup(kScope, "peer-1")->datagram_open->load());
}

// A failed datagram send leaves reliable traffic native. A failed reliable send ends native
// sending for both kinds, since datagrams need the reliable flag too.
TEST_F(NativeTunnelTest, FailedSendStopsOnlyItsChannel) {
  struct Case {
    const char* failing;
    bool data_native_after;
    bool datagram_native_after;
  };
  for (const Case c : {Case{kDatagramLabel, true, false}, Case{kReliableLabel, false, false}}) {
    SCOPED_TRACE(c.failing);
    // A new registry makes the second round negotiate a new peer instead of meeting the one whose
    // channel has already failed.
    registry = std::make_shared<NativeTunnelRegistry>();
    auto connection = open_pair();
    ASSERT_TRUE(connection);
    auto channel = connection->channel(c.failing);
    channel->fail_sends();
    // The probe is of the kind that travels on the failing channel, so that its writer is the one
    // to meet the error.
    const Packet probe = std::string(c.failing) == kDatagramLabel ? Packet::datagram(kSession, 1, {1})
                                                                  : Packet::stream_data(kSession, 1, {1});
    // This send still succeeds, because it just queues the frame; the failure comes later, in the
    // writer.
    ASSERT_TRUE(send_via_native_tunnel(*registry, kScope, "peer-1", probe));
    ASSERT_TRUE(pexolan::testing::eventually([&] { return channel->started_count() == 1; }));
    auto record = registry->lookup(kScope, "peer-1");
    // A started send does not mean that its failure has been handled, so the flag needs a wait of
    // its own.
    ASSERT_TRUE(pexolan::testing::eventually([&] {
      return !(std::string(c.failing) == kDatagramLabel ? record->datagram_open : record->reliable_open)->load();
    }));
    EXPECT_EQ(send_via_native_tunnel(*registry, kScope, "peer-1", Packet::stream_data(kSession, 2, {1})),
              c.data_native_after);
    EXPECT_EQ(send_via_native_tunnel(*registry, kScope, "peer-1", Packet::datagram(kSession, 2, {1})),
              c.datagram_native_after);
  }
}

// ---- Received frames ------------------------------------------------------------------------

TEST_F(NativeTunnelTest, ReceivedFramesReachTheHandlerByChannelRules) {
  // Every session here is unknown, so each packet that gets through produces a close reply naming
  // its session, and the replies show which frames were accepted.
  auto connection = open_pair();
  ASSERT_TRUE(connection);
  auto reliable = connection->channel(kReliableLabel);
  auto datagram = connection->channel(kDatagramLabel);
  // Datagram channel: only tag 3 counts; the keep-alive byte and other tags are noise.
  datagram->message({});
  datagram->message({0});
  datagram->message(frame_of(Packet::stream_data(session(1), 0, {1})));
  datagram->message(frame_of(Packet::ack(session(2), 0)));
  datagram->message({3, 0, 0});  // malformed
  // The one acceptable frame comes last and serves as a marker: once its reply is there, the
  // earlier frames were discarded and are not just late.
  datagram->message(frame_of(Packet::datagram(session(3), 0, {1})));
  ASSERT_TRUE(replies_reach(1));
  EXPECT_EQ(replied_sessions(), std::vector<std::string>{session(3)});
  // Reliable channel: every tag, in arrival order, a malformed frame dropped.
  reliable->message(frame_of(Packet::stream_data(session(4), 0, {1})));
  reliable->message({2, 0});
  // A datagram frame is accepted on the reliable channel, although a data frame on the datagram
  // channel was ignored above.
  reliable->message(frame_of(Packet::datagram(session(5), 0, {1})));
  reliable->message(frame_of(Packet::ack(session(6), 0)));
  // Counts the reply from the datagram part as well: one earlier and three from this channel.
  ASSERT_TRUE(replies_reach(4));
  EXPECT_EQ(replied_sessions(), (std::vector<std::string>{session(3), session(4), session(5), session(6)}));
}

TEST_F(NativeTunnelTest, ReliableFramesKeepTheirOrderUnderLoad) {
  auto connection = open_pair();
  ASSERT_TRUE(connection);
  auto reliable = connection->channel(kReliableLabel);
  constexpr int kFrames = 6000;  // more than the intake holds: the handler waits for room
  // message() can block while the intake is full, so the frames are fed from a thread of their
  // own, as a stack's callback would deliver them.
  std::thread feeder([&] {
    for (int i = 0; i < kFrames; ++i) reliable->message(frame_of(Packet::ack(session(i), 0)));
  });
  feeder.join();
  ASSERT_TRUE(replies_reach(kFrames));
  auto got = replied_sessions();
  // Stops at the first frame out of place. The wait above guarantees that index i exists.
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(got[i], session(i));
}

TEST_F(NativeTunnelTest, CloseEndsAWaitingReliableHandler) {
  auto connection = open_pair();
  ASSERT_TRUE(connection);
  auto reliable = connection->channel(kReliableLabel);
  {
    // The sink is held before the first frame goes in, so the intake cannot drain while the queue
    // fills.
    std::lock_guard lock(mutex);
    sink_held = true;
  }
  std::atomic<std::size_t> handed{0};
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    // Twice the queue's capacity cannot fit while the sink is held, so the feeder is sure to block
    // in message() before its loop ends.
    for (std::size_t i = 0; i < 2 * kIntakeQueuePackets; ++i) {
      reliable->message(frame_of(Packet::ack(session(1), 0)));
      handed.fetch_add(1);
    }
    done.store(true);
  });
  // The intake is stuck on its first packet, so the handler stops once the queue is full.
  ASSERT_TRUE(pexolan::testing::eventually([&] { return handed.load() >= kIntakeQueuePackets; }));
  EXPECT_FALSE(done.load());
  // Closing has to wake the blocked handler. Without that the feeder would stay in message() and
  // the join below would not return.
  close_native_tunnel_peer(registry->lookup(kScope, "peer-1"));
  EXPECT_TRUE(pexolan::testing::eventually([&] { return done.load(); }));
  feeder.join();
  {
    std::lock_guard lock(mutex);
    // The sink must be let go before the fixture is destroyed, because the runtime goes first and
    // its task would still be waiting here.
    sink_held = false;
  }
  sink_open.notify_all();
}

// ---- Flags and connection states ------------------------------------------------------------

TEST_F(NativeTunnelTest, FlagsThroughChannelAndConnectionStates) {
  auto connection = open_pair();
  ASSERT_TRUE(connection);
  auto record = registry->lookup(kScope, "peer-1");
  EXPECT_TRUE(record->reliable_open->load() && record->datagram_open->load());
  // Closing one channel clears its own flag before close() returns, so the checks need no wait,
  // and leaves the other channel usable.
  connection->channel(kDatagramLabel)->close();
  EXPECT_FALSE(record->datagram_open->load());
  EXPECT_TRUE(record->reliable_open->load());
  // A disconnect clears the reliable flag, and the later Connected state does not set it again.
  connection->events.state(rtc::ConnectionState::Disconnected);
  connection->events.state(rtc::ConnectionState::Connected);
  EXPECT_FALSE(record->reliable_open->load()) << "a flag that went false stays false";
  EXPECT_EQ(registry->lookup(kScope, "peer-1"), record) << "the peer stays registered";
  // The peer is still found, but with its flags cleared the sender reports that another carrier is
  // needed.
  EXPECT_FALSE(send_via_native_tunnel(*registry, kScope, "peer-1", Packet::ack(kSession, 1)));
  // Frames still arrive and are handled.
  connection->channel(kReliableLabel)->message(frame_of(Packet::ack(session(7), 0)));
  EXPECT_TRUE(replies_reach(1));
}

TEST_F(NativeTunnelTest, FailedOrClosedRemovesOnlyTheSamePeer) {
  for (auto state : {rtc::ConnectionState::Failed, rtc::ConnectionState::Closed}) {
    SCOPED_TRACE(std::string(rtc::connection_state_name(state)));
    auto first = open_pair();
    ASSERT_TRUE(first);
    // The far side's offer replaces the first under another id.
    ASSERT_TRUE(signal(args(), description("remote-1", "offer", "remote-offer")));
    // The offer made a second connection, which is now the last, while the test still holds the
    // first to send it a late state.
    auto second = stack->last();
    auto newer = registry->lookup(kScope, "peer-1");
    // The state comes from a peer that has been replaced. Removal goes by id as well as by scope
    // and peer, so the newer record stays.
    first->events.state(state);
    EXPECT_EQ(registry->lookup(kScope, "peer-1"), newer);
    // The same state from the registered peer's own connection does remove it.
    second->events.state(state);
    EXPECT_EQ(registry->lookup(kScope, "peer-1"), nullptr);
    EXPECT_FALSE(newer->reliable_open->load() || newer->datagram_open->load());
    EXPECT_FALSE(second->closed.load()) << "a failed connection gets no close request";
  }
}

TEST_F(NativeTunnelTest, EachLocalCandidateIsOneEvent) {
  auto offer = connect(args());
  ASSERT_TRUE(offer && *offer);
  auto connection = stack->last();
  // Of the three calls only this one yields an event: the next text is not a candidate, and an
  // absent value marks the end of gathering.
  connection->events.local_candidate("candidate:1 1 UDP 2015363327 10.0.0.1 49345 typ host");
  connection->events.local_candidate("not a candidate");
  connection->events.local_candidate(std::nullopt);  // end of gathering
  std::lock_guard lock(mutex);
  ASSERT_EQ(events.size(), 1u);
  // Ordered JSON keeps the members as listed, so comparing the dumps checks their order too.
  const nlohmann::ordered_json candidate{{"candidate", "candidate:1 1 UDP 2015363327 10.0.0.1 49345 typ host"},
                                         {"sdpMid", "0"},
                                         {"sdpMLineIndex", 0},
                                         {"usernameFragment", nullptr}};
  // The signal carries the id of the offer, which lets the far side match the candidate to the
  // right negotiation. The sdp member is absent, not null.
  const nlohmann::ordered_json signal{{"id", (*offer)->id}, {"kind", "ice"}, {"candidate", candidate}};
  const nlohmann::ordered_json expected{{"scope", kScope}, {"peer", "peer-1"}, {"signal", signal}};
  EXPECT_EQ(events[0].dump(), expected.dump());
}

// ---- Closing ----------------------------------------------------------------------------------

TEST_F(NativeTunnelTest, BulkClosesTouchOnlyTheirScopeAndPeers) {
  struct Case {
    const char* name;
    std::set<std::string> allowed;  // nullopt-like: close the scope
    bool close_scope;
    std::vector<std::string> left;  // peers of kScope still registered
  };
  // An empty allowed set closes the whole scope, just as stopping it does. Allowing p3, which has
  // no peer, does not create one.
  const Case cases[] = {
      {"stop the scope", {}, true, {}},
      {"empty allowed set", {}, false, {}},
      {"allowed p1", {"p1"}, false, {"p1"}},
      {"allowed p1 and p3", {"p1", "p3"}, false, {"p1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry = std::make_shared<NativeTunnelRegistry>();
    // These peers have made an offer and have no open channels, so the closes must reach peers
    // still negotiating.
    for (std::string peer : {"p1", "p2"}) ASSERT_TRUE(connect(args(peer)));
    // The same peer name under another scope shows that closing goes by scope and not by name
    // alone.
    ASSERT_TRUE(connect(args("p1", kOtherScope)));
    auto other = registry->lookup(kOtherScope, "p1");
    auto p2 = registry->lookup(kScope, "p2");
    if (c.close_scope) {
      close_scope_native_tunnel_peers(*registry, kScope);
    } else {
      retain_allowed_native_tunnel_peers(*registry, kScope, c.allowed);
    }
    std::vector<std::string> left;
    for (std::string peer : {"p1", "p2"}) {
      if (registry->lookup(kScope, peer)) left.push_back(peer);
    }
    EXPECT_EQ(left, c.left);
    // Compares the record itself, so a peer closed and made again would not pass.
    EXPECT_EQ(registry->lookup(kOtherScope, "p1"), other);
  }
}

TEST_F(NativeTunnelTest, CloseOutsideTheRuntimeOnlyClearsTheFlags) {
  auto connection = open_pair();
  ASSERT_TRUE(connection);
  auto record = registry->lookup(kScope, "peer-1");
  // This thread does not belong to the runtime, so there is no place to start the closing task:
  // the flags are cleared and the connection is left as it is.
  close_native_tunnel_peer(record);  // the test's own thread
  EXPECT_FALSE(record->reliable_open->load() || record->datagram_open->load());
  EXPECT_FALSE(connection->closed.load());
  // Inside the runtime a task closes the connection.
  auto second = open_pair("peer-2");
  auto record2 = registry->lookup(kScope, "peer-2");
  // The record is passed as a parameter because a coroutine copies its parameters into its frame,
  // whereas captures stay in the lambda object.
  runtime.block_on([](std::shared_ptr<NativeTunnelPeer> r) -> boost::asio::awaitable<void> {
    close_native_tunnel_peer(r);
    co_return;
  }(record2));
  // The close runs in a task of its own, which may finish after block_on has returned.
  EXPECT_TRUE(pexolan::testing::eventually([&] { return second->closed.load(); }));
}

// ---- Commands -----------------------------------------------------------------------------------

TEST_F(NativeTunnelTest, FormChecksComeFirstAndInOrder) {
  // Eight servers are the most a command accepts, so nine is the first count refused.
  const std::vector<rtc::IceServerEntry> nine(9, rtc::IceServerEntry{{"stun:x"}, "", ""});
  const std::vector<rtc::IceServerEntry> eight(8, rtc::IceServerEntry{{"stun:x"}, "", ""});
  struct Case {
    const char* name;
    NativeTunnelArgs args;
    TunnelSignal signal;
    // The commands have separate expectations because connect takes no signal: a bad id or SDP
    // cannot fail it, and a bad argument gives each command its own error text.
    const char* connect_error;  // nullptr: passes the checks
    const char* signal_error;
  };
  const auto offer = description("id-1", "offer", "v=0");
  // Limits are tried from both sides, such as peers of 100 and 101 bytes or an SDP of 131072 and
  // 131073. The case with both a wrong kind and a bad id shows the order: the id is reported, so
  // it is checked before the kind.
  const Case cases[] = {
      {"36 hyphens", {kOtherScope, "p", {}, false}, offer, nullptr, nullptr},
      {"34 hex digits", {std::string(34, 'a'), "p", {}, false}, offer, "Invalid native tunnel peer parameters",
       "Invalid native tunnel signal"},
      {"peer of 100 bytes", {kScope, std::string(100, 'p'), {}, false}, offer, nullptr, nullptr},
      {"peer of 101 bytes", {kScope, std::string(101, 'p'), {}, false}, offer,
       "Invalid native tunnel peer parameters", "Invalid native tunnel signal"},
      {"empty peer", {kScope, "", {}, false}, offer, "Invalid native tunnel peer parameters",
       "Invalid native tunnel signal"},
      {"8 servers", {kScope, "p", eight, false}, offer, nullptr, nullptr},
      {"9 servers", {kScope, "p", nine, false}, offer, "Invalid native tunnel peer parameters",
       "Invalid native tunnel signal"},
      {"id of 64", {kScope, "p", {}, false}, description(std::string(64, 'i'), "offer", "v=0"), nullptr, nullptr},
      {"id of 65", {kScope, "p", {}, false}, description(std::string(65, 'i'), "offer", "v=0"), nullptr,
       "Invalid native tunnel signal"},
      {"id with a dot", {kScope, "p", {}, false}, description("a.b", "offer", "v=0"), nullptr,
       "Invalid native tunnel signal"},
      {"kind Offer", {kScope, "p", {}, false}, description("id-1", "Offer", "v=0"), nullptr,
       "Unknown native tunnel signal kind"},
      {"kind Offer, bad id", {kScope, "p", {}, false}, description("a.b", "Offer", "v=0"), nullptr,
       "Invalid native tunnel signal"},
      {"offer SDP of 131072", {kScope, "p", {}, false}, description("id-1", "offer", std::string(131072, 'v')),
       nullptr, nullptr},
      {"offer SDP of 131073", {kScope, "p", {}, false}, description("id-1", "offer", std::string(131073, 'v')),
       nullptr, "Invalid tunnel offer SDP"},
      {"empty offer SDP", {kScope, "p", {}, false}, description("id-1", "offer", ""), nullptr,
       "Invalid tunnel offer SDP"},
      {"no offer SDP", {kScope, "p", {}, false}, description("id-1", "offer", std::nullopt), nullptr,
       "Invalid tunnel offer SDP"},
      {"no answer SDP", {kScope, "p", {}, false}, description("id-1", "answer", std::nullopt), nullptr,
       "Invalid tunnel answer SDP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry = std::make_shared<NativeTunnelRegistry>();
    auto connected = connect(c.args);
    if (c.connect_error) {
      ASSERT_FALSE(connected);
      EXPECT_EQ(connected.error().text(), c.connect_error);
    } else {
      EXPECT_TRUE(connected) << connected.error().text();
    }
    // The signal starts from an empty registry again, so it does not meet the peer that connect
    // has just made.
    registry = std::make_shared<NativeTunnelRegistry>();
    // An unchanged count after a refusal proves that the checks ran before any connection was
    // made.
    const std::size_t made = stack->count();
    auto signalled = signal(c.args, c.signal);
    if (c.signal_error) {
      ASSERT_FALSE(signalled);
      EXPECT_EQ(signalled.error().text(), c.signal_error);
      EXPECT_EQ(stack->count(), made) << "no peer made";
      EXPECT_EQ(registry->size(), 0u);
    } else {
      EXPECT_TRUE(signalled) << signalled.error().text();
    }
  }
}

TEST_F(NativeTunnelTest, CandidatesWaitForTheAnswerThenGoInOrderAndTheSixtyFifthIsLost) {
  auto offer = connect(args());
  ASSERT_TRUE(offer && *offer);
  const std::string id = (*offer)->id;
  auto connection = stack->last();
  // Sends 70 candidates where 64 may wait: numbers 0 to 63 are kept, and 64 to 69 are lost
  // although their signals still succeed with no reply.
  for (int i = 0; i < 70; ++i) {
    auto r = signal(args(), ice(id, "candidate:" + std::to_string(i)));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  // Unusable and foreign candidates change nothing.
  EXPECT_TRUE(signal(args(), TunnelSignal{id, "ice", std::nullopt, std::nullopt}));
  EXPECT_TRUE(signal(args(), ice(id, std::string(4097, 'c'))));
  EXPECT_TRUE(signal(args(), ice("another-id", "candidate:x")));
  // A candidate can be added to a connection only once the remote description is set, so nothing
  // may have gone in yet.
  EXPECT_TRUE(connection->applied_candidates().empty());
  ASSERT_TRUE(signal(args(), description(id, "answer", "answer-sdp")));
  // Read without waiting, since the answer command hands over the waiting candidates before it
  // returns.
  auto applied = connection->applied_candidates();
  ASSERT_EQ(applied.size(), kMaxPendingCandidates);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(applied[i], "candidate:" + std::to_string(i));
  // After the answer a candidate goes straight in.
  ASSERT_TRUE(signal(args(), ice(id, "candidate:late")));
  EXPECT_EQ(connection->applied_candidates().back(), "candidate:late");
}

TEST_F(NativeTunnelTest, AnswersApplyOnceToTheRightIdAndARefusedOneCanBeRetried) {
  auto offer = connect(args());
  ASSERT_TRUE(offer && *offer);
  const std::string id = (*offer)->id;
  auto connection = stack->last();
  // The altered id is well formed, at 4 + 32 = 36 characters, so it passes the form check and is
  // ignored as foreign instead of being refused.
  auto wrong = signal(args(), description("not-" + id, "answer", "answer-sdp"));
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);
  auto refused = signal(args(), description(id, "answer", "bad"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "The session description is not valid SDP");
  EXPECT_EQ(registry->lookup(kScope, "peer-1")->id, id) << "still registered";
  // The refused attempt must not count as the applied answer, or this valid one would be ignored.
  ASSERT_TRUE(signal(args(), description(id, "answer", "first")));
  // Once an answer is in, a further one succeeds without effect.
  auto again = signal(args(), description(id, "answer", "second"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  std::lock_guard lock(connection->mutex);
  EXPECT_EQ(connection->remote_answers, std::vector<std::string>{"first"});
}

TEST_F(NativeTunnelTest, ConnectTwiceGivesTheSameOfferThenNullOnceOpen) {
  auto first = connect(args());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->kind, "offer");
  EXPECT_EQ((*first)->id.size(), 32u);
  // Asking again before the channels are open returns the pending offer with the same id and SDP,
  // so an application can send it once more.
  auto second = connect(args());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, **first);
  EXPECT_EQ(stack->count(), 1u) << "no second peer";
  ASSERT_TRUE(signal(args(), description((*first)->id, "answer", "a")));
  stack->last()->channel(kReliableLabel)->open();
  stack->last()->channel(kDatagramLabel)->open();
  // With both channels open there is nothing left to negotiate, which connect reports as success
  // without a signal.
  auto third = connect(args());
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);
}

TEST_F(NativeTunnelTest, OffersReplacePeersAndConnectReplacesAnAnsweringPeer) {
  // An answering peer, not connected.
  auto answer = signal(args(), description("remote-1", "offer", "remote-offer"));
  ASSERT_TRUE(answer && *answer);
  // The answer goes back under the far side's id, since that is the id by which the offering side
  // recognises it.
  EXPECT_EQ(**answer, description("remote-1", "answer", "answer-sdp"));
  auto answering = stack->last();
  // An answering peer has the remote description from the start, so candidates for it have no
  // answer to wait for.
  EXPECT_TRUE(registry->lookup(kScope, "peer-1")->remote_description_applied.load());
  // connect makes an offering peer in its place and closes the answering one.
  auto offer = connect(args());
  ASSERT_TRUE(offer && *offer);
  EXPECT_NE((*offer)->id, "remote-1");
  EXPECT_TRUE(pexolan::testing::eventually([&] { return answering->closed.load(); }));
  // A further offer replaces a connected peer once its answer is made.
  ASSERT_TRUE(signal(args(), description((*offer)->id, "answer", "a")));
  auto connected = stack->last();
  connected->channel(kReliableLabel)->open();
  connected->channel(kDatagramLabel)->open();
  ASSERT_TRUE(signal(args(), description("remote-2", "offer", "remote-offer-2")));
  EXPECT_EQ(registry->lookup(kScope, "peer-1")->id, "remote-2");
  EXPECT_TRUE(pexolan::testing::eventually([&] { return connected->closed.load(); }));
  // A refused offer leaves the registry as it was.
  auto refused = signal(args(), description("remote-3", "offer", "bad"));
  ASSERT_FALSE(refused);
  // The refused offer must neither remove the working peer nor leave a record of its own.
  EXPECT_EQ(registry->lookup(kScope, "peer-1")->id, "remote-2");
}

TEST_F(NativeTunnelTest, SixtyFourPairsAtMost) {
  // Fills the registry with peers that have only made their offers; these count towards the limit
  // as well.
  for (std::size_t i = 0; i < kMaxNativeTunnelPeers; ++i) ASSERT_TRUE(connect(args("p" + std::to_string(i))));
  EXPECT_EQ(registry->size(), kMaxNativeTunnelPeers);
  struct Case {
    const char* name;
    bool offer;  // a far side's offer, else connect
  };
  for (const Case c : {Case{"connect", false}, Case{"offer", true}}) {
    SCOPED_TRACE(c.name);
    auto refused = c.offer ? signal(args("p-new"), description("remote-x", "offer", "remote-offer"))
                           : connect(args("p-new"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Native tunnel peer limit reached");
    // The limit is met after the connection has been made, so the last connection belongs to the
    // refused peer and has to be closed again.
    auto negotiated = stack->last();
    EXPECT_TRUE(pexolan::testing::eventually([&] { return negotiated->closed.load(); })) << "the new peer is closed";
    EXPECT_EQ(registry->size(), kMaxNativeTunnelPeers);
  }
  auto old = registry->lookup(kScope, "p0");
  // Connections are listed in the order they were made, so the first is that of p0.
  auto old_connection = stack->connections.front();
  // Replacing p0 does not raise the number of pairs, so the offer is accepted even with a full
  // registry.
  ASSERT_TRUE(signal(args("p0"), description("remote-y", "offer", "remote-offer")));
  EXPECT_EQ(registry->lookup(kScope, "p0")->id, "remote-y");
  EXPECT_TRUE(pexolan::testing::eventually([&] { return old_connection->closed.load(); }));
}

TEST_F(NativeTunnelTest, StackFailuresLeaveNothingRegistered) {
  // The reliable channel is made first, so refusing the datagram channel fails a peer that is
  // already half set up.
  stack->refuse_channel = kDatagramLabel;
  auto refused = connect(args());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), std::string("refused channel ") + kDatagramLabel);
  EXPECT_EQ(registry->size(), 0u);
  // The setting stays in force, so the answering side meets the same failure and must leave no
  // record either.
  auto refused_offer = signal(args(), description("remote-1", "offer", "remote-offer"));
  ASSERT_FALSE(refused_offer);
  EXPECT_EQ(registry->size(), 0u);
}

TEST_F(NativeTunnelTest, ServersAndRelayPolicyReachTheStackUnchanged) {
  // The first entry has three URLs and must arrive as one entry, not three. The second has a space
  // and an '@' in its credentials, which would show any escaping on the way.
  std::vector<rtc::IceServerEntry> servers{{{"stun:a:1", "stun:b:2", "stun:c:3"}, "", ""},
                                           {{"turn:t:3478?transport=udp"}, "u s", "p@ss"}};
  NativeTunnelArgs a = args();
  a.ice_servers = servers;
  a.relay_only = true;
  ASSERT_TRUE(connect(a));
  std::lock_guard lock(stack->mutex);
  ASSERT_EQ(stack->made_servers.size(), 1u);
  ASSERT_EQ(stack->made_servers[0].size(), 2u);
  EXPECT_EQ(stack->made_servers[0][0].urls, servers[0].urls);
  EXPECT_EQ(stack->made_servers[0][1].credential, "p@ss");
  EXPECT_TRUE(stack->relay_flags[0]);
  auto channels = stack->connections[0]->channels;
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0]->init.label, kReliableLabel);
  // The ids 1 and 2 are agreed in advance: with negotiated channels each side creates its own end
  // under the same id, so changing one breaks the match with the far side.
  EXPECT_EQ(channels[0]->init.negotiated_id, std::optional<int>(1));
  EXPECT_TRUE(channels[0]->init.ordered);
  // Ordered delivery without a limit on retransmissions is what makes this channel reliable.
  EXPECT_FALSE(channels[0]->init.max_retransmits);
  EXPECT_EQ(channels[1]->init.label, kDatagramLabel);
  EXPECT_EQ(channels[1]->init.negotiated_id, std::optional<int>(2));
  EXPECT_FALSE(channels[1]->init.ordered);
  // Zero retransmissions means that a lost datagram is not sent again and does not hold up later
  // ones.
  EXPECT_EQ(channels[1]->init.max_retransmits, std::optional<int>(0));
}

}  // namespace
}  // namespace pexolan::tunnels
