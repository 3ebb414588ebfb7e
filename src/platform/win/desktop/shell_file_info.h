// SHGetFileInfoW as the process list calls it: the small icon of an executable.
// No icons are registered for files on this system, so every path has none; the
// call still fails as Machine::faults() says (Call::SHGetFileInfo).
#pragma once

#include "platform/win/machine/machine.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace pexolan::win {

inline constexpr std::uint32_t kShgfiIcon = 0x100;
inline constexpr std::uint32_t kShgfiSmallIcon = 0x1;

enum class Hicon : std::uint64_t {};

struct ShFileInfo {
  std::optional<Hicon> icon;  // none: the file has no icon
};

WinResult<ShFileInfo> sh_get_file_info(Machine& machine, std::string_view path, std::uint32_t attributes,
                                       std::uint32_t flags);

}  // namespace pexolan::win
