// The frame packet's byte layout, its reader and the classification of channel messages.
#include "capture/video_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pexolan::capture {
namespace {

// Parentheses matter here: they ask for size copies of fill, whereas braces would be read as a
// list of the two values.
FrameBytes payload_of(std::size_t size, std::uint8_t fill = 0x42) { return FrameBytes(size, fill); }

// Pins the 28 header bytes by hand: magic at 0, version at 4, flags at 5, two reserved bytes, then
// width at 8, height at 12, sequence at 16 and timestamp at 20. Numbers are little-endian, so 1920
// (0x0780) is written 80 07 and 1080 (0x0438) is written 38 04.
TEST(VideoFramePacket, KeyframeHeaderIsByteExact) {
  const FrameBytes payload = {0, 0, 0, 1, 0x65};
  const FrameBytes packet = build_video_frame_packet(payload, 1920, 1080, 1, 0, true);
  const FrameBytes expected_header = {'K', 'B', 'N', 'V', 0x01, 0x01, 0x00, 0x00, 0x80, 0x07,
                                      0x00, 0x00, 0x38, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                      0,    0,    0,    0,    0,    0,    0,    0};
  ASSERT_EQ(packet.size(), kVideoFramePacketHeaderSize + payload.size());
  EXPECT_EQ(FrameBytes(packet.begin(), packet.begin() + 28), expected_header);
  // The header has no length field, so the payload is whatever follows it up to the end of the
  // packet.
  EXPECT_EQ(FrameBytes(packet.begin() + 28, packet.end()), payload);
}

TEST(VideoFramePacket, RoundTripsEveryFieldIncludingTheUnalignedTimestamp) {
  const FrameBytes payload = payload_of(3, 7);
  const std::uint64_t timestamp = 0x0102030405060708ull;
  const FrameBytes packet = build_video_frame_packet(payload, 8192, 1, 0xFFFFFFFFu, timestamp, false);
  // Read from an odd offset too, so no field can rely on alignment.
  FrameBytes shifted(packet.size() + 1, 0);
  std::copy(packet.begin(), packet.end(), shifted.begin() + 1);
  for (std::span<const std::uint8_t> bytes : {std::span<const std::uint8_t>(packet),
                                              std::span<const std::uint8_t>(shifted).subspan(1)}) {
    auto read = read_video_frame_packet(bytes);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->keyframe);
    EXPECT_EQ(read->width, 8192u);
    EXPECT_EQ(read->height, 1u);
    EXPECT_EQ(read->sequence, 0xFFFFFFFFu);
    EXPECT_EQ(read->timestamp_us, timestamp);
    EXPECT_EQ(FrameBytes(read->payload.begin(), read->payload.end()), payload);
  }
  // The round trip alone would pass if writer and reader shared a wrong byte order, so the ends of
  // the timestamp are checked directly: lowest byte first at 20, highest at 27.
  EXPECT_EQ(packet[20], 0x08);
  EXPECT_EQ(packet[27], 0x01);
}

TEST(VideoFramePacket, PayloadSizeLimits) {
  EXPECT_EQ(build_video_frame_packet(payload_of(1), 2, 2, 1, 0, false).size(), 29u);
  const FrameBytes largest = build_video_frame_packet(payload_of(kMaxVideoFramePayload), 2, 2, 1, 0, false);
  // 16,777,216 payload bytes plus the 28 of the header. The limit is inclusive, so the reader
  // still accepts this packet, and one more byte is too many.
  EXPECT_EQ(largest.size(), 16'777'244u);
  EXPECT_TRUE(read_video_frame_packet(largest));
  FrameBytes too_large = largest;
  too_large.push_back(0);
  EXPECT_FALSE(read_video_frame_packet(too_large));
  const FrameBytes header_only = build_video_frame_packet({}, 2, 2, 1, 0, false);
  EXPECT_FALSE(read_video_frame_packet(header_only));
}

// One header byte changed from a valid packet, and what the reader must make of it.
struct HeaderCase {
  const char* name;
  std::size_t offset;
  std::uint8_t value;
  FrameMessageType expected;
};

class PacketHeaderRules : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PacketHeaderRules, Classify) {
  // The base packet is valid, so the changed byte alone decides the result. Its sides matter to
  // two cases: 640 is 80 02 00 00, and 1 in byte 11 makes it 16,777,856; 360 is 68 01 00 00, and
  // 0x21 in byte 13 makes it 0x2168, or 8552, above 8192.
  FrameBytes packet = build_video_frame_packet(payload_of(10), 640, 360, 5, 99, false);
  packet[GetParam().offset] = GetParam().value;
  EXPECT_EQ(recognise_frame_message(FrameChannelMessage::Kind::Binary, packet), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Header, PacketHeaderRules,
    ::testing::Values(HeaderCase{"keyframe_flag", 5, 1, FrameMessageType::VideoPacket},
                      HeaderCase{"version_2", 4, 2, FrameMessageType::JpegImage},
                      HeaderCase{"version_0", 4, 0, FrameMessageType::JpegImage},
                      HeaderCase{"flags_2", 5, 2, FrameMessageType::JpegImage},
                      HeaderCase{"reserved_6", 6, 1, FrameMessageType::JpegImage},
                      HeaderCase{"reserved_7", 7, 0x80, FrameMessageType::JpegImage},
                      HeaderCase{"magic", 3, 'W', FrameMessageType::JpegImage},
                      HeaderCase{"width_high_byte", 11, 1, FrameMessageType::JpegImage},
                      HeaderCase{"height_above_8192", 13, 0x21, FrameMessageType::JpegImage}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameMessages, ClassifiesTicksNoticesImagesAndSideLimits) {
  using Kind = FrameChannelMessage::Kind;
  const FrameBytes tick = {0x00};
  EXPECT_EQ(recognise_frame_message(Kind::Binary, tick), FrameMessageType::RepeatTick);
  // The message kind counts before the contents: the byte that was a tick is a notice when it
  // comes as text.
  EXPECT_EQ(recognise_frame_message(Kind::Text, tick), FrameMessageType::FallbackNotice);
  // Binary messages that are neither a tick nor a valid packet fall through to JpegImage, with or
  // without JPEG's own marker: a wrong byte, a second byte, no bytes at all and a bare magic end
  // there.
  EXPECT_EQ(recognise_frame_message(Kind::Binary, FrameBytes{0x01}), FrameMessageType::JpegImage);
  EXPECT_EQ(recognise_frame_message(Kind::Binary, FrameBytes{0x00, 0x00}), FrameMessageType::JpegImage);
  EXPECT_EQ(recognise_frame_message(Kind::Binary, FrameBytes{}), FrameMessageType::JpegImage);
  EXPECT_EQ(recognise_frame_message(Kind::Binary, FrameBytes{'K', 'B', 'N', 'V'}), FrameMessageType::JpegImage);
  EXPECT_EQ(recognise_frame_message(Kind::Binary, FrameBytes{0xFF, 0xD8, 0xFF}), FrameMessageType::JpegImage);
  const FrameChannelMessage notice = FrameChannelMessage::text(fallback_notice_text("window_closed"));
  EXPECT_EQ(notice.as_text(), R"({"type":"fallback","reason":"window_closed"})");
  EXPECT_EQ(recognise_frame_message(notice), FrameMessageType::FallbackNotice);

  for (auto [width, height, valid] : {std::tuple{1u, 1u, true}, std::tuple{8192u, 8192u, true},
                                      std::tuple{0u, 1u, false}, std::tuple{1u, 0u, false},
                                      std::tuple{8193u, 1u, false}, std::tuple{1u, 8193u, false}}) {
    // It is the reader that is asked about the sides: 1 and 8192 pass, 0 and 8193 do not, each bad
    // side being tried with the other one valid.
    const FrameBytes packet = build_video_frame_packet(payload_of(1), width, height, 1, 0, true);
    EXPECT_EQ(read_video_frame_packet(packet).has_value(), valid) << width << "x" << height;
  }
}

}  // namespace
}  // namespace pexolan::capture
