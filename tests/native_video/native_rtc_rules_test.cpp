// The route rules on their own: offer arguments, initial cap, ICE servers and the
// address filter, the receiver-report rule, pacing and RTP time, frame headers and
// the diagnostics summary.
#include "native_video/native_rtc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pexolan::native_video {
namespace {

// Arguments that pass every check. Each case below changes one of them, so a refusal can only come
// from that change.
NativeVideoOfferArgs good_args() {
  NativeVideoOfferArgs a;
  a.id = "r1";
  a.session_id = "s";
  a.feedback_token = "t";
  a.stream_id = "stream";
  a.track_id = "track";
  a.bitrate = 8000000;
  return a;
}

// The limits, each tried on both sides where it has two: ids of 1 to 100 ASCII letters, digits,
// '-' or '_', bitrates from 100000 to 50000000, and at most eight ICE servers. The peer id may be
// left out, as the first case does, but if given it must have 1 to 240 bytes, with no rule on
// which bytes.
TEST(OfferArgsTest, Limits) {
  struct Case {
    const char* name;
    std::function<void(NativeVideoOfferArgs&)> change;
    bool ok;
  };
  const std::string id100(100, 'a');
  const std::vector<Case> cases = {
      {"defaults", [](auto&) {}, true},
      {"id of 100 allowed bytes", [&](auto& a) { a.id = std::string(97, 'Z') + "-_9"; }, true},
      {"id of 101 bytes", [&](auto& a) { a.id = id100 + "a"; }, false},
      {"empty id", [](auto& a) { a.id = ""; }, false},
      {"id with a dot", [](auto& a) { a.id = "a.b"; }, false},
      {"id with a space", [](auto& a) { a.id = "a b"; }, false},
      {"id with a non-ASCII letter", [](auto& a) { a.id = "\xC3\xA9"; }, false},
      {"stream id with a dot", [](auto& a) { a.stream_id = "a.b"; }, false},
      {"track id of 101 bytes", [&](auto& a) { a.track_id = id100 + "x"; }, false},
      {"bitrate 99999", [](auto& a) { a.bitrate = 99999; }, false},
      {"bitrate 100000", [](auto& a) { a.bitrate = 100000; }, true},
      {"bitrate 50000000", [](auto& a) { a.bitrate = 50000000; }, true},
      {"bitrate 50000001", [](auto& a) { a.bitrate = 50000001; }, false},
      {"empty peer id", [](auto& a) { a.peer_id = ""; }, false},
      {"peer id of 240 bytes of anything", [](auto& a) { a.peer_id = std::string(240, '\x01'); }, true},
      {"peer id of 241 bytes", [](auto& a) { a.peer_id = std::string(241, 'p'); }, false},
      {"eight ice servers", [](auto& a) { a.ice_servers.resize(8); }, true},
      {"nine ice servers", [](auto& a) { a.ice_servers.resize(9); }, false},
  };
  for (const Case& c : cases) {
    auto a = good_args();
    c.change(a);
    auto r = check_offer_args(a);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      // One text serves for all refusals, so the caller does not learn which argument was wrong.
      EXPECT_EQ(r.error().text(), "Invalid native video offer parameters") << c.name;
    }
  }
}

// The cap starts at an estimate from size and frame rate, held between 70 % of the bitrate and the
// bitrate itself.
TEST(InitialCapTest, WorkedValues) {
  // The bounds are 7000000 and 10000000, so 9000000 is the estimate itself.
  EXPECT_EQ(initial_cap(10000000, 60, 1920, 1080), 9000000u);
  // 5600000 is exactly 70 % of 8000000: the estimate for this small, slow picture lies no higher
  // than the floor.
  EXPECT_EQ(initial_cap(8000000, 30, 1280, 720), 5600000u);
  EXPECT_EQ(initial_cap(20000000, 120, 3840, 2160), 16000000u);
  // The estimate is at least the whole bitrate here, so the cap stops at 2500000.
  EXPECT_EQ(initial_cap(2500000, 60, 1280, 720), 2500000u);
  EXPECT_EQ(initial_cap(10000000, 60, 0, 720), 7000000u) << "unknown size: 2 Mbit/s estimate, 70 % floor";
  EXPECT_EQ(initial_cap(2000000, 10, 1280, 720), 2000000u) << "10 fps counts as 15";
  EXPECT_EQ(initial_cap(50000000, 240, 8192, 8192), 35000000u) << "estimate capped at 16 Mbit/s, floor 70 %";
}

// Dereferences the result without a check, so the text passed in must be valid JSON.
JsonNode parse(const std::string& text) { return *parse_json_document(text); }

TEST(IceServerTest, ReadForms) {
  // The unknown key x is ignored.
  auto full = read_ice_server(parse(R"({"urls":["turn:t"],"username":"u","credential":"c","x":1})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->urls, std::vector<std::string>{"turn:t"});
  EXPECT_EQ(full->username, "u");
  auto bare = read_ice_server(parse(R"({"urls":[]})"));
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->username, "");
  // The array form gives urls, username and credential by position. Missing ones at the end become
  // empty strings, but urls itself must be there, as the empty array below shows.
  auto array = read_ice_server(parse(R"([["stun:a"],"u"])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->username, "u");
  EXPECT_EQ(array->credential, "");
  // Refused in turn: a string in place of the list, an explicit null (not the same as a missing
  // key), no urls, urls given twice, an empty array, a fourth element, and a plain number.
  for (const char* bad : {R"({"urls":"stun:a"})", R"({"urls":["a"],"username":null})", R"({"username":"u"})",
                          R"({"urls":["a"],"urls":["b"]})", R"([])", R"([["a"],"u","c","d"])", R"(5)"}) {
    auto r = read_ice_server(parse(bad));
    EXPECT_FALSE(r) << bad;
    // Matches only the first text, the one whose urls is a string; the others that begin with urls
    // go on with a bracket.
    if (!r && std::string_view(bad).starts_with("{\"urls\":\"")) {
      EXPECT_NE(r.error().text().find("invalid type"), std::string::npos) << r.error().text();
    }
  }
  EXPECT_NE(read_ice_server(parse(R"({"username":"u"})")).error().text().find("missing field `urls`"), std::string::npos);
}

// The limit of two STUN URLs runs across all servers together. "STUN:S1 " equals stun:s1 once case
// and outer spaces are set aside, so it takes no place; stun:s2 is the second and stun:s3 is
// dropped. TURN URLs do not count.
TEST(IceServerTest, SanitizeKeepsTwoDistinctStunUrls) {
  std::vector<IceServer> in = {{{"stun:s1", "STUN:S1 "}, "", ""}, {{"stun:s2", "stun:s3", "turn:t1"}, "user", "pass"}};
  auto out = sanitize_ice_servers(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].urls, std::vector<std::string>{"stun:s1"});
  EXPECT_EQ(out[1].urls, (std::vector<std::string>{"stun:s2", "turn:t1"}));
  EXPECT_EQ(out[1].username, "user");
  EXPECT_EQ(out[1].credential, "pass");

  // a and b use up both places, so the third server loses its only URL. It and the fourth, which
  // had none, are removed.
  auto dropped = sanitize_ice_servers({{{"stun:a"}, "", ""}, {{"stun:b"}, "", ""}, {{"stun:c"}, "u", "p"}, {{}, "x", "y"}});
  EXPECT_EQ(dropped.size(), 2u) << "a server left without URLs goes with its credentials";
  auto kept = sanitize_ice_servers({{{" stun:x", "stun:", "stuns:x", "stuns:y"}, "", ""}});
  ASSERT_EQ(kept.size(), 1u);
  // All four come back, so not every entry here takes up one of the two places. Kept URLs are
  // passed on as written, with the leading space too.
  EXPECT_EQ(kept[0].urls, (std::vector<std::string>{" stun:x", "stun:", "stuns:x", "stuns:y"}));
  // stun:c is over the limit. The last one is stun:a behind an em space (U+2003), and it goes as
  // well, so trimming is not limited to ASCII spaces.
  auto third = sanitize_ice_servers({{{"stun:a", "stun:b", "stun:c", "\xE2\x80\x83stun:a"}, "", ""}});
  EXPECT_EQ(third[0].urls, (std::vector<std::string>{"stun:a", "stun:b"}));
}

TEST(IceAddressTest, Filter) {
  using boost::asio::ip::make_address;
  // Unspecified, multicast and documentation addresses are refused in turn. Loopback, checked
  // below, is accepted.
  for (const char* rejected : {"0.0.0.0", "::", "224.0.0.1", "239.255.255.250", "ff02::1", "192.0.2.1"}) {
    EXPECT_FALSE(accept_ice_address(make_address(rejected))) << rejected;
  }
  EXPECT_TRUE(accept_ice_address(make_address("127.0.0.1")));
}

// Loss is in 1/256 units. 13 (5.1 %) cuts the cap to 80 %, 12 (4.7 %) and 3 (1.2 %) hold it, and 2
// (0.8 %) raises it by a third: 4800000 becomes 6400000, and 6400000 stops at the budget of
// 8000000. A report without blocks counts as one without loss.
TEST(ReceiverReportTest, CapRule) {
  using namespace std::chrono;
  const auto wall = system_clock::now();
  // The two zeros at the end mean that the receiver has seen no sender report, so these blocks
  // give no round trip and only loss decides.
  auto block = [](std::uint8_t loss) { return rtc::ReportBlock{1, loss, 0, 0, 0, 0, 0}; };
  struct Case {
    std::uint32_t cap, budget;
    std::vector<std::uint8_t> losses;
    std::uint32_t want;
  };
  // At the edges: with losses 1 and 30 the worst block decides, so the cap is cut. 300000 climbs
  // to 500000, more than the third that larger caps gain. 120000 * 0.8 would be 96000, so it stops
  // at 100000.
  for (const Case& c : std::vector<Case>{{6000000, 8000000, {20}, 4800000},
                                         {4800000, 8000000, {0}, 6400000},
                                         {6400000, 8000000, {0}, 8000000},
                                         {6000000, 8000000, {5}, 6000000},
                                         {6000000, 8000000, {12}, 6000000},
                                         {6000000, 8000000, {13}, 4800000},
                                         {6000000, 8000000, {2}, 8000000},
                                         {6000000, 8000000, {3}, 6000000},
                                         {6000000, 8000000, {}, 8000000},
                                         {6000000, 8000000, {1, 30}, 4800000},
                                         {300000, 8000000, {0}, 500000},
                                         {120000, 8000000, {20}, 100000},
                                         {8000000, 8000000, {0}, 8000000}}) {
    // Fresh for each case, because the state carries the smallest round trip from one report to
    // the next.
    RtcpFeedbackState state;
    rtc::ReceiverReport report{1, {}};
    for (auto l : c.losses) report.blocks.push_back(block(l));
    EXPECT_EQ(apply_receiver_report(state, report, c.cap, c.budget, wall), c.want) << c.cap << " loss " << int(c.losses.empty() ? 0 : c.losses[0]);
  }
}

TEST(ReceiverReportTest, RoundTripRise) {
  using namespace std::chrono;
  const auto wall = system_clock::now();
  // The middle 32 bits of the NTP time, in which one second is 65536 ticks. The report's time
  // fields use the same unit.
  const std::uint32_t now = *rtc::ntp_middle_32(wall);
  auto with_rtt = [&](double seconds) {
    // LSR such that now - LSR - DLSR = rtt.
    const auto ticks = static_cast<std::uint32_t>(seconds * 65536.0);
    // The loss of 5 neither cuts nor raises the cap, as CapRule shows, so a change can only come
    // from the round trip. 655 ticks, about 10 ms, stand for the receiver's own delay and must be
    // subtracted again.
    return rtc::ReceiverReport{1, {rtc::ReportBlock{1, 5, 0, 0, 0, now - ticks - 655, 655}}};
  };
  struct Case {
    double min_rtt, rtt;
    bool cut;
  };
  // Neither a plain ratio nor a plain difference explains these: 0.05 to 0.12 is 2.4 times and
  // holds, while 0.2 to 0.33 is 1.65 times and cuts; a rise of 0.09 s cuts at 0.05, while one of
  // 0.1 s holds at 0.2.
  for (const Case& c : std::vector<Case>{{0.05, 0.12, false}, {0.05, 0.14, true}, {0.2, 0.3, false}, {0.2, 0.33, true}}) {
    RtcpFeedbackState state;
    state.min_rtt = c.min_rtt;
    EXPECT_EQ(apply_receiver_report(state, with_rtt(c.rtt), 6000000, 8000000, wall), c.cut ? 4800000u : 6000000u)
        << c.min_rtt << " " << c.rtt;
  }
  RtcpFeedbackState first;
  EXPECT_EQ(apply_receiver_report(first, with_rtt(0.2), 6000000, 8000000, wall), 6000000u) << "the first RTT is the minimum";
  // The tolerance covers the rounding to whole ticks: 0.2 s is 13107.2 ticks and is sent as 13107.
  EXPECT_NEAR(first.min_rtt, 0.2, 0.001);
  RtcpFeedbackState far;
  auto stale = with_rtt(11.0);
  (void)apply_receiver_report(far, stale, 6000000, 8000000, wall);
  // The minimum starts out infinite and is still so, which shows that the report was not taken in.
  EXPECT_TRUE(std::isinf(far.min_rtt)) << "round trips above 10 s are skipped";
}

TEST(PacingTest, RatesIntervalsAndRtpTime) {
  // Three times the bitrate, held between 50 and 120 Mbit/s: 20000000 gives 60000000, 1000000 is
  // lifted to the lower bound, and 50000000 would give 150000000 but stops at the upper one.
  EXPECT_EQ(pacing_rate(20000000), 60000000u);
  EXPECT_EQ(pacing_rate(1000000), 50000000u);
  EXPECT_EQ(pacing_rate(50000000), 120000000u);
  EXPECT_EQ(pacing_rate(0), 50000000u);
  // 64 bytes of overhead are added to each packet: 1252 bytes are 10016 bits, which take 200320 ns
  // at 50 Mbit/s.
  EXPECT_EQ(pacing_interval_ns(1188, 50000000), (1188u + 64) * 8 * 1000000000ull / 50000000);
  // An interval too large for 64 bits becomes the maximum; wrapping round would give a short wait
  // instead.
  EXPECT_EQ(pacing_interval_ns(std::numeric_limits<std::size_t>::max() - 10, 1), std::numeric_limits<std::uint64_t>::max());
  // 33333 us at 90 kHz is 2999.97 ticks, and the fraction is cut off, not rounded.
  EXPECT_EQ(rtp_timestamp(1000, 1000000, 1033333), 1000u + 2999);
  EXPECT_EQ(rtp_timestamp(0xFFFFFFFFu, 0, 1000000), 89999u) << "wraps modulo 2^32";
  // 10^14 us are 9 * 10^12 ticks, far beyond 32 bits; only the low 32 bits are kept.
  EXPECT_EQ(rtp_timestamp(7, 0, 100000000000000ull), static_cast<std::uint32_t>(7 + 9000000000000ull));
}

TEST(DiagnosticsTest, StatsSummary) {
  rtc::StatsReport report;
  for (int i = 0; i < 70; ++i) {
    // c03 has a host name where the others have an IP address, so its family cannot be told and is
    // given as "unknown".
    report.candidates.push_back({fmt::format("c{:02}", i), i % 2 == 0, "host", "udp4", i == 3 ? "abc.local" : "10.0.0.1"});
  }
  for (int i = 0; i < 30; ++i) {
    // The last pair names a remote candidate that is not in the report. It has the most responses,
    // so it is among the pairs kept.
    rtc::StatsCandidatePair p{"c00", i == 29 ? "missing" : "c01", false, "waiting"};
    p.responses_received = static_cast<std::uint64_t>(i);
    p.requests_sent = 1;
    report.pairs.push_back(p);
  }
  report.pairs[5].nominated = true;
  report.pairs[9].nominated = true;
  report.pairs[9].rtt_seconds = std::numeric_limits<double>::quiet_NaN();
  Json s = summarize_route_stats(report);
  // The lists are cut to 64 candidates and 24 pairs, but the counts and sums cover the whole
  // report: all 70 candidates and the requests of all 30 pairs.
  EXPECT_EQ(s["candidateInventory"].size(), 64u);
  EXPECT_EQ(s["omittedCandidates"], 6);
  EXPECT_EQ(s["localCandidates"].get<int>() + s["remoteCandidates"].get<int>(), 70);
  EXPECT_EQ(s["pairs"].size(), 24u);
  EXPECT_EQ(s["pairCount"], 30);
  EXPECT_EQ(s["omittedPairs"], 6);
  EXPECT_EQ(s["requestsSent"], 30);
  // Pairs 9 and 5 are nominated and come first, 9 ahead of 5 for its responses; then the rest
  // follow from 29 downwards.
  EXPECT_EQ(s["pairs"][0]["responsesReceived"], 9) << "nominated first, then by responses";
  EXPECT_EQ(s["pairs"][1]["responsesReceived"], 5);
  EXPECT_EQ(s["pairs"][2]["responsesReceived"], 29);
  // Pair 9 has a NaN round trip, which JSON cannot hold, so it becomes null. Pair 5, whose value
  // was never set, shows 0.0.
  EXPECT_TRUE(s["pairs"][0]["rttSeconds"].is_null());
  EXPECT_EQ(s["pairs"][1]["rttSeconds"].dump(), "0.0");
  bool unknown = false;
  for (auto& c : s["candidateInventory"]) unknown = unknown || c["family"] == "unknown";
  EXPECT_TRUE(unknown);
  // It is the remote side that is looked at, the one pair 29 could not resolve.
  bool missing_local_is_null = false;
  for (auto& p : s["pairs"]) missing_local_is_null = missing_local_is_null || p["remote"].is_null();
  EXPECT_TRUE(missing_local_is_null);
  // An empty report still gives every key, in alphabetical order, with empty lists and zeros.
  EXPECT_EQ(summarize_route_stats({}).dump(),
            R"({"candidateInventory":[],"localCandidates":0,"omittedCandidates":0,"omittedPairs":0,"pairCount":0,"pairs":[],)"
            R"("remoteCandidates":0,"requestsReceived":0,"requestsSent":0,"responsesReceived":0,"responsesSent":0,"schema":1})");
  EXPECT_TRUE(s["pairs"][0].dump().starts_with(R"({"bytesReceived":0,"bytesSent":0,"local":)"));
}

// The text is compared whole, so the order of the keys counts. candidate and reason are written as
// null when not given, never left out.
TEST(SignalTest, KeysInOrderAllPresent) {
  OrderedJson candidate = {{"candidate", "candidate:1 1 udp 1 10.0.0.1 5 typ host"}, {"sdpMid", "0"}};
  EXPECT_EQ(native_video_signal("r1", "failed", nullptr, "closed").dump(),
            R"({"id":"r1","kind":"failed","candidate":null,"reason":"closed"})");
  EXPECT_TRUE(native_video_signal("r1", "ice", &candidate, std::nullopt).dump().ends_with(R"("sdpMid":"0"},"reason":null})"));
}

}  // namespace
}  // namespace pexolan::native_video
