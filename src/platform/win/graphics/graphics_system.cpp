#include "platform/win/graphics/graphics_system.h"

#include <mutex>

namespace pexolan::win {

namespace {

struct MachineSlot {
  std::mutex mutex;
  std::shared_ptr<GraphicsMachine> machine;
};

MachineSlot& slot() {
  static MachineSlot s;
  return s;
}

}  // namespace

std::shared_ptr<GraphicsMachine> graphics_machine() {
  MachineSlot& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.machine) s.machine = GraphicsMachine::standard();
  return s.machine;
}

ScopedGraphicsSystem::ScopedGraphicsSystem(std::shared_ptr<GraphicsMachine> machine) {
  MachineSlot& s = slot();
  std::lock_guard lock(s.mutex);
  previous_ = std::move(s.machine);
  s.machine = std::move(machine);
}

ScopedGraphicsSystem::~ScopedGraphicsSystem() {
  MachineSlot& s = slot();
  std::lock_guard lock(s.mutex);
  s.machine = std::move(previous_);
}

}  // namespace pexolan::win
