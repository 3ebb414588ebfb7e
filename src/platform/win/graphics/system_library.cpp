#include "platform/win/graphics/system_library.h"

#include "platform/win/graphics/graphics_system.h"
#include "platform/win/media/nvenc_driver.h"

namespace pexolan::win {

std::shared_ptr<const LibraryImage> media_foundation_library(std::string_view name, bool mftenum2);

WinResult<SystemLibrary> SystemLibrary::load_system32(std::string_view name) {
  auto machine = graphics_machine();
  if (name == nvenc::kLibraryName && machine->nvenc_driver) return SystemLibrary(machine->nvenc_driver->load());
  if ((name == "mfplat.dll" || name == "mf.dll") && machine->media_foundation)
    return SystemLibrary(media_foundation_library(name, machine->mftenum2));
  return win_error(kErrorModNotFound);
}

}  // namespace pexolan::win
