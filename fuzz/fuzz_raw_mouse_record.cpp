// Raw-input records from arbitrary bytes: the reader never reads past what was
// written, refuses short records and other devices, and the motion of absolute
// samples stays within the jump limit however the samples run.
#include "fuzz_check.h"
#include "remote_control/remote_control_raw_record.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

using namespace pexolan::remote_control;
using pexolan::fuzzing::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is a run of records, each a length byte and then that many bytes (cut
  // short by the end of the input), read in turn by one tracker.
  AbsoluteTracker tracker;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t wanted = data[at++];
    const std::size_t length = std::min(wanted, size - at);
    // A copy of exactly the written bytes, so that a read past them is caught.
    std::vector<std::uint8_t> written(data + at, data + at + length);
    at += length;
    const auto record = read_raw_mouse_record(std::span<const std::uint8_t>(written.data(), written.size()));
    std::uint32_t type = 0;
    if (length >= 4) std::memcpy(&type, written.data(), 4);
    check(record.has_value() == (length >= 24 && type == 0));
    if (!record) continue;
    if (length < 48) check(record->extra_information == 0);
    const bool had_last = tracker.has_last;
    const auto [dx, dy] = raw_mouse_motion(*record, tracker);
    if (record->flags & 0x1) {
      check(dx >= -kAbsoluteJumpLimit && dx <= kAbsoluteJumpLimit && dy >= -kAbsoluteJumpLimit && dy <= kAbsoluteJumpLimit);
      check(had_last || (dx == 0 && dy == 0));
      check(tracker.has_last && tracker.last_x == record->last_x && tracker.last_y == record->last_y);
    } else {
      check(dx == record->last_x && dy == record->last_y && !tracker.has_last);
    }
  }
  return 0;
}
