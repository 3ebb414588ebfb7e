// The machine's graphics hardware as the stand-ins see it: display adapters (the
// first is the default adapter), the NVENC driver library in the system folder, the
// hardware H.264 encoder transforms each adapter offers, the media runtime, and what
// tests script of desktop duplication and Windows Graphics Capture.
//
// Part of the simulated machine (Machine::graphics()); every Direct3D device knows
// the graphics machine it was made on (Device::graphics()). The standard machine
// has one hardware adapter, the NVENC driver stand-in and one Media Foundation H.264
// transform on that adapter, all computing on the CPU. Always held by a shared_ptr.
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
class DuplicationSystem;
class GraphicsCaptureSystem;

struct GraphicsMachine : std::enable_shared_from_this<GraphicsMachine> {
  GraphicsMachine();
  GraphicsMachine(const GraphicsMachine&) = delete;
  GraphicsMachine& operator=(const GraphicsMachine&) = delete;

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
  std::shared_ptr<mf::MediaRuntime> media;
  // Device-less calls (device creation, shader compiling) fail through these.
  std::shared_ptr<FaultPlan<GpuCall>> faults = std::make_shared<FaultPlan<GpuCall>>();
  // Desktop duplication: failures of its calls and the pointer shapes it reports next.
  std::shared_ptr<DuplicationSystem> duplication;
  // Windows Graphics Capture: what the runtime offers and failures of its calls.
  std::shared_ptr<GraphicsCaptureSystem> capture;

  // The standard machine described above.
  static std::shared_ptr<GraphicsMachine> standard();
};

}  // namespace pexolan::win
