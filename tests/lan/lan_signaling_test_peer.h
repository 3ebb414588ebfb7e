// Raw WebSocket peers for the LAN room tests, written independently of the code
// under test: a blocking client that sends exactly the bytes a test asks for and
// reports every frame the server sends (Close payloads included), and a one-shot
// listener that lets a test play the server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/evp.h>

#include "fixtures.h"
#include "common/json.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <string_view>
#include <utility>

namespace pexolan::lan::testing {

using namespace std::chrono_literals;

using pexolan::testing::eventually;

// The room and token the room tests share.
inline const std::string kRoom = "0123456789abcdef0123456789abcdef";
inline const std::string kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Every event an event sink received, as "name payload" texts, in order.
class EventLog {
 public:
  std::function<void(const std::string&, const Json&)> sink() {
    return [this](const std::string& event, const Json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(event + " " + payload.dump());
      changed_.notify_all();
    };
  }
  // Waits up to `timeout` for at least `count` events; returns them.
  std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// This process's resident memory (VmRSS of /proc/self/status), in bytes.
inline std::int64_t resident_bytes() {
  const std::string status = pexolan::testing::read_file("/proc/self/status");
  const std::size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::stoll(status.substr(at + 6)) * 1024;
}

// Owns one socket descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

inline sockaddr_in ipv4_address(const std::string& ip, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

// Waits until `fd` is readable; false on timeout.
inline bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// A WebSocket frame as a client sends it (masked with a fixed key), or unmasked.
inline std::string encode_frame(std::uint8_t first_byte, std::string_view payload, bool masked = true) {
  std::string out;
  out.push_back(static_cast<char>(first_byte));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xffff) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  }
  return out;
}

// `count` Pings numbered from `first`, each with a full 125-byte payload: masked
// as a client sends them, or not, as a server does.
inline std::string numbered_pings(int first, int count, bool masked) {
  std::string out;
  for (int n = first; n < first + count; ++n) {
    std::string payload = std::to_string(n);
    payload.resize(125, '.');
    out += encode_frame(0x89, payload, masked);
  }
  return out;
}

enum class Got { Text, Binary, Ping, Pong, Close, Eof, Timeout, BadFrame };

struct Received {
  Got kind = Got::Timeout;
  std::string payload;
  bool masked = false;
};

// Reads frames from a byte stream (either direction).
class FrameStream {
 public:
  explicit FrameStream(int fd) : fd_(fd) {}

  Received next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto frame = parse()) return *frame;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !wait_readable(fd_, left)) return {Got::Timeout, {}};
      char chunk[65536];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return {Got::Eof, {}};
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Raw bytes already read past the last frame.
  std::string& buffer() { return buffer_; }

 private:
  std::optional<Received> parse() {
    if (buffer_.size() < 2) return std::nullopt;
    const auto* b = reinterpret_cast<const std::uint8_t*>(buffer_.data());
    const bool masked = (b[1] & 0x80) != 0;
    std::size_t header = 2;
    std::uint64_t length = b[1] & 0x7f;
    if (length == 126) {
      if (buffer_.size() < 4) return std::nullopt;
      length = (std::uint64_t{b[2]} << 8) | b[3];
      header = 4;
    } else if (length == 127) {
      if (buffer_.size() < 10) return std::nullopt;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | b[2 + i];
      header = 10;
    }
    const std::size_t key_at = header;
    if (masked) header += 4;
    if (buffer_.size() < header + length) return std::nullopt;
    Received out;
    out.masked = masked;
    out.payload = buffer_.substr(header, length);
    if (masked) {
      for (std::size_t i = 0; i < out.payload.size(); ++i) out.payload[i] = static_cast<char>(out.payload[i] ^ buffer_[key_at + i % 4]);
    }
    switch (b[0] & 0x0f) {
      case 1: out.kind = Got::Text; break;
      case 2: out.kind = Got::Binary; break;
      case 8: out.kind = Got::Close; break;
      case 9: out.kind = Got::Ping; break;
      case 10: out.kind = Got::Pong; break;
      default: out.kind = Got::BadFrame;
    }
    if ((b[0] & 0x80) == 0) out.kind = Got::BadFrame;  // these peers never fragment
    buffer_.erase(0, header + length);
    return out;
  }

  int fd_;
  std::string buffer_;
};

// A client speaking raw bytes to a room server.
class RawClient {
 public:
  // TCP only; `receive_buffer` (bytes) shrinks SO_RCVBUF before connecting.
  // `source`: the local address to connect from.
  static RawClient connect(const sockaddr_in& address, std::optional<int> receive_buffer = std::nullopt,
                           std::optional<sockaddr_in> source = std::nullopt) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    if (receive_buffer) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof(int));
    if (source && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*source), sizeof *source) != 0) fd.reset();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd.reset();
    return RawClient(std::move(fd));
  }
  static RawClient connect(std::uint16_t port) { return connect(loopback_address(port)); }

  bool connected() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }

  // Sends the opening handshake for `path`; true on a 101 answer.
  bool handshake(std::string_view path = "/") {
    std::string request = "GET ";
    request.append(path);
    request.append(
        " HTTP/1.1\r\nHost: room.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    if (!send_all(fd_.get(), request)) return false;
    std::string& buffer = stream_.buffer();
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (buffer.find("\r\n\r\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !wait_readable(fd_.get(), 3s)) return false;
      char chunk[4096];
      const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    const std::size_t end = buffer.find("\r\n\r\n") + 4;
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end);
    // The accept key of RFC 6455's sample nonce.
    return head.starts_with("HTTP/1.1 101") && head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") != std::string::npos;
  }

  // Handshake, then the auth frame; true when the ready frame came back.
  bool join(std::string_view room, std::string_view token) {
    if (!handshake()) return false;
    send_text(std::string(R"({"kind":"auth","room":")") + std::string(room) + R"(","token":")" + std::string(token) + "\"}");
    const Received reply = receive();
    return reply.kind == Got::Text && reply.payload == R"({"kind":"ready"})";
  }

  bool send_raw(std::string_view bytes) { return send_all(fd_.get(), bytes); }
  bool send_text(std::string_view text) { return send_raw(encode_frame(0x81, text)); }
  bool send_binary(std::string_view bytes) { return send_raw(encode_frame(0x82, bytes)); }
  bool send_ping(std::string_view payload) { return send_raw(encode_frame(0x89, payload)); }
  bool send_pong(std::string_view payload) { return send_raw(encode_frame(0x8a, payload)); }
  bool send_close() { return send_raw(encode_frame(0x88, "")); }

  Received receive(std::chrono::milliseconds timeout = 3s) { return stream_.next(timeout); }

  // Reads frames until the connection ends; the frames seen on the way (their kinds).
  std::string read_to_end(std::chrono::milliseconds timeout = 3s) {
    std::string kinds;
    for (;;) {
      const Received got = receive(timeout);
      switch (got.kind) {
        case Got::Eof: return kinds + "eof";
        case Got::Timeout: return kinds + "timeout";
        case Got::Close: kinds += got.payload.empty() ? "close;" : "close(with payload);"; break;
        case Got::Text: kinds += "text;"; break;
        case Got::Pong: kinds += "pong;"; break;
        default: kinds += "other;";
      }
    }
  }

  void close() { fd_.reset(); }

 private:
  explicit RawClient(Fd fd) : fd_(std::move(fd)), stream_(fd_.get()) {}
  Fd fd_;
  FrameStream stream_;
};

// A listening socket on 127.0.0.1 whose connections the test serves by hand.
class RawListener {
 public:
  RawListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address = loopback_address(0);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_.get(), 16);
    socklen_t size = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  std::uint16_t port() const { return port_; }

  Fd accept(std::chrono::milliseconds timeout = 3s) {
    if (!wait_readable(fd_.get(), timeout)) return Fd();
    return Fd(::accept(fd_.get(), nullptr, nullptr));
  }

  // Reads the client's opening handshake (into `stream`'s buffer) and answers it:
  // 101 with the right accept key, or `response` verbatim when given. Returns the
  // request's head, empty when none arrived.
  static std::string answer_handshake(int fd, FrameStream& stream, std::optional<std::string> response = std::nullopt) {
    std::string& buffer = stream.buffer();
    while (buffer.find("\r\n\r\n") == std::string::npos) {
      if (!wait_readable(fd, 3s)) return {};
      char chunk[4096];
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return {};
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    const std::size_t end = buffer.find("\r\n\r\n") + 4;
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end);
    if (!response) {
      const std::string marker = "Sec-WebSocket-Key: ";
      const std::size_t at = head.find(marker);
      const std::string key = head.substr(at + marker.size(), head.find("\r\n", at) - at - marker.size());
      response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n\r\n";
    }
    send_all(fd, *response);
    return head;
  }

  static std::string accept_key(const std::string& key) {
    const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
    return reinterpret_cast<const char*>(encoded);
  }

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

}  // namespace pexolan::lan::testing
