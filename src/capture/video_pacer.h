// What travels on a capture session's frame channel (the H.264 frame packet, JPEG
// images, repeat ticks, fallback notices) and the frame pacer that releases encoded
// frames onto it on a grid of frame deadlines.
#pragma once

#include "common/broadcast.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pexolan::win {
class MonotonicClock;
}

namespace pexolan::capture {

using FrameBytes = std::vector<std::uint8_t>;
// An encoded frame held by reference while it is queued or is the last one sent.
using SharedFrame = std::shared_ptr<const FrameBytes>;

// One message of a frame channel. The kind never changes on the way: the video
// bridge sends text as WebSocket text and binary as WebSocket binary.
struct FrameChannelMessage {
  enum class Kind : std::uint8_t { Text, Binary };
  Kind kind = Kind::Binary;
  FrameBytes bytes;

  static FrameChannelMessage text(std::string_view text);
  static FrameChannelMessage binary(std::span<const std::uint8_t> bytes);
  std::string_view as_text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  bool operator==(const FrameChannelMessage&) const = default;
};

// Messages every frame channel keeps for lagging receivers.
inline constexpr std::size_t kFrameChannelCapacity = 32;
using FrameSender = broadcast::Sender<FrameChannelMessage>;
using FrameReceiver = broadcast::Receiver<FrameChannelMessage>;

// ---- Video frame packet -------------------------------------------------------------

inline constexpr std::size_t kVideoFramePacketHeaderSize = 28;
inline constexpr std::size_t kMaxVideoFramePayload = 16u * 1024u * 1024u;
inline constexpr std::uint32_t kMaxVideoFrameDimension = 8192;
inline constexpr std::uint8_t kVideoFramePacketVersion = 1;
inline constexpr std::uint8_t kVideoFrameKeyframeFlag = 1;
inline constexpr std::uint8_t kRepeatTickByte = 0x00;

// The header fields of a valid packet and a view of its payload (into the buffer
// that was read; valid as long as that buffer is).
struct VideoFramePacket {
  bool keyframe = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t sequence = 0;
  std::uint64_t timestamp_us = 0;
  std::span<const std::uint8_t> payload;
};

// The 28-byte header ("KBNV", version 1, flags, two reserved zero bytes, width,
// height, sequence, timestamp; little-endian, unaligned) followed by the payload.
// No checks: callers guarantee 1..8192 for the sides and 1 byte..16 MiB of payload.
FrameBytes build_video_frame_packet(std::span<const std::uint8_t> payload, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t sequence,
                                    std::uint64_t timestamp_us, bool keyframe);

// True when the bytes start with "KBNV" (how the pacer tells H.264 from JPEG).
bool starts_with_packet_magic(std::span<const std::uint8_t> bytes);

// The packet in `bytes` when every header rule holds (length 29..16,777,244, magic,
// version 1, flags 0 or 1, reserved bytes 0, sides 1..8192); nothing otherwise.
std::optional<VideoFramePacket> read_video_frame_packet(std::span<const std::uint8_t> bytes);

enum class FrameMessageType { FallbackNotice, RepeatTick, VideoPacket, JpegImage };

// How every reader classifies a channel message: text is a fallback notice, the one
// byte 0x00 a repeat tick, a valid packet a packet, and any other binary a JPEG image.
FrameMessageType recognise_frame_message(FrameChannelMessage::Kind kind,
                                         std::span<const std::uint8_t> bytes);
inline FrameMessageType recognise_frame_message(const FrameChannelMessage& message) {
  return recognise_frame_message(message.kind, message.bytes);
}

// The fallback notice text: {"type":"fallback","reason":"<reason>"}.
std::string fallback_notice_text(std::string_view reason);

}  // namespace pexolan::capture
