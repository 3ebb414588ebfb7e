// H.264 RTP payloads (RFC 6184, non-interleaved mode): each access unit's NAL units
// become single-NAL packets, STAP-A aggregates of consecutive small units, or FU-A
// fragments of a unit larger than the payload limit.
#pragma once

#include "common/result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pexolan::rtc {

inline constexpr std::uint8_t kStapA = 24;
inline constexpr std::uint8_t kFuA = 28;

// The NAL units of an Annex B byte stream, start codes removed (trailing zero bytes
// before a start code belong to it). Bytes before the first start code, or a stream
// without start codes, count as one unit; empty units are left out.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream);

// The payloads of one access unit, back to back in one buffer. Kept from frame to
// frame, its storage is reused: payloading a frame allocates nothing once the
// buffer has grown to the largest frame.
class H264Payloads {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::span<const std::uint8_t> operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::span<const std::uint8_t>(bytes_).subspan(begin, ends_[i] - begin);
  }
  void clear() {
    bytes_.clear();
    ends_.clear();
  }

 private:
  friend class H264Payloader;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> ends_;                     // end offset of each payload
  std::vector<std::span<const std::uint8_t>> pending_;  // units waiting to be aggregated
};

class H264Payloader {
 public:
  // `max_payload` of at least 3 bytes (a FU-A needs two header bytes and one of data).
  explicit H264Payloader(std::size_t max_payload) : max_payload_(max_payload) {}

  // Replaces `out` with the RTP payloads of one access unit, in order, each at most
  // max_payload bytes; none for a stream without NAL units. Fails when the limit is
  // below 3 bytes.
  Result<void> payload_into(std::span<const std::uint8_t> access_unit, H264Payloads& out) const;
  // The same payloads, each in a vector of its own.
  Result<std::vector<std::vector<std::uint8_t>>> payload(std::span<const std::uint8_t> access_unit) const;

 private:
  std::size_t max_payload_;
};

}  // namespace pexolan::rtc
