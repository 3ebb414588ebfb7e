// The webrtcbin adapter against headless Chromium: offer, candidates, H.264 of our
// own RTP decoded in the page, both data channels both ways, RTCP read back (PLI,
// receiver reports, NACK answered from the history), the watchdog and close.
#include "browser_viewer.h"
#include "requirements.h"
#include "h264_source.h"

#include "common/runtime.h"
#include "platform/rtc/h264_payloader.h"
#include "platform/rtc/peer.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <unistd.h>

namespace pexolan::rtc {
namespace {

using testing::BrowserViewer;
using testing::H264Source;
using testing::ViewerNamespace;
using testing::json;

// Registered during static initialisation, so GoogleTest sets the namespace up before the first
// test runs and tears it down after the last. GoogleTest takes ownership of the object, so nothing
// here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ViewerNamespace);

// What the peer's handlers saw, with bounded waits.
struct Seen {
  // Guards every field below. The handlers lock it to append and then notify, and the Chromium
  // feedback test also keeps its own RTCP flags under it, so that they can be waited for through
  // the same condition variable.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> candidates;
  // Set when the peer delivers an empty candidate, which marks the end of gathering.
  bool gathering_done = false;
  std::vector<ConnectionState> states;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> messages;  // label, bytes
  // Runs parallel to messages: entry i tells whether message i came as text. The recorder pushes
  // to both under one lock, so the indices always match.
  std::vector<bool> message_is_text;

  // The condition runs with the mutex held, before the first sleep, after each notification and
  // once more at the limit. It must therefore not lock the mutex itself, and changes that notify
  // nobody are only noticed at the next wake-up or at the limit. The result is the condition's
  // last value, so false means the time ran out.
  template <class F>
  bool wait(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return done(); });
  }
  // Asks whether the state was ever reported, not whether it is the current one; states.back()
  // answers that. It takes no lock, because the conditions passed to wait call it with the mutex
  // already held and std::mutex cannot be locked twice by one thread.
  bool saw_state(ConnectionState s) {
    for (auto x : states) if (x == s) return true;
    return false;
  }
};

class PeerBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ViewerNamespace::unavailable()) PEXOLAN_SKIP_OR_FAIL("no network namespace: " << *why);
  }

  // A failed creation is recorded with EXPECT and comes back as a null pointer, so each test has
  // to assert the result before using it.
  std::shared_ptr<Peer> make_peer(PeerConfig config) {
    PeerEvents events;
    events.local_candidate = [this](std::optional<std::string> line) {
      std::lock_guard lock(seen.mutex);
      if (line) seen.candidates.push_back(*line); else seen.gathering_done = true;
      seen.changed.notify_all();
    };
    events.connection_state = [this](ConnectionState s) {
      std::lock_guard lock(seen.mutex);
      seen.states.push_back(s);
      seen.changed.notify_all();
    };
    auto peer = Peer::create(runtime, runtime.executor(), std::move(config), std::move(events));
    EXPECT_TRUE(peer) << (peer ? "" : peer.error().text());
    return peer ? *peer : nullptr;
  }

  // The label is copied into the handler, so several channels can share the one message list and
  // each entry still tells which channel it came from.
  MessageHandler recorder(std::string label) {
    return [this, label](std::vector<std::uint8_t> bytes, bool text) {
      std::lock_guard lock(seen.mutex);
      seen.messages.emplace_back(label, std::move(bytes));
      seen.message_is_text.push_back(text);
      seen.changed.notify_all();
    };
  }

  static PeerConfig video_config() {
    PeerConfig config;
    // Turns away only the unspecified and multicast addresses, so loopback and the namespace's own
    // addresses both remain usable as candidates.
    config.accept_address = [](const boost::asio::ip::address& a) { return !a.is_unspecified() && !a.is_multicast(); };
    // Short limits keep the watchdog test quick: the first is the time without traffic until a
    // disconnect is reported, 1.5 seconds here. The test that cuts the link replaces these values.
    config.timeouts = {std::chrono::milliseconds(1500), std::chrono::milliseconds(3000), std::chrono::milliseconds(1000)};
    config.video = VideoSendConfig{};
    config.video->fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
    // These two ids are expected in the offer's msid line and again on the track that the page
    // receives.
    config.video->stream_id = "stream-7";
    config.video->track_id = "track-9";
    return config;
  }

  // Offer to the page, answer back, candidates both ways until connected.
  void connect(Peer& peer, BrowserViewer& viewer) {
    auto offer = runtime.block_on(peer.create_offer());
    // A fatal assertion in a helper only returns from the helper, so callers wrap this function in
    // ASSERT_NO_FATAL_FAILURE; otherwise the test would go on with an unconnected peer.
    ASSERT_TRUE(offer) << offer.error().text();
    offer_text = *offer;
    viewer.offer(*offer);
    auto answer = viewer.wait_answer();
    ASSERT_TRUE(answer) << viewer.browser_output();
    auto set = runtime.block_on(peer.set_remote_answer(*answer));
    ASSERT_TRUE(set) << set.error().text();
    // Both counters outlive the single wait, so a candidate is handed over once however often the
    // condition is evaluated again.
    std::size_t relayed_local = 0, relayed_remote = 0;
    // The condition does the relaying as a side effect. Local candidates and state changes notify
    // the wait, so they are passed on at once; candidates found by the page do not, and are picked
    // up at the next wake-up or at the limit.
    const bool up = seen.wait([&] {
      for (; relayed_local < seen.candidates.size(); ++relayed_local) {
        viewer.add_candidate(json{{"candidate", seen.candidates[relayed_local]}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}});
      }
      for (const json& c : viewer.page_candidates(relayed_remote)) {
        ++relayed_remote;
        EXPECT_TRUE(peer.add_remote_candidate(c.value("candidate", ""), 0));
      }
      return seen.saw_state(ConnectionState::Connected);
    }, std::chrono::seconds(1));
    // Short waits turn the same relaying into polling, so page candidates that arrive without a
    // notification are fetched at least every half second. Thirty rounds of 500 ms give the
    // connection up to about 15 seconds more.
    for (int i = 0; i < 30 && !up && !seen.saw_state(ConnectionState::Connected); ++i) {
      seen.wait([&] {
        for (; relayed_local < seen.candidates.size(); ++relayed_local) {
          viewer.add_candidate(json{{"candidate", seen.candidates[relayed_local]}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}});
        }
        for (const json& c : viewer.page_candidates(relayed_remote)) {
          ++relayed_remote;
          EXPECT_TRUE(peer.add_remote_candidate(c.value("candidate", ""), 0));
        }
        return seen.saw_state(ConnectionState::Connected);
      }, std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(seen.saw_state(ConnectionState::Connected)) << "page: " << viewer.last_report().dump();
  }

  // Sends one access unit as RTP: marker on the last packet, playout delay on the first.
  void send_frame(Peer& peer, const std::vector<std::uint8_t>& annex_b) {
    // The payloader is built anew for each frame, so nothing it holds carries over. What must
    // continue from frame to frame, the sequence number and the timestamp, lives in the fixture.
    auto payloads = H264Payloader(1188).payload(annex_b);
    ASSERT_TRUE(payloads);
    for (std::size_t i = 0; i < payloads->size(); ++i) {
      RtpHeader header;
      // Counts packets across frames in 16 bits: after 65535 the next packet is 0, as RTP
      // requires.
      header.sequence = sequence++;
      header.timestamp = timestamp;
      // A frame that fits in one packet gets both the marker and the playout delay, since its
      // first packet is also its last.
      header.marker = i + 1 == payloads->size();
      if (i == 0) header.extensions.push_back(playout_delay_extension(0, 0));
      ASSERT_TRUE(peer.write_rtp(header, (*payloads)[i]));
    }
    // One thirtieth of a second on the 90 kHz clock that the offer names for H264 (90000 / 30). It
    // is added for each frame, whatever the pace at which the loops really send.
    timestamp += 3000;
  }

  Runtime runtime{2, 2};
  Seen seen;
  std::string offer_text;
  // Body shared by the two relay tests, as a fixture member so that it can use connect, send_frame
  // and seen.
  void relay_only_route(bool viewer_relay_only);
  // The values 65000 to 65535 cover 536 packets, so the 537th packet carries number 0.
  std::uint16_t sequence = 65000;  // wraps during the test
  std::uint32_t timestamp = 12345;
};

// Needs no page: the offer's text alone is checked.
TEST_F(PeerBrowserTest, OfferCarriesTheCodecFeedbackExtensionsAndTrackIds) {
  auto peer = make_peer(video_config());
  ASSERT_TRUE(peer);
  auto offer = runtime.block_on(peer->create_offer());
  ASSERT_TRUE(offer) << offer.error().text();
  // The plain nack entry includes its line end, because without it the "nack pli" line would
  // satisfy the search too and a missing generic NACK would go unnoticed.
  for (const char* line : {"a=rtpmap:102 H264/90000", "a=rtcp-fb:102 nack\r\n", "a=rtcp-fb:102 nack pli", "a=rtcp-fb:102 ccm fir",
                           "a=rtcp-fb:102 transport-cc", "a=extmap:1 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
                           "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay", "a=mid:0", "msid:stream-7 track-9",
                           "packetization-mode=1", "profile-level-id=42e01f", "level-asymmetry-allowed=1"}) {
    EXPECT_NE(offer->find(line), std::string::npos) << line << "\n" << *offer;
  }
  // webrtcbin gives its transceivers generated names of this form; one of them in the offer would
  // mean that the configured stream and track ids had not fully replaced them.
  EXPECT_EQ(offer->find("webrtctransceiver"), std::string::npos) << *offer;
  EXPECT_TRUE(runtime.block_on(peer->close()));
}

TEST_F(PeerBrowserTest, AnswerThatRejectsTheVideoIsRefusedBeforeTheStackSeesIt) {
  auto peer = make_peer(video_config());
  ASSERT_TRUE(peer);
  auto offer = runtime.block_on(peer->create_offer());
  ASSERT_TRUE(offer);
  // The offer turned into an answer whose video line is rejected (port 0).
  std::string answer = *offer;
  // The searched text is eight characters long, so at + 8 is the first digit of the port. The
  // replacement runs up to the next space and turns "m=video 9 UDP" into "m=video 0 UDP", which is
  // how SDP rejects a section.
  auto at = answer.find("m=video ");
  ASSERT_NE(at, std::string::npos);
  auto port_end = answer.find(' ', at + 8);
  answer.replace(at + 8, port_end - (at + 8), "0");
  auto set = runtime.block_on(peer->set_remote_answer(answer));
  ASSERT_FALSE(set);
  // Comparing the exact text ties the refusal to this check; any other error from applying the
  // answer would fail the test.
  EXPECT_EQ(set.error().text(), "Answer rejects a media section");
  EXPECT_TRUE(runtime.block_on(peer->close()));
}

TEST_F(PeerBrowserTest, VideoAndChannelsReachChromiumAndFeedbackComesBack) {
  auto started = BrowserViewer::start();
  ASSERT_TRUE(started) << started.error().text();
  auto viewer = std::move(*started);
  auto peer = make_peer(video_config());
  ASSERT_TRUE(peer);
  // Both channels are created before connect makes the offer, so the data section is part of the
  // first negotiation. They are unordered, with zero and two retransmissions, and the page's
  // report is compared with these values later.
  auto datagram = peer->create_data_channel({"kb_rc_datagram", false, 0, std::nullopt}, recorder("kb_rc_datagram"));
  auto input = peer->create_data_channel({"kb_rc_input", false, 2, std::nullopt}, recorder("kb_rc_input"));
  ASSERT_TRUE(datagram && input);
  EXPECT_FALSE((*input)->send_binary(std::vector<std::uint8_t>{1, 2, 3})) << "a send before open must fail, not crash";
  ASSERT_NO_FATAL_FAILURE(connect(*peer, *viewer));

  // Predicted frames only: the page cannot decode and asks for a picture (PLI).
  H264Source source(640, 360, 30);
  (void)source.next(true);  // the encoder's first IDR is held back
  // Written by the reader on a runtime thread and read by this one, so both variables are touched
  // only under seen.mutex until the stream has ended.
  bool pli = false;
  std::vector<RtcpPacket> seen_rtcp;
  // A coroutine made from a lambda reaches its captures through the closure object. The closure
  // therefore has to stay a named local while the loop runs; calling a temporary lambda would
  // leave the references dangling.
  auto reader = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto batch = co_await peer->read_rtcp();
      // This is the loop's only way out: reads fail once the peer is closed, as the end of the
      // test checks.
      if (!batch) co_return;
      // Taken after the await and released at the end of the round, so the lock is never held
      // while the coroutine is suspended.
      std::lock_guard lock(seen.mutex);
      for (auto& p : *batch) {
        // Either message is a request for a new picture, so either one counts.
        if (std::holds_alternative<PictureLossIndication>(p) || std::holds_alternative<FullIntraRequest>(p)) pli = true;
        seen_rtcp.push_back(p);
      }
      seen.changed.notify_all();
    }
  };
  runtime.spawn(reader());
  // The 33 ms wait doubles as frame pacing: it sends about 30 frames a second for at most three
  // seconds and stops as soon as the request arrives.
  for (int i = 0; i < 90 && !seen.wait([&] { return pli; }, std::chrono::milliseconds(33)); ++i) send_frame(*peer, source.next().annex_b);
  ASSERT_TRUE(seen.wait([&] { return pli; }, std::chrono::seconds(5))) << viewer->last_report().dump();

  // Then a keyframe and a stream: frames decode at the encoded size.
  bool keyframe = true;
  // Builds a condition for wait_report. The checks on "video" come first because early reports may
  // not yet hold the figures of a video stream.
  auto decoded = [&](int frames) {
    return [frames](const json& r) {
      return r.contains("video") && r["video"].is_object() && r["video"]["framesDecoded"].get<int>() >= frames;
    };
  };
  for (int i = 0; i < 60; ++i) {
    // Only the first frame of the loop is a keyframe; the 59 after it are predicted, so reaching
    // 20 decoded frames shows that the stream continues from that one picture.
    send_frame(*peer, source.next(keyframe).annex_b);
    keyframe = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto report = viewer->wait_report(decoded(20));
  ASSERT_TRUE(report) << viewer->last_report().dump();
  EXPECT_EQ((*report)["video"]["frameWidth"], 640);
  EXPECT_EQ((*report)["video"]["frameHeight"], 360);
  EXPECT_GE((*report)["video"]["pliCount"].get<int>(), 1);
  EXPECT_EQ((*report)["track"]["id"], "track-9");
  EXPECT_EQ((*report)["track"]["streams"][0], "stream-7");

  // Loss on the way: the page NACKs and the history resends.
  int dropped = 0;
  // The second half is evaluated only for matching packets, so dropped counts matches and the
  // first four are lost: 10, 17, 24 and 31, for example. Later matches pass. Losing single packets
  // seven apart leaves gaps that the page can see and report.
  peer->set_outgoing_drop([&](const RtpHeader& h) { return h.sequence % 7 == 3 && dropped++ < 4; });
  for (int i = 0; i < 40; ++i) {
    send_frame(*peer, source.next().annex_b);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Removed while dropped is still in scope, because the filter holds a reference to it.
  peer->set_outgoing_drop(nullptr);
  report = viewer->wait_report([](const json& r) { return r["video"]["nackCount"].get<int>() >= 1; });
  ASSERT_TRUE(report) << viewer->last_report().dump();
  // The counter itself notifies nobody; the condition is evaluated again when RTCP or another
  // event wakes the wait, and a last time at the limit.
  EXPECT_TRUE(seen.wait([&] { return peer->video_counters().packets_resent >= 1; }));
  EXPECT_TRUE(seen.wait([&] {
    for (auto& p : seen_rtcp) if (std::holds_alternative<ReceiverReport>(p)) return true;
    return false;
  }));

  // Channels as the page sees them, and messages both ways.
  report = viewer->wait_report([](const json& r) {
    int open = 0;
    // Each comparison adds one or zero, so the sum is the number of open channels.
    for (auto& c : r["channels"]) open += c["state"] == "open";
    return open == 2;
  });
  ASSERT_TRUE(report) << viewer->last_report().dump();
  for (auto& c : (*report)["channels"]) {
    EXPECT_EQ(c["ordered"], false);
    EXPECT_EQ(c["maxRetransmits"], c["label"] == "kb_rc_datagram" ? 0 : 2);
  }
  // The page sends two messages on each of the two channels, a greeting and a 300-byte pattern,
  // which makes four.
  ASSERT_TRUE(seen.wait([&] { return seen.messages.size() >= 4; })) << seen.messages.size();
  {
    std::lock_guard lock(seen.mutex);
    int hellos = 0, patterns = 0;
    for (std::size_t i = 0; i < seen.messages.size(); ++i) {
      // Messages are counted by content, not by position, because the channels are unordered and
      // independent of each other.
      const auto& [label, bytes] = seen.messages[i];
      if (seen.message_is_text[i] && std::string(bytes.begin(), bytes.end()) == "hello " + label) ++hellos;
      // The length is checked first, so index 299 exists. The last byte of the pattern is 299 %
      // 256, or 43.
      if (!seen.message_is_text[i] && bytes.size() == 300 && bytes[299] == 299 % 256) ++patterns;
    }
    EXPECT_EQ(hellos, 2);
    EXPECT_EQ(patterns, 2);
  }
  std::vector<std::uint8_t> blob(1000);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_TRUE((*datagram)->send_text("native text"));
  EXPECT_TRUE((*input)->send_binary(blob));
  // Waits for two messages in total; the loop below then requires exactly one on each channel, so
  // two on the same channel would not pass.
  report = viewer->wait_report([](const json& r) {
    int got = 0;
    for (auto& c : r["channels"]) got += static_cast<int>(c["received"].size());
    return got >= 2;
  });
  ASSERT_TRUE(report) << viewer->last_report().dump();
  for (auto& c : (*report)["channels"]) {
    ASSERT_EQ(c["received"].size(), 1u);
    if (c["label"] == "kb_rc_datagram") EXPECT_EQ(c["received"][0]["text"], "native text");
    else EXPECT_EQ(c["received"][0]["binaryLength"], 1000);
  }

  auto stats = runtime.block_on(peer->stats(std::chrono::milliseconds(750)));
  ASSERT_TRUE(stats);
  EXPECT_FALSE(stats->candidates.empty());
  EXPECT_EQ(stats->pairs.size(), 1u);

  ASSERT_TRUE(runtime.block_on(peer->close()));
  EXPECT_TRUE(seen.wait([&] { return seen.saw_state(ConnectionState::Closed); }));
  // This is the same failure that ends the reader coroutine started above.
  EXPECT_FALSE(runtime.block_on(peer->read_rtcp())) << "reads fail once closed";
  RtpHeader late;
  EXPECT_FALSE(peer->write_rtp(late, std::vector<std::uint8_t>{1}));
}

TEST_F(PeerBrowserTest, FarSideLeavingIsReportedByTheWatchdog) {
  auto started = BrowserViewer::start();
  ASSERT_TRUE(started) << started.error().text();
  auto viewer = std::move(*started);
  auto peer = make_peer(video_config());
  ASSERT_TRUE(peer);
  ASSERT_NO_FATAL_FAILURE(connect(*peer, *viewer));
  viewer->close_peer();
  // Any of the three states will do, since the test asks whether the loss is reported and not in
  // what form. Ten seconds leave ample room over the 1.5 and 3 second limits in video_config.
  EXPECT_TRUE(seen.wait([&] {
    return seen.saw_state(ConnectionState::Disconnected) || seen.saw_state(ConnectionState::Closed) ||
           seen.saw_state(ConnectionState::Failed);
  }, std::chrono::seconds(10)));
  (void)runtime.block_on(peer->close());  // the case is over; how the close went is not its question
}

// Every UDP packet of the namespace dropped for a moment (the senders see their sends
// refused, as on a link whose rules drop them), then let through again. All of them,
// IPv6 and loopback included: a cut of one address only leaves a pair over another
// one, which the route may move to without ever being disconnected. The route is
// reported disconnected meanwhile, never gone, and pictures decode again.
TEST_F(PeerBrowserTest, ShortCutOfTheLinkIsADisconnectionTheRouteComesBackFrom) {
  auto* net = ViewerNamespace::network();
  auto started = BrowserViewer::start();
  ASSERT_TRUE(started) << started.error().text();
  auto viewer = std::move(*started);
  PeerConfig config = video_config();
  // The first limit stays at 1.5 seconds so that a four-second cut is noticed, and the second is
  // raised to 30 seconds so that the cut and the recovery both fit well inside it.
  config.timeouts = {std::chrono::milliseconds(1500), std::chrono::seconds(30), std::chrono::milliseconds(1000)};
  auto peer = make_peer(std::move(config));
  ASSERT_TRUE(peer);
  auto input = peer->create_data_channel({"kb_rc_input", false, 2, std::nullopt}, recorder("kb_rc_input"));
  ASSERT_TRUE(input);
  ASSERT_NO_FATAL_FAILURE(connect(*peer, *viewer));
  H264Source source(320, 240, 30);
  // Counts frames rather than holding an interval: numbers 0, 15, 30 and so on are keyframes,
  // about one every half second. It is shared by all calls of stream_for, so the rhythm carries on
  // from one call to the next.
  int keyframe_every = 0;
  auto stream_for = [&](std::chrono::milliseconds span) {
    for (auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
      // Keyframes now and then: the page decodes again after the loss without a request.
      send_frame(*peer, source.next(keyframe_every++ % 15 == 0).annex_b);
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  };
  auto decoded_beyond = [](int frames) {
    return [frames](const json& r) {
      return r["video"].is_object() && r["video"]["framesDecoded"].get<int>() >= frames;
    };
  };
  // Two seconds of streaming before the cut give the number of decoded frames that the recovery is
  // measured against.
  stream_for(std::chrono::seconds(2));
  auto before = viewer->wait_report(decoded_beyond(10));
  ASSERT_TRUE(before) << viewer->last_report().dump();
  const int decoded_before = (*before)["video"]["framesDecoded"].get<int>();

  const std::string table = "pexolan_cut";
  // The arguments go to nft as a list, so the braces and the semicolon of the chain definition
  // need no quoting.
  auto nft = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "nft");
    return net->run(0, args);
  };
  // The first command also tells whether nftables can be used here at all. Only its failure skips
  // the test; once a table can be added, a failing chain or rule is a real error.
  auto added = nft({"add", "table", "inet", table});
  if (added.exit_code != 0) PEXOLAN_SKIP_OR_FAIL("nftables unavailable: " << added.err);
  // The inet family covers IPv4 and IPv6, and the output hook catches packets as they are sent, so
  // one rule stops everything that either end sends from this namespace.
  ASSERT_EQ(nft({"add", "chain", "inet", table, "out", "{ type filter hook output priority 0 ; }"}).exit_code, 0);
  auto rule = nft({"add", "rule", "inet", table, "out", "meta", "l4proto", "udp", "drop"});
  ASSERT_EQ(rule.exit_code, 0) << rule.err;
  // Sending goes on during the cut. Four seconds lie above the 1.5 second disconnect limit and far
  // below the 30 second one.
  stream_for(std::chrono::seconds(4));
  // Deleting the table takes its chain and rule with it, so a single command restores the link.
  ASSERT_EQ(nft({"delete", "table", "inet", table}).exit_code, 0);
  stream_for(std::chrono::seconds(1));

  // Pictures decode again on the same connection.
  bool again = false;
  // Keeps streaming while it checks, for up to ten seconds, because new frames decode only if they
  // are sent; waiting for a report alone would send nothing.
  for (int i = 0; i < 20 && !again; ++i) {
    stream_for(std::chrono::milliseconds(500));
    const json report = viewer->last_report();
    // The page's count is cumulative: with 50 frames decoded before the cut, 80 are needed here,
    // so the earlier figure cannot satisfy the check.
    again = decoded_beyond(decoded_before + 30)(report);
  }
  EXPECT_TRUE(again) << viewer->last_report().dump();
  std::lock_guard lock(seen.mutex);
  EXPECT_TRUE(seen.saw_state(ConnectionState::Disconnected)) << "the cut is seen";
  EXPECT_FALSE(seen.saw_state(ConnectionState::Closed)) << "a short cut is not the far side leaving";
  EXPECT_FALSE(seen.saw_state(ConnectionState::Failed));
  ASSERT_FALSE(seen.states.empty());
  // Looks at the last state, because Connected was already in the list before the cut and
  // saw_state would be true in either case.
  EXPECT_EQ(seen.states.back(), ConnectionState::Connected) << "connected again after the cut";
}

// A relay-only peer through Debian's coturn started on the namespace's address,
// facing a viewer that is relay-only too or one that allows every candidate type.
void PeerBrowserTest::relay_only_route(bool viewer_relay_only) {
  if (::access("/usr/bin/turnserver", X_OK) != 0) PEXOLAN_SKIP_OR_FAIL("coturn is not installed");
  auto* net = ViewerNamespace::network();
  const std::string address = net->address(0);
  // Declared before the server, so it is destroyed after it and the directory with the pid file
  // and user database outlasts the process that uses them.
  testing::TempDir dir;
  auto turn = net->start(0, {"/usr/bin/turnserver", "--listening-ip", address, "--relay-ip", address, "--listening-port",
                             "3478", "--lt-cred-mech", "--user", "pex:secret", "--realm", "pexolan.test", "--no-tls",
                             "--no-dtls", "--no-cli", "--log-file", "stdout", "--simple-log",
                             "--pidfile", (dir / "turn.pid").string(), "--userdb", (dir / "turn.db").string()});
  ASSERT_TRUE(turn) << turn.error().text();
  // Page and peer get the same server and the same account, which has to match the one given to
  // turnserver on its command line.
  const std::string url = "turn:" + address + ":3478?transport=udp";
  testing::ViewerOptions options;
  options.ice_servers = json::array({json{{"urls", json::array({url})}, {"username", "pex"}, {"credential", "secret"}}});
  options.relay_only = viewer_relay_only;
  auto started = BrowserViewer::start(options);
  ASSERT_TRUE(started) << started.error().text();
  auto viewer = std::move(*started);
  PeerConfig config = video_config();
  config.relay_only = true;
  config.ice_servers = {IceServerEntry{{url}, "pex", "secret"}};
  auto peer = make_peer(std::move(config));
  ASSERT_TRUE(peer);
  ASSERT_NO_FATAL_FAILURE(connect(*peer, *viewer)) << turn->output();
  {
    std::lock_guard lock(seen.mutex);
    // No host or reflexive candidate may leave a relay-only peer, whatever the viewer allows.
    for (const auto& c : seen.candidates) EXPECT_NE(c.find("typ relay"), std::string::npos) << c;
  }
  H264Source source(320, 240, 30);
  for (int i = 0; i < 40; ++i) {
    send_frame(*peer, source.next(i == 0).annex_b);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The pair's type is awaited together with the frames, because an early report may not name a
  // selected pair yet.
  auto report = viewer->wait_report([](const json& r) {
    return r["video"].is_object() && r["video"]["framesDecoded"].get<int>() >= 10 && r["pair"]["remoteType"].is_string();
  });
  ASSERT_TRUE(report) << viewer->last_report().dump();
  // Seen from the page, the remote candidate is the peer's own. It has to be a relay in both
  // variants, even when the viewer may use other types for itself.
  EXPECT_EQ((*report)["pair"]["remoteType"], "relay");
  (void)runtime.block_on(peer->close());  // the case is over; how the close went is not its question
}

TEST_F(PeerBrowserTest, RelayOnlyRouteConnectsThroughTurn) { relay_only_route(true); }

// The body of the next test, run in a child process of this binary.
TEST_F(PeerBrowserTest, DISABLED_RelayOnlyRouteFacingAViewerThatAllowsEveryCandidate) { relay_only_route(false); }

// A remote peer's choice of candidates must never end the process: the relay-only
// route facing a viewer that offers host and relay candidates runs in a child, so
// that an abort inside the ICE library shows as a failed child, not a lost suite.
TEST_F(PeerBrowserTest, RelayOnlyRouteSurvivesAViewerThatAllowsEveryCandidate) {
  // Checked here as well, so that a missing server is dealt with in this test and not inside the
  // child, where it would look like a child that did not pass.
  if (::access("/usr/bin/turnserver", X_OK) != 0) PEXOLAN_SKIP_OR_FAIL("coturn is not installed");
  // Resolves to the path of the running binary, so the child runs the same build whatever the
  // working directory is.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  auto child = testing::run_process(
      self, {"--gtest_filter=PeerBrowserTest.DISABLED_RelayOnlyRouteFacingAViewerThatAllowsEveryCandidate",
             "--gtest_also_run_disabled_tests"},
      {}, {}, std::chrono::seconds(90));
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  // The exit code alone is not enough: GoogleTest also returns 0 when the test was skipped or the
  // filter matched nothing. Only this line shows that the one test ran and passed.
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
}

}  // namespace
}  // namespace pexolan::rtc
