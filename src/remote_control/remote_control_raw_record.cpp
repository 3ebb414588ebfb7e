/*
 * Decodes one raw-input record from its bytes and turns it into a motion step.
 * read_raw_mouse_record picks the mouse fields out by offset; raw_mouse_motion takes that result
 * with the caller's AbsoluteTracker, the only state kept between records, so records must go in as
 * they arrive.
 */
#include "remote_control/remote_control_raw_record.h"

#include <algorithm>
#include <cstring>

namespace pexolan::remote_control {

namespace {

// The layout GetRawInputData writes for a 64-bit process.
constexpr std::size_t kHeaderSize = 24;
constexpr std::uint32_t kTypeMouse = 0;
constexpr std::uint16_t kMoveAbsolute = 0x0001;

std::int32_t clamped_difference(std::int32_t now, std::int32_t before) {
  // Subtracts in 64 bits, since two 32-bit positions can lie further apart than an int32 holds; a
  // jump of 5000 comes out as 4096.
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(std::int64_t{now} - before, -kAbsoluteJumpLimit, kAbsoluteJumpLimit));
}

}  // namespace

std::optional<RawMouseRecord> read_raw_mouse_record(std::span<const std::uint8_t> written) {
  if (written.size() < kHeaderSize) return std::nullopt;
  auto field = [&]<class T>(std::size_t offset, T) {
    T value{};
    if (offset + sizeof(T) <= written.size()) std::memcpy(&value, written.data() + offset, sizeof(T));
    return value;
  };
  if (field(0, std::uint32_t{}) != kTypeMouse) return std::nullopt;
  RawMouseRecord record;
  record.flags = field(kHeaderSize + 0, std::uint16_t{});
  record.last_x = field(kHeaderSize + 12, std::int32_t{});
  record.last_y = field(kHeaderSize + 16, std::int32_t{});
  record.extra_information = field(kHeaderSize + 20, std::uint32_t{});
  return record;
}

std::pair<std::int32_t, std::int32_t> raw_mouse_motion(const RawMouseRecord& record, AbsoluteTracker& tracker) {
  if ((record.flags & kMoveAbsolute) == 0) {
    // A later absolute sample must not be measured from a position older than this relative move.
    tracker.has_last = false;
    return {record.last_x, record.last_y};
  }
  std::pair<std::int32_t, std::int32_t> motion{0, 0};
  if (tracker.has_last) {
    motion = {clamped_difference(record.last_x, tracker.last_x), clamped_difference(record.last_y, tracker.last_y)};
  }
  tracker.last_x = record.last_x;
  tracker.last_y = record.last_y;
  tracker.has_last = true;
  return motion;
}

}  // namespace pexolan::remote_control
