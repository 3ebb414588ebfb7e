/*
 * Speaks WebSocket over a plain TCP socket: both opening handshakes, frame decoding and frame
 * building. A handshake runs first and hands the bytes it read past the HTTP header to the
 * WsReader. After that read_ws_message alternates between next(), which takes a message out of the
 * buffer, and a socket read that adds bytes through prepare() and commit(). The frame writers
 * append to a string and leave sending to the caller. A WsReader keeps state between calls, so
 * each connection needs its own, used by one read at a time.
 */
#include "lan/lan_signaling_websocket.h"

#include "common/encoding.h"
#include "common/token.h"
#include "common/utf8.h"
#include "lan/lan_signaling_async.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace pexolan::lan {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kMaxControlPayload = 125;
constexpr std::size_t kHandshakeHeaderLimit = 8192;
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The FIN bit is set on each frame, so nothing is sent fragmented. A size of 125 fits the second
// byte; 300 becomes 126, 0x01, 0x2c; 65536 becomes 127 and eight big-endian bytes. With `masked`
// set, the caller must append the four key bytes next.
void append_header(std::string& out, WsOpcode opcode, std::size_t size, bool masked) {
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
  if (size < 126) {
    out.push_back(static_cast<char>(mask_bit | size));
  } else if (size <= 0xffff) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>((size >> 8) & 0xff));
    out.push_back(static_cast<char>(size & 0xff));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xff));
    }
  }
}

// XOR undoes itself, so the same call masks and unmasks. The key index counts from the first
// payload byte, so `data` must start there.
void apply_mask(char* data, std::size_t size, const std::uint8_t* key) {
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(data[i] ^ key[i & 3]);
}

// Compares whole comma-separated items without regard to case: "keep-alive, Upgrade" contains
// "upgrade", but "upgraded" does not.
bool has_token(std::string_view header_value, std::string_view token) {
  for (auto item : http::token_list(header_value)) {
    if (beast::iequals(item, token)) return true;
  }
  return false;
}

}  // namespace

WsReader::WsReader(bool peer_masks, std::size_t max_message)
    : peer_masks_(peer_masks), max_message_(max_message) {}

// The unread bytes are [begin_, end_). They are moved to the front before the buffer is grown:
// with 100 bytes, begin_ 60, end_ 90 and 50 wanted, 30 bytes move and 70 become free without a
// resize. The span may be larger than asked for, and a later prepare() or append() can invalidate
// it.
std::span<char> WsReader::prepare(std::size_t at_least) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (buffer_.size() - end_ < at_least) {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() - end_ < at_least) buffer_.resize(end_ + at_least);
  }
  return {buffer_.data() + end_, buffer_.size() - end_};
}

void WsReader::commit(std::size_t count) { end_ = std::min(buffer_.size(), end_ + count); }

void WsReader::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::span<char> room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

// Consumes nothing until a whole frame is buffered: begin_ moves only past a complete frame, so
// after NeedMore the same header is simply parsed again. Control frames may come between the
// fragments of a message and leave message_ and in_message_ untouched.
WsReader::Status WsReader::next(WsMessage& out) {
  for (;;) {
    const std::size_t available = end_ - begin_;
    if (available < 2) return Status::NeedMore;
    const auto* head = reinterpret_cast<const std::uint8_t*>(buffer_.data() + begin_);
    const bool fin = (head[0] & 0x80) != 0;
    const std::uint8_t opcode = head[0] & 0x0f;
    const bool masked = (head[1] & 0x80) != 0;
    const std::uint8_t short_length = head[1] & 0x7f;
    // The reserved bits belong to extensions, and none is ever negotiated. Both checks need just
    // the first two bytes, so a bad frame is refused before its payload arrives.
    if ((head[0] & 0x70) != 0 || masked != peer_masks_) return Status::Violation;

    // A masked frame with a 16-bit length has a header of 2 + 2 + 4 = 8 bytes.
    std::size_t header = 2 + (short_length == 126 ? 2 : short_length == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (available < header) return Status::NeedMore;
    std::uint64_t length = short_length;
    if (short_length == 126) {
      length = (std::uint64_t{head[2]} << 8) | head[3];
    } else if (short_length == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | head[2 + i];
      if ((length >> 63) != 0) return Status::Violation;
    }

    const bool control = (opcode & 0x08) != 0;
    if (control) {
      if (opcode != 8 && opcode != 9 && opcode != 10) return Status::Violation;
      if (!fin || length > kMaxControlPayload) return Status::Violation;
    } else {
      if (opcode > 2) return Status::Violation;
      if (opcode == 0 && !in_message_) return Status::Violation;
      if (opcode != 0 && in_message_) return Status::Violation;
      // Tested on the announced length, before the buffer is grown for the payload, so a huge
      // length costs no memory. message_ is empty outside a fragmented message, so the sum holds
      // for first frames too.
      if (length > max_message_ || message_.size() + length > max_message_) return Status::Violation;
    }

    if (available - header < length) {
      // Makes room for the missing part: header 8, length 1000 and 200 bytes available ask for 808
      // more. This may move the buffer and leave `head` dangling, hence the return right after it.
      prepare(header + static_cast<std::size_t>(length) - available);
      return Status::NeedMore;
    }
    char* payload = buffer_.data() + begin_ + header;
    const auto size = static_cast<std::size_t>(length);
    // The key is the last four bytes of the header. Unmasking happens in place, and must happen
    // once per frame, which holds because the frame is consumed on the next line.
    if (masked) apply_mask(payload, size, head + header - 4);
    begin_ += header + size;

    if (control) {
      out.type = opcode == 8 ? WsMessageType::Close : opcode == 9 ? WsMessageType::Ping : WsMessageType::Pong;
      out.payload.assign(payload, size);
      return Status::Ready;
    }
    if (opcode != 0) {
      message_type_ = opcode == 1 ? WsMessageType::Text : WsMessageType::Binary;
      if (fin) {
        out.type = message_type_;
        out.payload.assign(payload, size);
        if (out.type == WsMessageType::Text && !is_valid_utf8(out.payload)) return Status::Violation;
        return Status::Ready;
      }
      in_message_ = true;
      message_.assign(payload, size);
      continue;
    }
    message_.append(payload, size);
    if (!fin) continue;
    in_message_ = false;
    out.type = message_type_;
    out.payload = std::move(message_);
    message_.clear();
    // UTF-8 is checked on the joined text, since a fragment may end in the middle of a character.
    if (out.type == WsMessageType::Text && !is_valid_utf8(out.payload)) return Status::Violation;
    return Status::Ready;
  }
}

void append_ws_frame(std::string& out, WsOpcode opcode, std::string_view payload) {
  append_header(out, opcode, payload.size(), false);
  out.append(payload);
}

std::string ws_frame(WsOpcode opcode, std::string_view payload) {
  std::string out;
  // Ten bytes is the longest unmasked header: two plus an eight-byte length.
  out.reserve(payload.size() + 10);
  append_ws_frame(out, opcode, payload);
  return out;
}

void append_masked_ws_frame(std::string& out, WsOpcode opcode, std::string_view payload,
                            std::array<std::uint8_t, 4> key) {
  append_header(out, opcode, payload.size(), true);
  out.append(reinterpret_cast<const char*>(key.data()), key.size());
  // The payload is masked inside `out`, after the copy, so the caller's bytes stay as they were.
  const std::size_t start = out.size();
  out.append(payload);
  apply_mask(out.data() + start, payload.size(), key.data());
}

std::array<std::uint8_t, 4> MaskKeys::next() {
  // used_ starts at the pool size, so the first call fills the pool; one fill serves 64 keys.
  if (used_ + 4 > pool_.size()) {
    if (!fill_random(pool_)) {
      // The kernel's source does not fail in practice; a fixed pool keeps framing valid.
      pool_.fill(0x5a);
    }
    used_ = 0;
  }
  std::array<std::uint8_t, 4> key{};
  std::memcpy(key.data(), pool_.data() + used_, key.size());
  used_ += key.size();
  return key;
}

asio::awaitable<WsRead> read_ws_message(asio::ip::tcp::socket& socket, WsReader& reader, WsMessage& out) {
  for (;;) {
    // The reader is asked before the socket, because the handshake or an earlier read may have
    // left complete messages in it; reading first could wait for bytes that never come.
    const WsReader::Status status = reader.next(out);
    if (status == WsReader::Status::Ready) co_return WsRead::Message;
    if (status == WsReader::Status::Violation) co_return WsRead::Violation;
    std::span<char> room = reader.prepare();
    auto [ec, count] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()), kNoThrow);
    if (ec) co_return WsRead::Failed;
    reader.commit(count);
  }
}

// Hashes the key's text as sent, without decoding it. The 20-byte SHA-1 digest gives 28 base64
// characters.
std::string ws_accept_key(std::string_view key) {
  std::string input(key);
  input.append(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  return base64_encode(std::span<const std::uint8_t>(digest, size));
}

asio::awaitable<bool> ws_server_handshake(asio::ip::tcp::socket& socket, WsReader& reader) {
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHandshakeHeaderLimit);
  auto [read_error, read_count] = co_await http::async_read(socket, buffer, parser, kNoThrow);
  (void)read_count;
  if (read_error) co_return false;
  const auto& request = parser.get();
  if (!beast::websocket::is_upgrade(request)) co_return false;
  if (!has_token(request[http::field::upgrade], "websocket")) co_return false;
  if (request[http::field::sec_websocket_version] != "13") co_return false;
  const auto key = request[http::field::sec_websocket_key];
  if (key.empty()) co_return false;

  // Names no extension or subprotocol, which declines whatever the client offered.
  std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  response.append(ws_accept_key(std::string_view(key.data(), key.size())));
  response.append("\r\n\r\n");
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(response), kNoThrow);
  (void)written;
  if (write_error) co_return false;
  // A client may send frames right behind its request; those bytes are already in `buffer` and
  // would be lost without this.
  const auto rest = buffer.cdata();
  reader.append(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
  co_return true;
}

asio::awaitable<bool> ws_client_handshake(asio::ip::tcp::socket& socket, std::string_view host,
                                          WsReader& reader) {
  // A fresh nonce ties the accept value checked below to this request, so a canned or cached
  // answer does not pass.
  std::array<std::uint8_t, 16> nonce{};
  if (!fill_random(nonce)) co_return false;
  const std::string key = base64_encode(nonce);
  std::string request = "GET / HTTP/1.1\r\nHost: ";
  request.append(host);
  request.append(
      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: ");
  request.append(key);
  request.append("\r\n\r\n");
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), kNoThrow);
  (void)written;
  if (write_error) co_return false;

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kHandshakeHeaderLimit);
  auto [read_error, read_count] = co_await http::async_read_header(socket, buffer, parser, kNoThrow);
  (void)read_count;
  if (read_error) co_return false;
  const auto& response = parser.get();
  if (response.result_int() != 101) co_return false;
  if (!beast::iequals(response[http::field::upgrade], "websocket")) co_return false;
  if (!has_token(response[http::field::connection], "upgrade")) co_return false;
  if (response[http::field::sec_websocket_accept] != ws_accept_key(key)) co_return false;
  // The request offered neither, so an answer that selects one is refused; the reader could not
  // decode extension data anyway.
  if (!response[http::field::sec_websocket_extensions].empty()) co_return false;
  if (!response[http::field::sec_websocket_protocol].empty()) co_return false;
  const auto rest = buffer.cdata();
  reader.append(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
  co_return true;
}

}  // namespace pexolan::lan
