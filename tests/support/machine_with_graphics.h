// Options of a simulated machine whose graphics a test arranged beforehand.
#pragma once

#include "platform/win/graphics/graphics_system.h"
#include "platform/win/machine/machine.h"

#include <memory>
#include <utility>

namespace pexolan::testing {

inline win::MachineOptions with_graphics(std::shared_ptr<win::GraphicsMachine> graphics) {
  win::MachineOptions options;
  options.graphics = std::move(graphics);
  return options;
}

}  // namespace pexolan::testing
