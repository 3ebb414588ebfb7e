/*
 * Converts packets to and from the binary messages carried by the tunnel channels, and makes and
 * checks the ids that tie signals to a peer. Packets with data get a compact binary header, and
 * the rest travel as JSON behind a tag byte. The first byte tells the decoder which form follows,
 * and lengths are checked before the fields they cover are read.
 */
#include "tunnels/native_tunnel_frames.h"

#include "common/encoding.h"
#include "common/token.h"
#include "common/utf8.h"

#include <array>

namespace pexolan::tunnels {

Result<EncodedFrame> encode_tunnel_frame(const Packet& packet) {
  if (packet.carries_data()) {
    const std::size_t id_length = packet.session.size();
    if (id_length > kMaxFrameSessionId) return fail("Invalid session ID");
    // Layout: tag, id length, id, four sequence bytes, data. The 6 covers the two leading bytes
    // and the sequence, so a 4-byte id with 100 bytes of data makes 110.
    auto frame = std::make_shared<Bytes>(6 + id_length + packet.data.size());
    std::uint8_t* out = frame->data();
    const bool datagram = packet.kind == PacketKind::Datagram;
    *out++ = datagram ? kDatagramFrameTag : kDataFrameTag;
    *out++ = static_cast<std::uint8_t>(id_length);
    out = std::copy(packet.session.begin(), packet.session.end(), out);
    // Highest byte first, whatever the machine's byte order: sequence 258 is written as 0, 0, 1,
    // 2. The decoder rebuilds it in the same order.
    for (int shift = 24; shift >= 0; shift -= 8) *out++ = static_cast<std::uint8_t>(packet.sequence >> shift);
    std::copy(packet.data.begin(), packet.data.end(), out);
    return EncodedFrame{datagram ? FrameChannel::Datagram : FrameChannel::Reliable, std::move(frame)};
  }
  const std::string json = write_packet_json(packet);
  auto frame = std::make_shared<Bytes>(1 + json.size());
  (*frame)[0] = kControlFrameTag;
  std::copy(json.begin(), json.end(), frame->begin() + 1);
  return EncodedFrame{FrameChannel::Reliable, std::move(frame)};
}

Result<Packet> decode_tunnel_frame(std::span<const std::uint8_t> message) {
  if (message.empty()) return fail("Empty tunnel frame");
  const std::uint8_t tag = message[0];
  if (tag == kDataFrameTag || tag == kDatagramFrameTag) {
    if (message.size() < 6) return fail("Truncated tunnel data frame");
    const std::size_t id_length = message[1];
    // Must precede the reads below, which trust id_length. With a 4-byte id the message needs at
    // least 10 bytes; exactly 10 is valid and gives empty data.
    if (id_length == 0 || id_length > kMaxFrameSessionId || message.size() < id_length + 6) {
      return fail("Invalid tunnel session header");
    }
    std::string session(reinterpret_cast<const char*>(message.data() + 2), id_length);
    if (!is_valid_utf8(session)) return fail("Invalid tunnel session UTF-8");
    std::uint32_t sequence = 0;
    for (std::size_t i = 0; i < 4; ++i) sequence = (sequence << 8) | message[2 + id_length + i];
    Bytes data(message.begin() + static_cast<std::ptrdiff_t>(6 + id_length), message.end());
    return tag == kDataFrameTag ? Packet::stream_data(std::move(session), sequence, std::move(data))
                                : Packet::datagram(std::move(session), sequence, std::move(data));
  }
  if (tag == kControlFrameTag) {
    if (message.size() > kMaxControlFrame) return fail("Tunnel control frame too large");
    const std::string_view json(reinterpret_cast<const char*>(message.data() + 1), message.size() - 1);
    auto packet = read_packet_json(json);
    // The parser's own error is replaced by one fixed message.
    if (!packet) return fail("Invalid tunnel control JSON");
    return packet;
  }
  return fail("Unknown tunnel frame tag");
}

bool is_valid_tunnel_signal_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxTunnelSignalId) return false;
  for (char c : id) {
    // Explicit ASCII ranges keep the result independent of the locale and refuse every byte of a
    // multi-byte character.
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    if (!allowed) return false;
  }
  return true;
}

Result<std::string> new_tunnel_signal_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto filled = fill_random(bytes); !filled) return filled.error();
  // Sixteen random bytes become 32 characters from 0-9 and a-f, all within the set that
  // is_valid_tunnel_signal_id admits.
  return hex_lower(bytes);
}

}  // namespace pexolan::tunnels
