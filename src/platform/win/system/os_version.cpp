// The simulated machine's version (RtlGetVersion), apart from the host's own system
// facts in system_info.cpp: those need no machine, so their readers build without it.
#include "platform/win/system/system_info.h"

#include "platform/win/machine/machine_state.h"

namespace pexolan::win {

WinResult<OsVersion> rtl_get_version(Machine& machine) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::RtlGetVersion)) return *failed;
  return s.os_version;
}

void Machine::set_os_version(OsVersion version) {
  std::lock_guard lock(state_->mutex);
  state_->os_version = version;
}

}  // namespace pexolan::win
