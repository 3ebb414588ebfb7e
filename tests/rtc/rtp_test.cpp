// RTP and RTCP wire forms.
#include "platform/rtc/rtp.h"

#include <gtest/gtest.h>

namespace pexolan::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RtpTest, HeaderAndExtensionsRoundTrip) {
  RtpHeader h{102, 65535, 0xFFFFFFF0u, 0xCAFEBABE, true, {{1, {0x12, 0x34}}, playout_delay_extension(0, 0)}};
  Bytes payload{0x65, 1, 2, 3};
  auto bytes = serialize_rtp(h, payload);
  ASSERT_TRUE(bytes);
  // 12 fixed + 4 extension header + (3 + 4 = 7, padded to 8) + payload.
  EXPECT_EQ(bytes->size(), 12u + 4 + 8 + 4);
  EXPECT_EQ((*bytes)[0], 0x90);
  EXPECT_EQ((*bytes)[1], 0x80 | 102);
  auto parsed = parse_rtp(*bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header, h);
  EXPECT_EQ(parsed->payload, payload);
  EXPECT_EQ(rtp_extension_offset(*bytes, 1), std::optional<std::size_t>(17));
  EXPECT_EQ(playout_delay_extension(0, 0).data, (Bytes{0, 0, 0}));
  EXPECT_EQ(playout_delay_extension(10, 20).data, (Bytes{0x00, 0xA0, 0x14}));
}

TEST(RtpTest, RefusedAndMalformed) {
  EXPECT_FALSE(serialize_rtp({102, 0, 0, 0, false, {{15, {1}}}}, {}));
  EXPECT_FALSE(serialize_rtp({102, 0, 0, 0, false, {{1, Bytes(17)}}}, {}));
  EXPECT_FALSE(parse_rtp(Bytes(11)));
  EXPECT_FALSE(parse_rtp(Bytes{0x90, 102, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 2}));  // extension past the end
  EXPECT_FALSE(parse_rtp(Bytes{0xA0, 102, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}));             // padding past the payload
}

TEST(RtcpTest, CompoundOfEveryKindRoundTrips) {
  std::vector<RtcpPacket> packets = {
      ReceiverReport{7, {ReportBlock{9, 20, -3, 70000, 12, 0xAABBCCDD, 65536}}},
      PictureLossIndication{7, 9},
      FullIntraRequest{7, {9}},
      GenericNack{7, 9, {65535, 0, 100}},
      ReceiverReport{7, {}},
      // Feedback of kinds not read here, and another packet type, pass as what they are.
      OtherRtcp{205, 4},
      OtherRtcp{206, 15},
      OtherRtcp{202, 0},
  };
  auto parsed = parse_rtcp(serialize_rtcp(packets));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, packets);
}

TEST(RtcpTest, NackBitmaskNamesEveryLostPacket) {
  // PID 65534, BLP bits 0 and 2: 65534, 65535, 1 (the bitmask wraps with the numbers).
  Bytes nack{0x81, 205, 0, 3, 0, 0, 0, 7, 0, 0, 0, 9, 0xFF, 0xFE, 0x00, 0x05};
  auto parsed = parse_rtcp(nack);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(std::get<GenericNack>((*parsed)[0]).lost, (std::vector<std::uint16_t>{65534, 65535, 1}));
}

TEST(RtcpTest, MalformedBatchesFail) {
  EXPECT_FALSE(parse_rtcp(Bytes{0x81, 201, 0, 1, 0, 0, 0, 7}));  // claims a block it lacks
  EXPECT_FALSE(parse_rtcp(Bytes{0x80, 201, 0, 5, 0, 0, 0, 7}));  // length past the datagram
  EXPECT_FALSE(parse_rtcp(Bytes{0x40, 201, 0, 1, 0, 0, 0, 7}));  // version 1
  auto other = parse_rtcp(Bytes{0x80, 202, 0, 1, 0, 0, 0, 7});   // SDES is passed on as another kind
  ASSERT_TRUE(other);
  EXPECT_EQ(std::get<OtherRtcp>((*other)[0]).packet_type, 202);
}

TEST(RtcpTest, NtpMiddleBits) {
  using namespace std::chrono;
  EXPECT_EQ(ntp_middle_32(system_clock::time_point{}), static_cast<std::uint32_t>(2208988800ull * 65536ull));
  EXPECT_EQ(ntp_middle_32(system_clock::time_point{} + milliseconds(500)),
            static_cast<std::uint32_t>(2208988800ull * 65536ull + 32768));
  EXPECT_FALSE(ntp_middle_32(system_clock::time_point{} - seconds(1)));
}

}  // namespace
}  // namespace pexolan::rtc
