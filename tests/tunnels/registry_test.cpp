/*
 * Checks the bookkeeping behind port tunnels through plain calls, with no sockets of its own. Most
 * cases build a fresh TunnelState, configure a scope with exports and allowed peers, register
 * sessions under it, and then deliver messages or read the status. That order matters:
 * registration needs a configured scope, and delivery needs a registered session. Other cases
 * drive the memory of ended sessions, the forward id maker and the datagram filter directly.
 * Refusals are compared by their exact text, so rewording a message breaks these tests.
 */
#include "tunnels/port_tunnel.h"

#include <gtest/gtest.h>

using namespace pexolan;
using namespace pexolan::tunnels;

namespace {

const std::string kRegistryScope(32, 'c');
const std::string kRegistryGen(32, '1');

// Pads the number with zeros on the left to 32 characters, so id(200) is 29 zeros and "200".
// Different non-negative numbers give different ids, all of them decimal digits and so valid as
// hex.
std::string id(int n) {
  std::string text = std::to_string(n);
  return std::string(32 - text.size(), '0') + text;
}

// The default generation is the one the registrations below pass, so an export made this way
// matches them unless a test changes it on purpose.
Export tcp_export(const std::string& export_id, const std::string& generation = kRegistryGen) {
  return Export{export_id, "web", 8080, "tcp", generation};
}

// Success becomes the empty string, which lets a single comparison cover both outcomes; a table
// row with an empty error therefore expects success.
std::string error_of(const Result<void>& r) { return r ? std::string() : r.error().text(); }

TEST(Configure, RulesAndLimits) {
  struct Case {
    std::string scope;
    std::vector<Export> exports;
    std::vector<std::string> peers;
    std::string error;
  };
  std::vector<Export> exports32;
  // The ids 0 to 31 are all different, and so is 99 below, so the 33rd entry exceeds the limit
  // even if equal ids were merged first.
  for (int i = 0; i < 32; ++i) exports32.push_back(tcp_export(id(i)));
  std::vector<Export> exports33 = exports32;
  exports33.push_back(tcp_export(id(99)));
  // Every entry is the same peer, so the refusal of 129 shows that the limit counts the entries of
  // the list and not the different peers in it.
  std::vector<std::string> peers128(128, "p");
  std::vector<std::string> peers129(129, "p");
  const std::string invalid = "Invalid tunnel configuration";
  // Limits are tested at the last accepted value and the first refused one: 32 and 33 exports, 128
  // and 129 peers, peer names of 100 and 101 characters, export names of 240 and 241. A scope may
  // have 32 or 36 characters but not 34, and the right length does not help one with an "x" in it.
  // Port 0 is refused, and the protocol is case-sensitive.
  std::vector<Case> cases = {
      {kRegistryScope, exports32, peers128, ""},
      {std::string(36, '-'), {}, {}, ""},
      {std::string(34, 'c'), {}, {}, invalid},
      {std::string(31, 'c') + "x", {}, {}, invalid},
      {kRegistryScope, exports33, {}, invalid},
      {kRegistryScope, {}, peers129, invalid},
      {kRegistryScope, {}, {std::string(100, 'p')}, ""},
      {kRegistryScope, {}, {std::string(101, 'p')}, invalid},
      {kRegistryScope, {}, {""}, invalid},
      {kRegistryScope, {Export{id(1), "n", 0, "tcp", kRegistryGen}}, {}, invalid},
      {kRegistryScope, {Export{id(1), "n", 1, "TCP", kRegistryGen}}, {}, invalid},
      {kRegistryScope, {Export{id(1), "", 1, "tcp", kRegistryGen}}, {}, invalid},
      {kRegistryScope, {Export{id(1), std::string(241, 'n'), 1, "tcp", kRegistryGen}}, {}, invalid},
      {kRegistryScope, {Export{id(1), std::string(240, 'n'), 1, "udp", kRegistryGen}}, {}, ""},
      {kRegistryScope, {Export{"x", "n", 1, "tcp", kRegistryGen}}, {}, invalid},
  };
  for (const Case& c : cases) {
    // A new state for each row keeps the scopes accepted by earlier rows from counting towards the
    // scope limit.
    TunnelState state;
    EXPECT_EQ(error_of(configure_port_tunnels(state, c.scope, c.exports, c.peers)), c.error)
        << c.scope << " " << c.exports.size() << " " << c.peers.size();
  }
}

TEST(Configure, TwentyFifthScopeIsRefusedWhileKnownScopesReconfigure) {
  TunnelState state;
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(configure_port_tunnels(state, id(i), {}, {}));
  // The loop took the places with id(0) to id(23), so id(24) is the 25th scope.
  EXPECT_EQ(error_of(configure_port_tunnels(state, id(24), {}, {})), "Tunnel scope limit reached");
  // Reconfiguring id(3) adds no scope, so it passes although the table is full.
  EXPECT_TRUE(configure_port_tunnels(state, id(3), {tcp_export(id(1))}, {"p"}));
  // Stopping a scope gives its place back, and the id refused above now fits.
  stop_port_tunnels(state, id(5));
  EXPECT_TRUE(configure_port_tunnels(state, id(24), {}, {}));
}

TEST(Configure, LaterExportOfTheSameIdWinsAndGenerationChangeEndsItsSessions) {
  TunnelState state;
  Export first = tcp_export(id(1));
  Export second = first;
  second.port = 9090;
  // Two exports with one id in the same list are accepted and leave one that can be registered
  // against.
  ASSERT_TRUE(configure_port_tunnels(state, kRegistryScope, {first, second}, {"p"}));
  auto ends = register_tunnel_connection(state, kRegistryScope, "p", id(50), id(1), kRegistryGen, false, QueueLimits::stream_session());
  ASSERT_TRUE(ends);
  // Port or name changes keep the session; a new generation ends it.
  second.name = "renamed";
  ASSERT_TRUE(configure_port_tunnels(state, kRegistryScope, {second}, {"p"}));
  EXPECT_FALSE(ends->stop.raised());
  second.generation = std::string(32, '2');
  ASSERT_TRUE(configure_port_tunnels(state, kRegistryScope, {second}, {"p"}));
  EXPECT_TRUE(ends->stop.raised());
  // Ending a session does both: the stop signal is raised and the queue is closed.
  EXPECT_TRUE(ends->queue.closed());
  // Scope, peer and export id are still valid here and the session id is new; only the old
  // generation makes this registration fail.
  EXPECT_EQ(register_tunnel_connection(state, kRegistryScope, "p", id(51), id(1), kRegistryGen, false, {}).error().text(),
            "Tunnel is disabled");
}

TEST(Register, ChecksInOrderAndTheLimitComesFirst) {
  TunnelState state;
  ASSERT_TRUE(configure_port_tunnels(state, kRegistryScope, {tcp_export(id(1))}, {"p"}));
  // Fixes the export and generation, so each call below varies just the scope, peer, session and
  // direction, and returns the refusal text or an empty string.
  auto reg = [&](const std::string& scope, const std::string& peer, const std::string& session, bool local) {
    auto r = register_tunnel_connection(state, scope, peer, session, id(1), kRegistryGen, local, {});
    return r ? std::string() : r.error().text();
  };
  EXPECT_EQ(reg(id(7), "p", id(100), false), "Tunnel is closed");
  EXPECT_EQ(reg(kRegistryScope, "q", id(100), false), "Peer unavailable or duplicate connection");
  // A local registration needs an open forward. None was opened, and the export with the same id
  // does not stand in for one.
  EXPECT_EQ(reg(kRegistryScope, "p", id(100), true), "Forward is closed");
  std::vector<SessionEnds> held;
  for (int i = 0; i < 32; ++i) {
    auto r = register_tunnel_connection(state, kRegistryScope, "p", id(200 + i), id(1), kRegistryGen, false, {});
    ASSERT_TRUE(r) << i;
    held.push_back(std::move(*r));
  }
  // This session id is also a duplicate, and the next call also names an unknown scope; both still
  // answer with the limit, which shows that a full table is reported before the other checks.
  EXPECT_EQ(reg(kRegistryScope, "p", id(200), false), "Tunnel connection limit reached");
  EXPECT_EQ(reg(id(7), "p", id(100), false), "Tunnel connection limit reached");
  // With one place free the limit no longer hides the later checks: id(201) is now reported as a
  // duplicate, while the closed id(200) can be registered again.
  close_tunnel_session(state, kRegistryScope, "p", id(200));
  EXPECT_EQ(reg(kRegistryScope, "p", id(201), false), "Peer unavailable or duplicate connection");
  EXPECT_EQ(reg(kRegistryScope, "p", id(200), false), "");
}

// With every place taken, only a registration that would otherwise succeed takes one
// from another peer: any other refusal still answers with the limit and ends nothing.
TEST(Register, AFullTableEndsNoSessionForARegistrationRefusedOtherwise) {
  TunnelState state;
  // Both peers are allowed, but "p" takes all 32 places below, so "q" is the peer with a claim to
  // one.
  ASSERT_TRUE(configure_port_tunnels(state, kRegistryScope, {tcp_export(id(1))}, {"p", "q"}));
  std::vector<SessionEnds> held;
  for (int i = 0; i < 32; ++i) {
    auto r = register_tunnel_connection(state, kRegistryScope, "p", id(200 + i), id(1), kRegistryGen, false, {});
    ASSERT_TRUE(r) << i;
    held.push_back(std::move(*r));
  }
  struct Case {
    const char* name;
    std::string scope, peer, session, tunnel, generation;
    bool local;
  };
  // Each row spoils one condition of a registration that would otherwise be valid, so the refusal
  // can be traced to that condition alone. The duplicate row has to use "p", because that is the
  // peer holding id(200).
  const Case cases[] = {
      {"unknown scope", id(7), "q", id(100), id(1), kRegistryGen, false},
      {"peer not allowed", kRegistryScope, "r", id(100), id(1), kRegistryGen, false},
      {"duplicate session", kRegistryScope, "p", id(200), id(1), kRegistryGen, false},
      {"forward closed", kRegistryScope, "q", id(100), id(1), kRegistryGen, true},
      {"export of another generation", kRegistryScope, "q", id(100), id(1), id(2), false},
  };
  for (const Case& c : cases) {
    auto r = register_tunnel_connection(state, c.scope, c.peer, c.session, c.tunnel, c.generation, c.local, {});
    EXPECT_EQ(r ? std::string() : r.error().text(), "Tunnel connection limit reached") << c.name;
  }
  for (const SessionEnds& ends : held) EXPECT_FALSE(ends.stop.raised());
  // The same call as in the rows, with nothing wrong in it: "q" holds no session yet and gets in
  // at the cost of one of "p".
  EXPECT_TRUE(register_tunnel_connection(state, kRegistryScope, "q", id(100), id(1), kRegistryGen, false, {}));
  std::size_t stopped = 0;
  // Each raised signal adds one, so the sum is the number of sessions that were ended; which one
  // is left open.
  for (const SessionEnds& ends : held) stopped += ends.stop.raised();
  EXPECT_EQ(stopped, 1u);
}

TEST(Deliver, FullQueueDropsPeerDatagramsAndRefusesTheRest) {
  TunnelState state;
  ASSERT_TRUE(configure_port_tunnels(state, kRegistryScope, {tcp_export(id(1))}, {"p"}));
  auto ends = register_tunnel_connection(state, kRegistryScope, "p", id(9), id(1), kRegistryGen, false, QueueLimits::datagram_session());
  ASSERT_TRUE(ends);
  // These 128 acknowledgements fill the datagram session's queue; nothing in the test takes them
  // out.
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(deliver_session_message(state, kRegistryScope, "p", id(9), SessionMessage::ack(i)));
  // The last argument marks the data as a datagram. Its loss is tolerable, so it is dropped and
  // still reported as success, while the stream data after it must be refused or the stream would
  // have a hole.
  EXPECT_TRUE(deliver_session_message(state, kRegistryScope, "p", id(9), SessionMessage::data({1}, 0, true)));
  EXPECT_EQ(error_of(deliver_session_message(state, kRegistryScope, "p", id(9), SessionMessage::data({1}, 0, false))),
            "Tunnel queue is full");
  // The unknown peer, session and scope each get their own answer, not the full queue's, because
  // none of them leads to the queue of id(9).
  EXPECT_EQ(error_of(deliver_session_message(state, kRegistryScope, "q", id(9), SessionMessage::end())), "Peer unavailable");
  EXPECT_EQ(error_of(deliver_session_message(state, kRegistryScope, "p", id(8), SessionMessage::end())), "Connection is closed");
  EXPECT_EQ(error_of(deliver_session_message(state, id(3), "p", id(9), SessionMessage::end())), "Tunnel is closed");
  // Releasing the queue does not unregister the session, so a delivery still finds it and is
  // refused by the queue, not with "Connection is closed".
  ends->queue.release();
  EXPECT_EQ(error_of(deliver_session_message(state, kRegistryScope, "p", id(9), SessionMessage::end())), "Tunnel queue is full");
}

// A peer may have 512 stream packets (4 MiB and one packet) and the acknowledgements
// of our own 512 outstanding; a stream session's queue holds all of that at once.
TEST(Deliver, StreamQueueHoldsThePeersWholeWindow) {
  TunnelState state;
  ASSERT_TRUE(configure_port_tunnels(state, kRegistryScope, {tcp_export(id(1))}, {"p"}));
  auto ends = register_tunnel_connection(state, kRegistryScope, "p", id(9), id(1), kRegistryGen, false, QueueLimits::stream_session());
  ASSERT_TRUE(ends);
  // The end goes in first, so the whole window must fit beside it: 1 end, 512 data packets and 512
  // acknowledgements make 1025 messages.
  ASSERT_TRUE(deliver_session_message(state, kRegistryScope, "p", id(9), SessionMessage::end()));
  // 256 packets of 16383 bytes are 4194048 bytes, 256 short of 4 MiB. The 256 one-byte packets
  // after them bring the total to exactly 4194304 bytes in 512 packets, so bytes and packet count
  // reach the window together.
  for (std::uint32_t i = 0; i < 256; ++i) {
    ASSERT_TRUE(deliver_session_message(state, kRegistryScope, "p", id(9), SessionMessage::data(Bytes(16383, 1), i, false))) << i;
  }
  for (std::uint32_t i = 256; i < 512; ++i) {
    ASSERT_TRUE(deliver_session_message(state, kRegistryScope, "p", id(9), SessionMessage::data(Bytes(1, 1), i, false))) << i;
  }
  for (std::uint32_t i = 0; i < 512; ++i) {
    ASSERT_TRUE(deliver_session_message(state, kRegistryScope, "p", id(9), SessionMessage::ack(i))) << i;
  }
  EXPECT_EQ(error_of(deliver_session_message(state, kRegistryScope, "p", id(9), SessionMessage::data({1}, 512, false))),
            "Tunnel queue is full");
  EXPECT_EQ(error_of(deliver_session_message(state, kRegistryScope, "p", id(9), SessionMessage::ack(512))),
            "Tunnel queue is full");
}

TEST(Status, CountsLiveSessionsAndSaturatesTraffic) {
  TunnelState state;
  // A scope nobody configured gives an empty status, not an error.
  EXPECT_EQ(write_tunnel_status(*get_port_tunnel_status(state, "unknown")).dump(), R"({"counters":{},"forwards":[]})");
  ASSERT_TRUE(configure_port_tunnels(state, kRegistryScope, {tcp_export(id(1))}, {"p"}));
  auto ends = register_tunnel_connection(state, kRegistryScope, "p", id(9), id(1), kRegistryGen, false, {});
  ASSERT_TRUE(ends);
  EXPECT_EQ(write_tunnel_status(*get_port_tunnel_status(state, kRegistryScope)).dump(),
            "{\"counters\":{\"" + id(1) + "\":{\"sent\":0,\"received\":0,\"sessions\":1,\"peers\":{}}},\"forwards\":[]}");
  record_tunnel_traffic(state, kRegistryScope, id(1), "p", UINT64_MAX - 1, 3);
  // The sent count stands at UINT64_MAX - 1, so adding 5 would wrap round to 3; it must stop at
  // UINT64_MAX, for the export and for the peer alike.
  record_tunnel_traffic(state, kRegistryScope, id(1), "p", 5, 0);
  auto status = get_port_tunnel_status(state, kRegistryScope);
  EXPECT_EQ(status->counters[id(1)].sent, UINT64_MAX);
  EXPECT_EQ(status->counters[id(1)].peers["p"].sent, UINT64_MAX);
  EXPECT_EQ(status->counters[id(1)].peers["p"].received, 3u);
  // Empty lists keep the scope and its counters and end its sessions.
  ASSERT_TRUE(configure_port_tunnels(state, kRegistryScope, {}, {}));
  EXPECT_TRUE(ends->stop.raised());
  EXPECT_EQ(get_port_tunnel_status(state, kRegistryScope)->counters[id(1)].sessions, 0u);
  EXPECT_EQ(get_port_tunnel_status(state, kRegistryScope)->counters[id(1)].received, 3u);
}

// The ended sessions a side remembers: bounded, oldest forgotten first, keyed by
// scope, peer and session together.
TEST(ClosedSessionsMemory, RemembersEachSessionOnceWithinItsRoomAndForgetsTheOldestFirst) {
  ClosedSessions closed(4);
  // Time stands still in this test, so a false answer means the session is remembered and a true
  // one that it is new or was forgotten.
  const ClosedSessions::TimePoint at{};
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(closed.remember(kRegistryScope, "p", id(i), at)) << i;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(closed.remember(kRegistryScope, "p", id(i), at)) << i;
  // The fifth entry in a room of four pushes out id(0) of "p". Remembering that one again pushes
  // out id(1), which is why id(3) is still known afterwards.
  EXPECT_TRUE(closed.remember(kRegistryScope, "q", id(0), at));  // another peer's session of that id
  EXPECT_EQ(closed.size(), 4u);
  EXPECT_TRUE(closed.remember(kRegistryScope, "p", id(0), at));   // the oldest went to make room
  EXPECT_FALSE(closed.remember(kRegistryScope, "p", id(3), at));
  closed.forget(kRegistryScope, "p", id(3));
  closed.forget(kRegistryScope, "p", id(77));  // not remembered: nothing happens
  EXPECT_TRUE(closed.remember(kRegistryScope, "p", id(3), at));
  EXPECT_EQ(closed.size(), 4u);
  // Many more ids than room never grow it.
  for (int i = 100; i < 5000; ++i) (void)closed.remember(kRegistryScope, "p", id(i), at);
  EXPECT_EQ(closed.size(), 4u);
}

// A "close" that was lost is made good: a packet of the ended session a second or more
// after the last "close" answers again, and only one packet per second does.
TEST(ClosedSessionsMemory, AnEndedSessionAnswersAgainOnceASecondAtMost) {
  ClosedSessions closed(2);
  using std::chrono::milliseconds;
  const ClosedSessions::TimePoint at{};
  struct Step {
    int session;
    milliseconds when;
    bool answers;
  } steps[] = {
      {1, milliseconds(0), true},    {1, milliseconds(999), false}, {1, milliseconds(1000), true},
      {1, milliseconds(1500), false}, {2, milliseconds(1600), true}, {1, milliseconds(2000), true},
      {1, milliseconds(2400), false},
      // Answering again made session 1 the most recent: a third session pushes out 2.
      {3, milliseconds(2500), true},  {1, milliseconds(2500), false}, {2, milliseconds(2500), true},
  };
  // Refused packets do not restart the second: the one at 999 ms leaves the answer at 1000 ms due,
  // counted from 0. At the last step session 2 answers only because it was forgotten; if
  // remembered, its close at 1600 ms would be just 900 ms old.
  for (const Step& step : steps) {
    EXPECT_EQ(closed.remember(kRegistryScope, "p", id(step.session), at + step.when), step.answers)
        << "session " << step.session << " at " << step.when.count() << " ms";
  }
  EXPECT_EQ(closed.size(), 2u);
}

// Registering a session anew under an id that ended before lets it answer "close" again.
TEST(ClosedSessionsMemory, RegistrationForgetsAnEarlierCloseOfTheSameSession) {
  TunnelState state;
  state.clock = std::make_shared<win::ManualClock>();  // no second passes between the sends
  ASSERT_TRUE(configure_port_tunnels(state, kRegistryScope, {tcp_export(id(1))}, {"p"}));
  std::size_t closes = 0;
  // Counts the closes and reports them as carried, so nothing leaves the test.
  PacketSink sink = [&](PortTunnelEvent event) -> Result<Carrier> {
    closes += event.packet.kind == PacketKind::Close;
    return Carrier::Native;
  };
  EXPECT_TRUE(send_session_close(state, sink, kRegistryScope, "p", id(9)));
  // A repeat that is held back still reports success, so the count is the only way to tell that
  // nothing was sent.
  EXPECT_TRUE(send_session_close(state, sink, kRegistryScope, "p", id(9)));
  EXPECT_EQ(closes, 1u);
  ASSERT_TRUE(register_tunnel_connection(state, kRegistryScope, "p", id(9), id(1), kRegistryGen, false, {}));
  EXPECT_TRUE(send_session_close(state, sink, kRegistryScope, "p", id(9)));
  EXPECT_EQ(closes, 2u);
}

TEST(ForwardId, IsThirtyTwoLowercaseHexDigits) {
  auto made = new_forward_id();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size(), 32u);
  EXPECT_TRUE(is_tunnel_id(*made));
  EXPECT_EQ(made->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*made, *new_forward_id());
}

TEST(DatagramWindowFilter, AcceptsNewDropsRepeatsAndTheTooOld) {
  DatagramWindow window;
  std::vector<bool> accepted;
  // After 70 the 5 is both a repeat and 65 behind, and is dropped. 7 and 69 arrive late too, but
  // are unseen and at most 63 behind, so they pass.
  for (std::uint32_t s : {5u, 3u, 3u, 70u, 5u, 7u, 69u, 70u}) accepted.push_back(window.accept(s));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, false, true, false, true, true, false}));
}

}  // namespace
