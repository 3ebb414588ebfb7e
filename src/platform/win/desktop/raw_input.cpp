/*
 * Keeps the machine's single raw mouse registration and copies stored mouse reports out to
 * callers. Registration fills or clears one slot in the machine state; reading looks a report up
 * by its handle and leaves it stored, so a caller can ask for the size first and fetch the bytes
 * afterwards. Both run under the machine's mutex.
 */
#include "platform/win/desktop/raw_input.h"

#include "platform/win/machine/machine_state.h"

#include <algorithm>
#include <cstring>

namespace pexolan::win {

namespace {

constexpr std::uint32_t kRawInputDeviceSize = 16;

}  // namespace

WinResult<void> register_raw_input_devices(Machine& machine, std::span<const RawInputDevice> devices,
                                           std::uint32_t device_size) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::RegisterRawInputDevices)) return *failed;
  if (device_size != kRawInputDeviceSize || devices.empty()) return win_error(kErrorInvalidParameter);
  // Every entry is checked before any takes effect.
  for (const auto& d : devices) {
    if (d.usage_page != kHidUsagePageGeneric || d.usage != kHidUsageMouse) return win_error(kErrorInvalidParameter);
    if (d.flags & kRidevRemove) {
      if (d.target != kNoWindow || (d.flags & kRidevInputSink)) return win_error(kErrorInvalidParameter);
      // A removal names no window, so the target checks below do not apply to it.
      continue;
    }
    if ((d.flags & kRidevInputSink) && d.target == kNoWindow) return win_error(kErrorInvalidParameter);
    // Without the sink flag a missing target is accepted and stored as kNoWindow.
    if (d.target != kNoWindow) {
      const detail::WindowRecord* w = s.find_window(d.target);
      if (w == nullptr || w->settings.process_id != s.process_id) return win_error(kErrorInvalidWindowHandle);
    }
  }
  // Entries apply in order to the same slot, so the last one wins: a registration followed by a
  // removal in one call leaves no target.
  for (const auto& d : devices) {
    if (d.flags & kRidevRemove) {
      s.raw_mouse.reset();
    } else {
      s.raw_mouse = detail::RawTargetRecord{d.target, d.flags};
    }
  }
  return win_ok();
}

RawInputDataResult get_raw_input_data(Machine& machine, std::int64_t handle, std::uint32_t command,
                                      std::span<std::uint8_t> buffer, bool size_only, std::uint32_t header_size) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::GetRawInputData)) return {kRawInputError, failed->code()};
  if (header_size != kRawInputHeaderSize || (command != kRidInput && command != kRidHeader)) {
    return {kRawInputError, kErrorInvalidParameter};
  }
  auto found = std::find_if(s.raw_records.begin(), s.raw_records.end(),
                            [handle](const detail::RawRecord& r) { return r.handle == handle; });
  if (found == s.raw_records.end()) return {kRawInputError, kErrorInvalidHandle};
  const std::size_t needed = command == kRidHeader ? kRawInputHeaderSize : kRawInputMouseSize;
  // A size query ignores the buffer but still needs a valid handle and command.
  if (size_only) return {static_cast<std::uint32_t>(needed), 0};
  if (buffer.size() < needed) return {kRawInputError, kErrorInsufficientBuffer};
  // The header comes first in the record, so copying a prefix serves both commands: 24 bytes for
  // kRidHeader, 48 for kRidInput.
  std::memcpy(buffer.data(), found->bytes.data(), needed);
  return {static_cast<std::uint32_t>(needed), 0};
}

}  // namespace pexolan::win
