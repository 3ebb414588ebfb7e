// The binary frames that carry one tunnel packet per data-channel message between two
// native peers, and the ids that tie a peer's signals together.
//
//   data (2) / datagram (3): tag, L (1..64), session id (L bytes, UTF-8),
//                            sequence (4 bytes, big-endian), the packet's bytes
//   control (4):             tag, the packet's compact JSON (at most 4096 bytes in all)
#pragma once

#include "common/result.h"
#include "tunnels/port_tunnel_records.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace pexolan::tunnels {

inline constexpr std::uint8_t kDataFrameTag = 2;
inline constexpr std::uint8_t kDatagramFrameTag = 3;
inline constexpr std::uint8_t kControlFrameTag = 4;
inline constexpr std::size_t kMaxFrameSessionId = 64;
inline constexpr std::size_t kMaxControlFrame = 4096;
inline constexpr std::size_t kMaxTunnelSignalId = 64;

// Which data channel a frame travels on.
enum class FrameChannel : std::uint8_t { Reliable, Datagram };

// A finished frame, shared and immutable from here on.
using Frame = std::shared_ptr<const Bytes>;

struct EncodedFrame {
  FrameChannel channel = FrameChannel::Reliable;
  Frame bytes;
};

Result<EncodedFrame> encode_tunnel_frame(const Packet& packet);
Result<Packet> decode_tunnel_frame(std::span<const std::uint8_t> message);

// 1..64 bytes, each an ASCII letter, digit, '-' or '_'.
bool is_valid_tunnel_signal_id(std::string_view id);
// 16 random bytes as 32 lowercase hex digits.
Result<std::string> new_tunnel_signal_id();

}  // namespace pexolan::tunnels
