/*
 * Creates the media, duplication and capture parts here because the header only forward-declares
 * them and make_shared needs complete types.
 */
#include "platform/win/graphics/graphics_system.h"

#include "platform/win/graphics/dxgi_duplication.h"
#include "platform/win/graphics/graphics_capture.h"
#include "platform/win/media/media_foundation.h"

namespace pexolan::win {

GraphicsMachine::GraphicsMachine()
    : media(std::make_shared<mf::MediaRuntime>()),
      duplication(std::make_shared<DuplicationSystem>()),
      capture(std::make_shared<GraphicsCaptureSystem>()) {}

}  // namespace pexolan::win
