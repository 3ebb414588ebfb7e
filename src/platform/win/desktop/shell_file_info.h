// SHGetFileInfoW as the process list calls it: the small icon of an executable, as
// a new icon (gdi.h) that the caller destroys. A file has an icon only when the
// machine has one registered for its path (Machine::set_file_icon); on this system
// none is by default. The call fails as Machine::faults() says (Call::SHGetFileInfo).
#pragma once

#include "platform/win/desktop/gdi.h"
#include "platform/win/machine/machine.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace pexolan::win {

inline constexpr std::uint32_t kShgfiIcon = 0x100;
inline constexpr std::uint32_t kShgfiSmallIcon = 0x1;

struct ShFileInfo {
  std::optional<Hicon> icon;  // none: the file has no icon, or SHGFI_ICON was not asked for
};

WinResult<ShFileInfo> sh_get_file_info(Machine& machine, std::string_view path, std::uint32_t attributes,
                                       std::uint32_t flags);

}  // namespace pexolan::win
