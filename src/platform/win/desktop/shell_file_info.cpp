#include "platform/win/desktop/shell_file_info.h"

namespace pexolan::win {

WinResult<ShFileInfo> sh_get_file_info(Machine& machine, std::string_view, std::uint32_t, std::uint32_t) {
  if (auto code = machine.faults().take(Call::SHGetFileInfo)) return win_error(*code);
  return ShFileInfo{};
}

}  // namespace pexolan::win
