// The far side's candidates as the adapter hands them to the ICE agent: one
// candidate per transport address, whether trickled or written in the answer.
#include "platform/rtc/peer.h"

#include <gtest/gtest.h>

namespace pexolan::rtc {
namespace {

TEST(RepeatedCandidates, OnlyTheFirstAtEachTransportAddressStays) {
  const std::string host = "a=candidate:1 1 udp 2122260223 10.0.0.5 50000 typ host generation 0";
  const std::string srflx_same = "a=candidate:2 1 udp 1686052607 10.0.0.5 50000 typ srflx raddr 10.0.0.5 rport 50000";
  const std::string tcp_same = "a=candidate:3 1 tcp 1518280447 10.0.0.5 50000 typ host tcptype passive";
  const std::string other_port = "a=candidate:4 1 udp 41885439 10.0.0.5 50001 typ relay raddr 10.0.0.5 rport 50000";
  const std::string trickled_before = "a=candidate:5 1 udp 2122194687 10.0.0.6 40000 typ host";
  const std::string not_a_candidate = "a=candidate:garbage";
  const std::string sdp = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n" + host + "\r\n" + srflx_same + "\r\n" + tcp_same +
                          "\r\n" + other_port + "\r\n" + trickled_before + "\r\n" + not_a_candidate + "\r\n" +
                          "a=end-of-candidates\r\n";
  std::vector<CandidateLine> known = {*parse_candidate_line(trickled_before)};
  const std::string kept = drop_repeated_candidates(sdp, known);
  EXPECT_EQ(kept, "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n" + host + "\r\n" + tcp_same + "\r\n" + other_port + "\r\n" +
                      not_a_candidate + "\r\n" + "a=end-of-candidates\r\n");
  ASSERT_EQ(known.size(), 4u) << "the trickled one and the three kept";
  // A later trickled candidate at a known address is a repeat as well.
  EXPECT_TRUE(std::any_of(known.begin(), known.end(), [&](const CandidateLine& k) {
    return same_transport_address(k, *parse_candidate_line(srflx_same));
  }));
  EXPECT_EQ(drop_repeated_candidates(sdp, known).find("typ srflx"), std::string::npos);
}

}  // namespace
}  // namespace pexolan::rtc
