// The frame channel's messages: building and reading the H.264 frame packet, and the
// classification that every reader of a channel applies.
#include "capture/video_pacer.h"

#include <algorithm>

namespace pexolan::capture {

namespace {

// Four separate characters rather than a string literal, which would add a NUL that std::end would
// include in the copy and the comparison.
constexpr std::uint8_t kMagic[4] = {'K', 'B', 'N', 'V'};

// Shifting byte by byte gives little-endian output whatever the host's byte order or the alignment
// of out: 1920 (0x780) is written as 80 07 00 00.
void put_u32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_u64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Starts at the highest byte so each shift makes room for the next lower one: 80 07 00 00 reads
// back as 1920.
std::uint32_t get_u32(const std::uint8_t* in) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

std::uint64_t get_u64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

bool valid_side(std::uint32_t side) { return side >= 1 && side <= kMaxVideoFrameDimension; }

}  // namespace

FrameChannelMessage FrameChannelMessage::text(std::string_view text) {
  FrameChannelMessage message;
  message.kind = Kind::Text;
  message.bytes.assign(text.begin(), text.end());
  return message;
}

FrameChannelMessage FrameChannelMessage::binary(std::span<const std::uint8_t> bytes) {
  FrameChannelMessage message;
  message.kind = Kind::Binary;
  message.bytes.assign(bytes.begin(), bytes.end());
  return message;
}

FrameBytes build_video_frame_packet(std::span<const std::uint8_t> payload, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t sequence,
                                    std::uint64_t timestamp_us, bool keyframe) {
  // The empty buffer makes the other overload allocate, and the layout stays defined in one place.
  return build_video_frame_packet(payload, width, height, sequence, timestamp_us, keyframe, {});
}

FrameBytes build_video_frame_packet(std::span<const std::uint8_t> payload, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t sequence,
                                    std::uint64_t timestamp_us, bool keyframe, FrameBytes into) {
  FrameBytes packet = std::move(into);
  // Sets the exact packet length, cutting off the tail of a longer packet the buffer held before.
  // The payload must not point into that buffer, because resizing may move it.
  packet.resize(kVideoFramePacketHeaderSize + payload.size());
  std::uint8_t* out = packet.data();
  std::copy(std::begin(kMagic), std::end(kMagic), out);
  out[4] = kVideoFramePacketVersion;
  out[5] = keyframe ? kVideoFrameKeyframeFlag : 0;
  // A reused buffer keeps its old bytes, so the reserved ones have to be zeroed explicitly or the
  // reader would reject the packet.
  out[6] = 0;
  out[7] = 0;
  put_u32(out + 8, width);
  put_u32(out + 12, height);
  put_u32(out + 16, sequence);
  put_u64(out + 20, timestamp_us);
  std::copy(payload.begin(), payload.end(), out + kVideoFramePacketHeaderSize);
  return packet;
}

bool starts_with_packet_magic(std::span<const std::uint8_t> bytes) {
  // The size test comes first because std::equal reads four bytes without checking the span's end.
  return bytes.size() >= 4 && std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin());
}

std::optional<VideoFramePacket> read_video_frame_packet(std::span<const std::uint8_t> bytes) {
  // A bare header without payload is rejected too, and every fixed offset read below is then
  // within bounds.
  if (bytes.size() <= kVideoFramePacketHeaderSize ||
      bytes.size() > kVideoFramePacketHeaderSize + kMaxVideoFramePayload) {
    return std::nullopt;
  }
  const std::uint8_t* in = bytes.data();
  // Any flag bit besides the keyframe one fails here, so the plain comparison that sets keyframe
  // is enough.
  if (!starts_with_packet_magic(bytes) || in[4] != kVideoFramePacketVersion || in[5] > 1 ||
      in[6] != 0 || in[7] != 0) {
    return std::nullopt;
  }
  VideoFramePacket packet;
  packet.keyframe = in[5] == kVideoFrameKeyframeFlag;
  packet.width = get_u32(in + 8);
  packet.height = get_u32(in + 12);
  if (!valid_side(packet.width) || !valid_side(packet.height)) return std::nullopt;
  packet.sequence = get_u32(in + 16);
  packet.timestamp_us = get_u64(in + 20);
  packet.payload = bytes.subspan(kVideoFramePacketHeaderSize);
  return packet;
}

FrameMessageType recognise_frame_message(FrameChannelMessage::Kind kind,
                                         std::span<const std::uint8_t> bytes) {
  if (kind == FrameChannelMessage::Kind::Text) return FrameMessageType::FallbackNotice;
  // A zero byte alone would otherwise fall through to JpegImage. So does a packet that breaks any
  // header rule, since JPEG data itself is not checked.
  if (bytes.size() == 1 && bytes[0] == kRepeatTickByte) return FrameMessageType::RepeatTick;
  if (read_video_frame_packet(bytes)) return FrameMessageType::VideoPacket;
  return FrameMessageType::JpegImage;
}

std::string fallback_notice_text(std::string_view reason) {
  std::string text = R"({"type":"fallback","reason":")";
  text.append(reason);
  text.append("\"}");
  return text;
}

}  // namespace pexolan::capture
