// The machine's graphics hardware as the stand-ins see it: display adapters (the
// first is the default adapter), the NVENC driver library in the system folder, and
// the hardware H.264 encoder transforms each adapter offers.
//
// This is machine state, process-wide as the real hardware is; tests put their own
// machine in place for a scope with ScopedGraphicsSystem. The default machine has
// one hardware adapter, the NVENC driver stand-in and one Media Foundation H.264
// transform on that adapter, all computing on the CPU.
#pragma once

#include "platform/win/graphics/dxgi.h"

#include <memory>
#include <utility>
#include <vector>

namespace pexolan::win {

namespace nvenc {
class NvencDriverInstall;
}
namespace mf {
class H264TransformInstall;
class MediaRuntime;
}  // namespace mf
std::shared_ptr<mf::MediaRuntime> new_media_runtime();

struct GraphicsMachine {
  std::vector<std::shared_ptr<Adapter>> adapters;
  // nvEncodeAPI64.dll in the system folder; null: not installed.
  std::shared_ptr<nvenc::NvencDriverInstall> nvenc_driver;
  // mfplat.dll and mf.dll in the system folder.
  bool media_foundation = true;
  // mfplat.dll exports MFTEnum2 (adapter-filtered enumeration).
  bool mftenum2 = true;
  // Hardware H.264 encoder transforms, by the adapter they run on.
  std::vector<std::pair<Luid, std::shared_ptr<mf::H264TransformInstall>>> h264_encoders;
  // The media runtime: its start-up count, loaded libraries and fault plan.
  std::shared_ptr<mf::MediaRuntime> media = new_media_runtime();
  // Device-less calls (device creation, shader compiling) fail through these.
  std::shared_ptr<FaultPlan<GpuCall>> faults = std::make_shared<FaultPlan<GpuCall>>();

  // The default machine described above.
  static std::shared_ptr<GraphicsMachine> standard();
};

// The machine in place now.
std::shared_ptr<GraphicsMachine> graphics_machine();

// Puts `machine` in place until destruction, then the previous one again.
class ScopedGraphicsSystem {
 public:
  explicit ScopedGraphicsSystem(std::shared_ptr<GraphicsMachine> machine);
  ~ScopedGraphicsSystem();
  ScopedGraphicsSystem(const ScopedGraphicsSystem&) = delete;
  ScopedGraphicsSystem& operator=(const ScopedGraphicsSystem&) = delete;

 private:
  std::shared_ptr<GraphicsMachine> previous_;
};

}  // namespace pexolan::win
