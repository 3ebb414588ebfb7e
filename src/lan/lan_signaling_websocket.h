// The WebSocket layer of LAN rooms (RFC 6455 over plain TCP, no extensions): the
// opening handshakes of both sides, an incremental frame reader with the room's
// message and frame limits, and frame writers.
//
// The framing is our own so that the protocol's rules hold exactly: Close frames
// carry no status code, a Ping or Pong is surfaced to the caller (and answered by
// it), and nothing is sent that the caller did not ask for.
#pragma once

#include "common/result.h"
#include "lan/lan_signaling_protocol.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::lan {

enum class WsOpcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

enum class WsMessageType : std::uint8_t { Text, Binary, Ping, Pong, Close };

struct WsMessage {
  WsMessageType type = WsMessageType::Text;
  std::string payload;  // a Text payload is valid UTF-8
};

// Decodes the frames a peer sends. Bytes are read into prepare()/commit(); next()
// gives one complete message (control frames as their own messages, data frames
// joined) or reports a violation, after which the reader is unusable.
class WsReader {
 public:
  // peer_masks: frames from a client are masked, frames from a server are not; a
  // frame of the other kind is a violation.
  explicit WsReader(bool peer_masks, std::size_t max_message = kLanMaxMessageBytes);

  enum class Status : std::uint8_t { NeedMore, Ready, Violation };

  // Room for at least `at_least` more bytes at the end of the buffer.
  std::span<char> prepare(std::size_t at_least = 16384);
  void commit(std::size_t count);
  // Bytes that were read past the opening handshake.
  void append(std::string_view bytes);

  // Violations: reserved bits or opcodes, a control frame fragmented or over 125
  // bytes, a continuation without a message or a new message inside one, a frame
  // or message over the limit, a text message that is not UTF-8, a wrong mask bit.
  Status next(WsMessage& out);

 private:
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool peer_masks_;
  std::size_t max_message_;
  bool in_message_ = false;
  WsMessageType message_type_ = WsMessageType::Text;
  std::string message_;
};

// A frame the server sends (unmasked).
void append_ws_frame(std::string& out, WsOpcode opcode, std::string_view payload);
std::string ws_frame(WsOpcode opcode, std::string_view payload);
// A frame a client sends, masked with `key`.
void append_masked_ws_frame(std::string& out, WsOpcode opcode, std::string_view payload,
                            std::array<std::uint8_t, 4> key);

// Masking keys from the kernel's random source, drawn in batches.
class MaskKeys {
 public:
  std::array<std::uint8_t, 4> next();

 private:
  std::array<std::uint8_t, 256> pool_{};
  std::size_t used_ = 256;
};

enum class WsRead : std::uint8_t { Message, Violation, Failed };

// Reads from `socket` until `reader` has the next message (Message), finds a
// violation, or the socket fails or ends (Failed).
boost::asio::awaitable<WsRead> read_ws_message(boost::asio::ip::tcp::socket& socket, WsReader& reader,
                                               WsMessage& out);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string ws_accept_key(std::string_view key);

// Reads the client's opening handshake and, when it is a valid WebSocket upgrade
// (GET, HTTP/1.1, Upgrade and Connection tokens, version 13, a 16-byte key), answers
// 101. Any path is accepted and no other header is checked. Sends nothing on
// failure. Bytes after the request go to `reader`. The caller bounds the time.
boost::asio::awaitable<bool> ws_server_handshake(boost::asio::ip::tcp::socket& socket,
                                                 WsReader& reader);

// Sends the opening handshake for the path "/" with `host` as Host header and no
// subprotocol or extension, and checks the 101 answer and its accept key. Bytes
// after the answer go to `reader`. The caller bounds the time.
boost::asio::awaitable<bool> ws_client_handshake(boost::asio::ip::tcp::socket& socket,
                                                 std::string_view host, WsReader& reader);

}  // namespace pexolan::lan
