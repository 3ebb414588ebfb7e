// Two webrtcbin peers of our own in one process, data channels only: the answering
// side, channel open and close handlers, the wait for room in the send buffer, the
// negotiated message size, the keep-alive that feeds an idle pair's watchdogs, and
// a peer let go without close.
#include "fixtures.h"

#include "common/runtime.h"
#include "platform/rtc/peer.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <condition_variable>
#include <dirent.h>
#include <mutex>

namespace pexolan::rtc {
namespace {

using namespace std::chrono_literals;

// What one side's handlers saw, in the order they ran.
struct Log {
  // Guards the three lists. Handlers run on the runtime's or the stack's threads while the test
  // thread reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;  // "<label> open", "<label> msg <size>", "<label> close"
  std::vector<std::string> candidates;
  std::vector<ConnectionState> states;

  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
    changed.notify_all();
  }
  // The condition is evaluated with the mutex held, so it may call count and saw but not add,
  // which locks the same mutex.
  template <class F>
  bool wait(F done, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return done(); });
  }
  // Compares whole lines, so "r msg 10" does not count "r msg 1000". Like saw, it takes no lock
  // and relies on the caller to hold the mutex.
  std::size_t count(const std::string& line) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l == line ? 1 : 0;
    return n;
  }
  bool saw(ConnectionState s) {
    for (auto x : states) if (x == s) return true;
    return false;
  }
};


// A plain bundle of shared handles, returned by value from make_side. Destroying it lets go of the
// peer without closing it, which one test does on purpose.
struct Side {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<DataChannel> reliable;
  std::shared_ptr<DataChannel> datagram;
  // Shared with the peer's handlers, which may run after the side is gone.
  std::shared_ptr<Log> log = std::make_shared<Log>();
};

class PeerPairTest : public ::testing::Test {
 protected:
  static PeerConfig config(LivenessTimeouts timeouts = {3000ms, 8000ms, 1000ms}, std::string keepalive = {}) {
    PeerConfig c;
    // Only loopback addresses are accepted, so both peers of a pair stay on this machine.
    c.accept_address = [](const boost::asio::ip::address& a) { return a.is_loopback(); };
    c.timeouts = timeouts;
    // An empty name means that no keep-alive is sent.
    c.keepalive_channel = std::move(keepalive);
    return c;
  }

  Side make_side(PeerConfig c) {
    Side side;
    // The handlers copy this pointer instead of referring to the side, which is a local that goes
    // away or moves when this function returns.
    std::shared_ptr<Log> log = side.log;
    PeerEvents events;
    events.local_candidate = [log](std::optional<std::string> line) {
      // The end of gathering is not recorded, because connect relays until the channels are open
      // and never waits for it.
      if (!line) return;
      std::lock_guard lock(log->mutex);
      log->candidates.push_back(*line);
      log->changed.notify_all();
    };
    events.connection_state = [log](ConnectionState s) {
      std::lock_guard lock(log->mutex);
      log->states.push_back(s);
      log->changed.notify_all();
    };
    auto made = Peer::create(runtime, runtime.executor(), std::move(c), std::move(events));
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    // The side comes back without a peer or channels, so tests assert the peers before they
    // connect them.
    if (!made) return side;
    side.peer = *made;
    auto handlers = [log](std::string label) {
      return ChannelHandlers{
          [log, label](std::vector<std::uint8_t> bytes, bool) { log->add(label + " msg " + std::to_string(bytes.size())); },
          [log, label] { log->add(label + " open"); }, [log, label] { log->add(label + " close"); }};
    };
    // Both sides create the same two channels, with the numbers 1 and 2, before any offer is made,
    // so neither has to handle a channel announced by the other. The first is ordered with no
    // retransmission limit, the second is unordered and never retransmits.
    auto reliable = side.peer->create_data_channel({"tunnel-reliable", true, std::nullopt, 1, false}, handlers("r"));
    auto datagram = side.peer->create_data_channel({"tunnel-datagram", false, 0, 2, true}, handlers("d"));
    EXPECT_TRUE(reliable && datagram);
    if (reliable) side.reliable = *reliable;
    if (datagram) side.datagram = *datagram;
    return side;
  }

  // Offer, answer and trickled candidates until both channels are open on both sides.
  void connect(Side& a, Side& b) {
    auto offer = runtime.block_on(a.peer->create_offer());
    ASSERT_TRUE(offer) << offer.error().text();
    EXPECT_EQ(offer->find("m=video"), std::string::npos);
    // The answering side has to take the offer before it can create an answer, and the offering
    // side is complete only once that answer is applied.
    auto set = runtime.block_on(b.peer->set_remote_offer(*offer));
    ASSERT_TRUE(set) << set.error().text();
    auto answer = runtime.block_on(b.peer->create_answer());
    ASSERT_TRUE(answer) << answer.error().text();
    auto applied = runtime.block_on(a.peer->set_remote_answer(*answer));
    ASSERT_TRUE(applied) << applied.error().text();
    // How many candidates of each side have been passed on. The counters live outside relay, so
    // repeated calls go on where the last one stopped.
    std::size_t from_a = 0, from_b = 0;
    // Candidates are copied out under the lock and added after it is released. A handler that
    // add_remote_candidate sets off can then lock the same log without waiting for this thread.
    auto relay = [&] {
      std::vector<std::string> to_b, to_a;
      {
        std::lock_guard lock(a.log->mutex);
        for (; from_a < a.log->candidates.size(); ++from_a) to_b.push_back(a.log->candidates[from_a]);
      }
      {
        std::lock_guard lock(b.log->mutex);
        for (; from_b < b.log->candidates.size(); ++from_b) to_a.push_back(b.log->candidates[from_b]);
      }
      for (auto& c : to_b) {
        EXPECT_TRUE(b.peer->add_remote_candidate(c, 0));
      }
      for (auto& c : to_a) {
        EXPECT_TRUE(a.peer->add_remote_candidate(c, 0));
      }
    };
    // Relaying is part of the polled condition, because candidates keep arriving after the answer
    // has been applied.
    const bool open = testing::eventually([&] {
      relay();
      return a.reliable->is_open() && a.datagram->is_open() && b.reliable->is_open() && b.datagram->is_open();
    });
    ASSERT_TRUE(open) << "channels did not open";
  }

  void close(Side& side) {
    // Accepts a side whose peer was never created, so it can be called after a partial setup.
    if (side.peer) {
      EXPECT_TRUE(runtime.block_on(side.peer->close()));
    }
  }

  Runtime runtime{2, 2};
};

TEST_F(PeerPairTest, OneSideAnswersTheOtherSidesDataOnlyOffer) {
  Side a = make_side(config()), b = make_side(config());
  ASSERT_TRUE(a.peer && b.peer);
  ASSERT_NO_FATAL_FAILURE(connect(a, b));
  EXPECT_TRUE(a.log->wait([&] { return a.log->saw(ConnectionState::Connected); }));
  EXPECT_TRUE(b.log->wait([&] { return b.log->saw(ConnectionState::Connected); }));
  // The two messages go in opposite directions over different channels, so each side proves both
  // its sending and its receiving.
  std::vector<std::uint8_t> bytes(1000, 7);
  ASSERT_TRUE(a.reliable->send_binary(bytes));
  ASSERT_TRUE(b.datagram->send_binary(std::vector<std::uint8_t>(3, 3)));
  EXPECT_TRUE(b.log->wait([&] { return b.log->count("r msg 1000") == 1; }));
  EXPECT_TRUE(a.log->wait([&] { return a.log->count("d msg 3") == 1; }));
  // Two of our own peers agree on 64 KiB messages.
  EXPECT_EQ(a.peer->max_message_size(), std::optional<std::uint64_t>(65536));
  EXPECT_EQ(b.peer->max_message_size(), std::optional<std::uint64_t>(65536));
  close(a);
  close(b);
}

// Open comes before every message and close after every message, once each, on the
// strand and on the stack's thread alike.
TEST_F(PeerPairTest, OpenAndCloseHandlersRunInOrderWithTheMessages) {
  Side a = make_side(config()), b = make_side(config());
  ASSERT_TRUE(a.peer && b.peer);
  ASSERT_NO_FATAL_FAILURE(connect(a, b));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(a.reliable->send_binary(std::vector<std::uint8_t>(10, 1)));
    ASSERT_TRUE(a.datagram->send_binary(std::vector<std::uint8_t>(1, 3)));
  }
  // Only the reliable channel is waited for. The datagram channel never retransmits, so fewer than
  // 20 of its messages may arrive and no number can be required.
  ASSERT_TRUE(b.log->wait([&] { return b.log->count("r msg 10") == 20; }));
  close(b);
  ASSERT_TRUE(b.log->wait([&] { return b.log->count("r close") == 1 && b.log->count("d close") == 1; }));
  std::lock_guard lock(b.log->mutex);
  for (const std::string label : {"r", "d"}) {
    std::vector<std::string> mine;
    for (const auto& l : b.log->lines) if (l.starts_with(label + " ")) mine.push_back(l);
    ASSERT_GE(mine.size(), 2u) << label;
    EXPECT_EQ(mine.front(), label + " open");
    EXPECT_EQ(mine.back(), label + " close");
    // Covers everything between the first and the last line. With all 20 reliable messages the
    // list has 22 entries and the loop checks 1 to 20; with only open and close it checks nothing.
    for (std::size_t i = 1; i + 1 < mine.size(); ++i) {
      EXPECT_TRUE(mine[i].starts_with(label + " msg")) << mine[i];
    }
  }
  EXPECT_FALSE(b.reliable->send_binary(std::vector<std::uint8_t>(1, 1))) << "no sends once closed";
  close(a);
}

TEST_F(PeerPairTest, SendWaitResumesOnceTheBufferHasDrained) {
  Side a = make_side(config()), b = make_side(config());
  ASSERT_TRUE(a.peer && b.peer);
  ASSERT_NO_FATAL_FAILURE(connect(a, b));
  // 160 messages of 60,000 bytes make 9.6 million bytes, far above the low mark of 262,144, so the
  // buffer has to fill. Each message stays under the negotiated limit of 65,536 bytes.
  constexpr std::size_t kMessages = 160;
  constexpr std::uint64_t kLow = 256 * 1024;
  const std::vector<std::uint8_t> message(60000, 0x5a);
  std::uint64_t peak = 0;
  for (std::size_t i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(a.reliable->send_binary(message));
    // Sampled after each send, because the buffer drains at the same time and its final level
    // could miss the highest one.
    peak = std::max(peak, a.reliable->buffered_amount());
  }
  EXPECT_GT(peak, kLow) << "the buffer never filled";
  auto waited = runtime.block_on(a.reliable->wait_buffered_below(kLow));
  ASSERT_TRUE(waited) << waited.error().text();
  // Nothing is sent after the wait, so the level can only have fallen further.
  EXPECT_LE(a.reliable->buffered_amount(), kLow);
  EXPECT_TRUE(b.log->wait([&] { return b.log->count("r msg 60000") == kMessages; }));
  close(a);
  // A closed channel never leaves a waiter parked.
  EXPECT_FALSE(runtime.block_on(a.reliable->wait_buffered_below(0)));
  close(b);
}

// With the watchdog's limits shortened, an idle pair stays connected for four
// disconnect periods only when the keep-alive runs.
TEST_F(PeerPairTest, KeepAliveHoldsAnIdlePairConnected) {
  // A disconnect limit of ten keep-alive periods: a loaded machine may hold a
  // thread back for a while, never that long.
  const LivenessTimeouts timeouts{2500ms, 5000ms, 250ms};
  struct Case {
    std::string keepalive;
    bool stays_connected;
  };
  for (const Case& c : {Case{"tunnel-datagram", true}, Case{"", false}}) {
    SCOPED_TRACE(c.keepalive.empty() ? "no keep-alive" : c.keepalive);
    Side a = make_side(config(timeouts, c.keepalive)), b = make_side(config(timeouts, c.keepalive));
    ASSERT_TRUE(a.peer && b.peer);
    ASSERT_NO_FATAL_FAILURE(connect(a, b));
    ASSERT_TRUE(a.log->wait([&] { return a.log->saw(ConnectionState::Connected); }));
    // Returns early on a drop, but it takes the full ten seconds (4 x 2500 ms) to show that none
    // happened, so the keep-alive case always runs that long.
    const bool dropped = a.log->wait([&] {
      return a.log->saw(ConnectionState::Disconnected) || a.log->saw(ConnectionState::Failed);
    }, 4 * timeouts.disconnected);
    EXPECT_EQ(dropped, !c.stays_connected);
    if (c.stays_connected) {
      // Checks the current state as well as the history searched above.
      EXPECT_EQ(a.peer->connection_state(), ConnectionState::Connected);
      // The far side's handler sees the keep-alive as one-byte messages.
      std::lock_guard lock(b.log->mutex);
      EXPECT_GT(b.log->count("d msg 1"), 0u);
    }
    close(a);
    close(b);
  }
}

TEST_F(PeerPairTest, PeerReleasedWithoutCloseLeavesNoThread) {
  {
    // The stack's process-wide threads start with the first pair.
    Side a = make_side(config()), b = make_side(config());
    // This warm-up pair is connected and closed before the baseline is taken; otherwise the
    // lasting threads of the stack would be counted as leaked by the second pair.
    ASSERT_NO_FATAL_FAILURE(connect(a, b));
    close(a);
    close(b);
  }
  const std::size_t before = pexolan::testing::process_thread_count();
  {
    Side a = make_side(config()), b = make_side(config());
    ASSERT_NO_FATAL_FAILURE(connect(a, b));
    // Shows that a live pair does add threads. Without this, the final comparison would pass even
    // if the count never moved.
    EXPECT_GT(pexolan::testing::process_thread_count(), before);
  }  // released on this thread, neither closed
  // Polls, because threads may need a moment to end after the release, and accepts fewer than the
  // baseline, since some of the threads counted there may have been on their way out.
  EXPECT_TRUE(testing::eventually([&] { return pexolan::testing::process_thread_count() <= before; })) << pexolan::testing::process_thread_count() << " > " << before;
}

// Checks the filter on plain text, with no peer involved.
TEST(OfferMedia, OnlyOneDataChannelSectionPasses) {
  const std::string head = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  struct Case {
    std::string sdp;
    bool passes;
  };
  // Besides the one good offer, the cases hold a foreign section before and after the data
  // section, a second data section, one rejected with port 0, no section at all, and a media line
  // cut off after its type.
  const Case cases[] = {
      {head + app, true},
      {head + "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n" + app, false},
      {head + app + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", false},
      {head + app + app, false},
      {head + "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n", false},
      {head, false},
      {head + "m=application\r\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bool(check_offer_media(c.sdp)), c.passes) << c.sdp;
}

TEST_F(PeerPairTest, OfferWithVideoIsRefusedBeforeTheStack) {
  PeerConfig video = config();
  // Switching on video for the offering side is enough to put a video section into its offer; the
  // other side has none configured.
  video.video = VideoSendConfig{};
  video.video->fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  Side a = make_side(std::move(video)), b = make_side(config());
  ASSERT_TRUE(a.peer && b.peer);
  auto offer = runtime.block_on(a.peer->create_offer());
  ASSERT_TRUE(offer) << offer.error().text();
  auto set = runtime.block_on(b.peer->set_remote_offer(*offer));
  ASSERT_FALSE(set);
  // The exact text shows that the refusal comes from the check on the offer's media and not from
  // some other error while applying it.
  EXPECT_EQ(set.error().text(), "Offer carries media other than data channels");
  close(a);
  close(b);
}

}  // namespace
}  // namespace pexolan::rtc
