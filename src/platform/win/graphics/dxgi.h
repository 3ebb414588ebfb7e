// DXGI stand-in: pixel formats, adapters with their description (vendor id and
// locally unique id), the DXGI side of a Direct3D device, and the machine's list of
// display adapters (the first is the default adapter).
#pragma once

#include "platform/win/machine/faults.h"
#include "platform/win/graphics/hresult.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pexolan::win {

enum class DxgiFormat : std::uint32_t {
  Unknown = 0,
  R8G8B8A8Unorm = 28,
  R8G8B8A8Uint = 30,
  B8G8R8A8Unorm = 87,
  Nv12 = 103,
};

inline constexpr std::uint32_t kVendorMicrosoft = 0x1414;  // the software ("Basic Render") adapter
inline constexpr std::uint32_t kVendorNvidia = 0x10DE;

struct Luid {
  std::uint32_t low = 0;
  std::int32_t high = 0;
  bool operator==(const Luid&) const = default;
};

struct AdapterDesc {
  std::string description;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint64_t dedicated_video_memory = 0;
  Luid luid;
};

enum class FeatureLevel : std::uint32_t {
  Level9_1 = 0x9100,
  Level9_2 = 0x9200,
  Level9_3 = 0x9300,
  Level10_0 = 0xa000,
  Level10_1 = 0xa100,
  Level11_0 = 0xb000,
  Level11_1 = 0xb100,
};

// Calls of the DXGI and Direct3D stand-ins that tests can make fail.
enum class GpuCall : std::uint8_t {
  CreateDevice,
  Compile,
  QueryDxgiDevice,
  GetAdapter,
  GetAdapterDesc,
  CreateTexture2D,
  CreateShaderResourceView,
  CreateRenderTargetView,
  CreateVertexShader,
  CreatePixelShader,
  Map,
  QueryVideoDevice,
  QueryVideoContext,
  CreateVideoProcessorEnumerator,
  CheckVideoProcessorFormat,
  CreateVideoProcessor,
  CreateVideoProcessorInputView,
  CreateVideoProcessorOutputView,
  VideoProcessorBlt,
  CreateBuffer,
};

// What the machine's adapter is and can do.
struct AdapterSettings {
  AdapterDesc desc;
  bool hardware = true;                    // false: only the software driver type finds it
  FeatureLevel max_feature_level = FeatureLevel::Level11_1;
  bool offers_multithread = true;          // the immediate context offers multithread protection
  bool video_rgba_input = true;            // the video processor reads R8G8B8A8
  bool video_nv12_output = true;           // the video processor writes NV12
  std::uint32_t staging_row_alignment = 256;  // row pitch of mapped staging textures
};

class Adapter {
 public:
  explicit Adapter(AdapterSettings settings) : settings_(std::move(settings)) {}
  const AdapterSettings& settings() const { return settings_; }
  FaultPlan<GpuCall>& faults() { return faults_; }

 private:
  AdapterSettings settings_;
  FaultPlan<GpuCall> faults_;
};

class DxgiAdapter {
 public:
  explicit DxgiAdapter(std::shared_ptr<Adapter> adapter) : adapter_(std::move(adapter)) {}
  HrResult<AdapterDesc> get_desc() const;

 private:
  std::shared_ptr<Adapter> adapter_;
};

class Device;

// IDXGIDevice of a Direct3D device.
class DxgiDevice {
 public:
  explicit DxgiDevice(std::shared_ptr<Adapter> adapter) : adapter_(std::move(adapter)) {}
  HrResult<std::shared_ptr<DxgiAdapter>> get_adapter() const;

 private:
  std::shared_ptr<Adapter> adapter_;
};

HrResult<std::shared_ptr<DxgiDevice>> query_dxgi_device(Device& device);

}  // namespace pexolan::win
