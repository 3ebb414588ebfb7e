#include "platform/win/system/system_info.h"

#include "platform/win/machine/machine_state.h"

#include <unistd.h>

#include <array>
#include <cstring>

namespace pexolan::win {

std::optional<std::string> physical_dns_host_name() {
  // Host names are at most 255 bytes; one more for the terminator.
  std::array<char, 257> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  buffer.back() = '\0';
  return std::string(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
}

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
