// The raw mouse lock's reading of one raw-input record and the motion it adds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace pexolan::remote_control {

// What a mouse's raw-input record says, read from the bytes GetRawInputData wrote
// (a 24-byte header, then RAWMOUSE). None for fewer than 24 bytes or a record of
// another device; fields past the written bytes read as 0.
struct RawMouseRecord {
  std::uint16_t flags = 0;
  std::int32_t last_x = 0;
  std::int32_t last_y = 0;
  std::uint32_t extra_information = 0;
  bool operator==(const RawMouseRecord&) const = default;
};
std::optional<RawMouseRecord> read_raw_mouse_record(std::span<const std::uint8_t> written);

// The previous sample of a device that reports absolute positions.
struct AbsoluteTracker {
  bool has_last = false;
  std::int32_t last_x = 0;
  std::int32_t last_y = 0;
};

inline constexpr std::int32_t kAbsoluteJumpLimit = 4096;

// The motion (dx, dy) one record adds: a relative record its own (and the tracker
// forgets its sample); an absolute one the difference from the previous sample, each
// clamped to -4096..4096, or none for a first sample (the tracker keeps this one).
std::pair<std::int32_t, std::int32_t> raw_mouse_motion(const RawMouseRecord& record, AbsoluteTracker& tracker);

}  // namespace pexolan::remote_control
