/*
 * Assembles the default simulated hardware, tying the H.264 transform to the first adapter by its
 * LUID.
 */
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/media/media_foundation.h"
#include "platform/win/media/nvenc_driver.h"

namespace pexolan::win {

std::shared_ptr<GraphicsMachine> GraphicsMachine::standard() {
  // Must be owned by a shared_ptr, since calls such as create_dispatcher_queue_controller() use
  // shared_from_this().
  auto machine = std::make_shared<GraphicsMachine>();
  AdapterSettings gpu;
  gpu.desc.description = "Pexolan CPU graphics";
  gpu.desc.vendor_id = 0x7050;
  gpu.desc.device_id = 0x0001;
  gpu.desc.dedicated_video_memory = 256ull << 20;
  gpu.desc.luid = Luid{0x1000, 0};
  // Pushed first because the first adapter is the default one.
  machine->adapters.push_back(std::make_shared<Adapter>(gpu));
  AdapterSettings basic;
  basic.desc.description = "Microsoft Basic Render Driver";
  basic.desc.vendor_id = kVendorMicrosoft;
  basic.desc.device_id = 0x008C;
  basic.desc.luid = Luid{0x2000, 0};
  // Marks the second adapter as software; no encoder is registered for it.
  basic.hardware = false;
  machine->adapters.push_back(std::make_shared<Adapter>(basic));
  machine->nvenc_driver = std::make_shared<nvenc::NvencDriverInstall>();
  machine->h264_encoders.emplace_back(gpu.desc.luid, std::make_shared<mf::H264TransformInstall>());
  return machine;
}

}  // namespace pexolan::win
