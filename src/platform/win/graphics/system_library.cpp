/*
 * Answers a request for a system library by name from what the machine has installed: the NVENC
 * driver's image, a Media Foundation image, or error 126 when the name is another one or its
 * component is absent.
 */
#include "platform/win/graphics/system_library.h"

#include "platform/win/graphics/graphics_system.h"
#include "platform/win/media/nvenc_driver.h"

namespace pexolan::win {

std::shared_ptr<const LibraryImage> media_foundation_library(GraphicsMachine& machine, std::string_view name);

WinResult<SystemLibrary> SystemLibrary::load_system32(GraphicsMachine& machine, std::string_view name) {
  if (name == nvenc::kLibraryName && machine.nvenc_driver) return SystemLibrary(machine.nvenc_driver->load());
  if ((name == "mfplat.dll" || name == "mf.dll") && machine.media_foundation)
    return SystemLibrary(media_foundation_library(machine, name));
  return win_error(kErrorModNotFound);
}

}  // namespace pexolan::win
