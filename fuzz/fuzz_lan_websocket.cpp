// The LAN room's WebSocket frame reader on any bytes a LAN host sends, fed in pieces
// of any size: whatever the cut, it yields the same messages and the same violation
// as a plain reading of the whole stream; a message keeps the room's limits, a text
// is UTF-8, and messages written back as frames read the same again.
//
// Input: a first byte of settings (bit 0: the peer masks, as a client does; bit 1: a
// small message limit of 16 bytes per set bit of bits 2-7 instead of the room's), then
// the stream. The cuts come from a generator seeded by the stream's length.
#include "common/utf8.h"
#include "fuzz_check.h"
#include "lan/lan_signaling_websocket.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace pexolan::lan;
using pexolan::fuzzing::check;

struct Reading {
  std::vector<WsMessage> messages;
  bool violation = false;
};

bool same(const WsMessage& a, const WsMessage& b) { return a.type == b.type && a.payload == b.payload; }

bool same(const Reading& a, const Reading& b) {
  return a.violation == b.violation &&
         std::equal(a.messages.begin(), a.messages.end(), b.messages.begin(), b.messages.end(),
                    [](const WsMessage& x, const WsMessage& y) { return same(x, y); });
}

// RFC 6455 read plainly from a whole stream: frames first, then messages from them.
// A frame cut short by the end of the stream ends the reading without a violation,
// unless its header is already wrong.
Reading read_whole(std::string_view stream, bool peer_masks, std::size_t limit) {
  Reading out;
  std::optional<WsMessageType> open;  // the type of a fragmented message in progress
  std::string joined;
  std::size_t at = 0;
  for (;;) {
    if (stream.size() - at < 2) return out;
    const auto b0 = static_cast<std::uint8_t>(stream[at]);
    const auto b1 = static_cast<std::uint8_t>(stream[at + 1]);
    const bool fin = b0 & 0x80;
    const unsigned opcode = b0 & 0x0f;
    const bool masked = b1 & 0x80;
    if ((b0 & 0x70) != 0 || masked != peer_masks) {
      out.violation = true;
      return out;
    }
    const unsigned short_length = b1 & 0x7f;
    const std::size_t length_bytes = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
    const std::size_t header = 2 + length_bytes + (masked ? 4 : 0);
    if (stream.size() - at < header) return out;
    std::uint64_t length = short_length < 126 ? short_length : 0;
    for (std::size_t i = 0; i < length_bytes; ++i) length = length << 8 | static_cast<std::uint8_t>(stream[at + 2 + i]);
    const bool control = opcode >= 8;
    const bool refused =
        length > (std::uint64_t{1} << 63) - 1 ||
        (control ? (opcode > 10 || !fin || length > 125)
                 : (opcode > 2 || (opcode == 0) != open.has_value() || joined.size() + length > limit));
    if (refused) {
      out.violation = true;
      return out;
    }
    if (stream.size() - at - header < length) return out;
    std::string payload(stream.substr(at + header, static_cast<std::size_t>(length)));
    if (masked) {
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= stream[at + header - 4 + i % 4];
    }
    at += header + static_cast<std::size_t>(length);
    std::optional<WsMessage> message;
    if (control) {
      message = WsMessage{opcode == 8 ? WsMessageType::Close : opcode == 9 ? WsMessageType::Ping : WsMessageType::Pong,
                          std::move(payload)};
    } else {
      if (opcode != 0) open = opcode == 1 ? WsMessageType::Text : WsMessageType::Binary;
      joined += payload;
      if (fin) {
        message = WsMessage{*open, std::move(joined)};
        open.reset();
        joined.clear();
      }
    }
    if (!message) continue;
    if (message->type == WsMessageType::Text && !pexolan::is_valid_utf8(message->payload)) {
      out.violation = true;
      return out;
    }
    out.messages.push_back(std::move(*message));
  }
}

// The reader fed in pieces, alternately through prepare()/commit() and append().
Reading read_in_pieces(std::string_view stream, bool peer_masks, std::size_t limit) {
  WsReader reader(peer_masks, limit);
  Reading out;
  std::uint32_t state = static_cast<std::uint32_t>(stream.size()) * 2654435761u + 1;
  bool through_prepare = true;
  while (!stream.empty()) {
    state = state * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(stream.size(), 1 + (state >> 16) % 97);
    if (through_prepare) {
      const std::span<char> room = reader.prepare(1 + (state >> 8) % piece);
      const std::size_t n = std::min(piece, room.size());
      std::memcpy(room.data(), stream.data(), n);
      reader.commit(n);
      stream.remove_prefix(n);
    } else {
      reader.append(stream.substr(0, piece));
      stream.remove_prefix(piece);
    }
    through_prepare = !through_prepare;
    for (;;) {
      WsMessage message;
      const WsReader::Status status = reader.next(message);
      if (status == WsReader::Status::NeedMore) break;
      if (status == WsReader::Status::Violation) {
        out.violation = true;
        return out;
      }
      out.messages.push_back(std::move(message));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool peer_masks = data[0] & 0x01;
  const std::size_t limit = (data[0] & 0x02) ? 16 * static_cast<std::size_t>(data[0] >> 2) : kLanMaxMessageBytes;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  const Reading whole = read_whole(stream, peer_masks, limit);
  const Reading pieces = read_in_pieces(stream, peer_masks, limit);
  check(same(whole, pieces));

  std::string written;
  std::uint8_t key = 0;
  for (const WsMessage& message : pieces.messages) {
    const bool control = message.type == WsMessageType::Close || message.type == WsMessageType::Ping ||
                         message.type == WsMessageType::Pong;
    check(message.payload.size() <= (control ? 125 : limit));
    if (message.type == WsMessageType::Text) check(pexolan::is_valid_utf8(message.payload));
    const WsOpcode opcode = message.type == WsMessageType::Text     ? WsOpcode::Text
                            : message.type == WsMessageType::Binary ? WsOpcode::Binary
                            : message.type == WsMessageType::Close  ? WsOpcode::Close
                            : message.type == WsMessageType::Ping   ? WsOpcode::Ping
                                                                    : WsOpcode::Pong;
    if (peer_masks) {
      append_masked_ws_frame(written, opcode, message.payload, {key, 0x5a, 0xa5, static_cast<std::uint8_t>(~key)});
      ++key;
    } else {
      append_ws_frame(written, opcode, message.payload);
    }
  }
  Reading again = read_in_pieces(written, peer_masks, limit);
  check(!again.violation);
  again.violation = pieces.violation;
  check(same(again, pieces));
  return 0;
}
