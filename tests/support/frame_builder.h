// Builds binary remote-input frames for tests.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace pexolan::remote_control::testing {

using Bytes = std::vector<std::uint8_t>;

// Appends the most significant byte first, so 0x01020304 goes out as 01 02 03 04 on a host of
// either byte order.
inline void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_f32(Bytes& out, float v) { put_u32(out, std::bit_cast<std::uint32_t>(v)); }

// Only the media length is written, in one byte, so media must be at most 255 bytes; the payload
// has no length and runs to the end. With media "v" the payload starts at offset 10: 5 header
// bytes, 1 of media, 4 of seq.
inline Bytes frame(std::uint8_t type, std::string_view media, std::uint32_t seq, const Bytes& payload) {
  Bytes out{0x52, 0x43, 1, type, static_cast<std::uint8_t>(media.size())};
  out.insert(out.end(), media.begin(), media.end());
  put_u32(out, seq);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes floats(std::initializer_list<float> values) {
  Bytes out;
  for (float v : values) put_f32(out, v);
  return out;
}

// Both lengths precede both strings: code "KeyA" and key "a" give flags, vk, 4, 1, then the five
// text bytes, 9 in all.
inline Bytes key_payload(std::uint8_t flags, std::uint8_t vk, std::string_view code, std::string_view key) {
  Bytes out{flags, vk, static_cast<std::uint8_t>(code.size()), static_cast<std::uint8_t>(key.size())};
  out.insert(out.end(), code.begin(), code.end());
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

inline Bytes move_frame(std::string_view media, std::uint32_t seq, float x, float y) {
  return frame(1, media, seq, floats({x, y}));
}

}  // namespace pexolan::remote_control::testing
