/*
 * Answers keyboard queries from the machine's shared state, holding its mutex for the whole call.
 * Each function passes through enter first, so a failure reported there ends the call before any
 * key or time is read.
 */
#include "platform/win/desktop/keyboard.h"

#include "platform/win/machine/machine_state.h"

namespace pexolan::win {

std::int16_t get_async_key_state(Machine& machine, int virtual_key) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (s.enter(Call::GetAsyncKeyState)) return 0;
  if (virtual_key < 1 || virtual_key > 254) return 0;
  bool down = s.keys_down.test(static_cast<std::size_t>(virtual_key));
  // The side-neutral keys are down while either side is.
  if (virtual_key == kVkShift) down = down || s.keys_down.test(kVkLShift) || s.keys_down.test(kVkRShift);
  if (virtual_key == kVkControl) down = down || s.keys_down.test(kVkLControl) || s.keys_down.test(kVkRControl);
  if (virtual_key == kVkMenu) down = down || s.keys_down.test(kVkLMenu) || s.keys_down.test(kVkRMenu);
  // As a signed 16-bit value 0x8000 is -32768, so a caller can test the sign or the high bit.
  return down ? static_cast<std::int16_t>(0x8000) : std::int16_t{0};
}

WinResult<std::uint32_t> get_last_input_info(Machine& machine) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::GetLastInputInfo)) return *failed;
  const auto since = s.last_input.time_since_epoch();
  // The narrowing wraps after 2^32 ms, about 49.7 days.
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace pexolan::win
