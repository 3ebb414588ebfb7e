/*
 * Looks up the icon registered for a path and, if an icon was asked for, files it under a new
 * handle.
 */
#include "platform/win/desktop/shell_file_info.h"

#include "platform/win/machine/machine_state.h"

#include <mutex>

namespace pexolan::win {

WinResult<ShFileInfo> sh_get_file_info(Machine& machine, std::string_view path, std::uint32_t,
                                       std::uint32_t flags) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::SHGetFileInfo)) return *failed;
  ShFileInfo info;
  if ((flags & kShgfiIcon) == 0) return info;
  auto found = s.gdi.file_icons.find(path);
  if (found == s.gdi.file_icons.end()) return info;
  // Two requests for one path give two handles, each with its own entry in the icon table.
  const Hicon icon = s.new_handle();
  s.gdi.icons.emplace(icon, found->second);
  info.icon = icon;
  return info;
}

}  // namespace pexolan::win
