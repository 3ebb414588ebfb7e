// DXGI desktop duplication stand-in: the factory, its adapters and their outputs
// (every monitor of the simulated machine is an output of the first adapter), and
// the output duplication that hands out the monitor's picture in the panel's own
// orientation with the pointer's position and shape, as the system does.
//
// A duplication reports a new frame when the monitor's content changed or the
// pointer moved or changed shape since the last acquisition; the first acquisition
// always has a frame. Tests script the pointer shapes DXGI reports and inject
// failures (lost access among them) through the duplication system of the
// machine's graphics (GraphicsMachine::duplication).
#pragma once

#include "platform/win/graphics/d3d11.h"
#include "platform/win/machine/faults.h"
#include "platform/win/machine/machine.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace pexolan::win {

inline constexpr HResult kDxgiErrorInvalidCall = 0x887A0001;
inline constexpr HResult kDxgiErrorMoreData = 0x887A0003;
inline constexpr HResult kDxgiErrorAccessLost = 0x887A0026;
inline constexpr HResult kDxgiErrorWaitTimeout = 0x887A0027;

enum class DuplicationCall : std::uint8_t {
  CreateFactory,
  EnumAdapters,
  EnumOutputs,
  QueryOutput1,
  DuplicateOutput,
  AcquireNextFrame,
  GetFramePointerShape,
  ReleaseFrame,
};

inline constexpr std::uint32_t kPointerShapeMonochrome = 1;
inline constexpr std::uint32_t kPointerShapeColor = 2;
inline constexpr std::uint32_t kPointerShapeMaskedColor = 4;

struct PointerShapeInfo {
  std::uint32_t type = kPointerShapeColor;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pitch = 0;
  Point hot_spot;
};

// A shape as DXGI reports it: its description and buffer.
struct PointerShape {
  PointerShapeInfo info;
  std::vector<std::uint8_t> bytes;
};

// What tests script: failures of the duplication calls and the shapes reported next.
class DuplicationSystem {
 public:
  FaultPlan<DuplicationCall>& faults() { return faults_; }
  // The next acquisitions report these shapes, one per acquisition, before the
  // shapes of the machine's cursor.
  void push_pointer_shape(PointerShape shape);
  std::optional<PointerShape> take_pointer_shape();

 private:
  FaultPlan<DuplicationCall> faults_;
  std::mutex mutex_;
  std::deque<PointerShape> shapes_;
};

struct OutputDesc {
  std::string device_name;
  Rect desktop_coordinates;
  bool attached_to_desktop = true;
  Rotation rotation = Rotation::Identity;
  Hmonitor monitor{};
};

struct DuplicationDesc {
  std::uint32_t mode_width = 0;   // the panel's mode: the unrotated size
  std::uint32_t mode_height = 0;
  DxgiFormat format = DxgiFormat::B8G8R8A8Unorm;
  Rotation rotation = Rotation::Identity;
  bool desktop_image_in_system_memory = false;
};

struct PointerPosition {
  Point position;  // on the output, upright
  bool visible = false;
};

struct DuplicationFrameInfo {
  std::int64_t last_present_time = 0;
  std::int64_t last_mouse_update_time = 0;  // 0: the pointer did not change
  std::uint32_t accumulated_frames = 0;
  PointerPosition pointer_position;
  std::uint32_t pointer_shape_buffer_size = 0;  // 0: no new shape
};

struct AcquiredFrame {
  DuplicationFrameInfo info;
  std::shared_ptr<Texture2D> resource;  // the desktop image, B8G8R8A8, panel orientation
};

// IDXGIOutputDuplication.
class OutputDuplication {
 public:
  OutputDuplication(std::shared_ptr<Machine> machine, Hmonitor monitor, std::shared_ptr<Device> device);
  DuplicationDesc get_desc() const;
  // Waits up to `timeout_ms` for a new frame; kDxgiErrorWaitTimeout when none came.
  // A monitor that is gone: kDxgiErrorAccessLost. A frame still held: kDxgiErrorInvalidCall.
  HrResult<AcquiredFrame> acquire_next_frame(std::uint32_t timeout_ms);
  // The shape of the frame held; a buffer smaller than the shape: kDxgiErrorMoreData.
  HrResult<PointerShapeInfo> get_frame_pointer_shape(std::span<std::uint8_t> buffer);
  HrResult<void> release_frame();

 private:
  // The desktop image in BGRA, panel orientation, written into the previous frame's
  // texture when nothing holds that any more.
  HrResult<std::shared_ptr<Texture2D>> panel_texture(const Image& upright, Rotation rotation);
  // The texture of the frame, sized, reused while nobody else holds it.
  HrResult<std::shared_ptr<Texture2D>> frame_texture(std::uint32_t width, std::uint32_t height);
  // The frame straight from the monitor's pixel rows into the texture (one copy), when
  // the machine can give them; none otherwise.
  HrResult<std::shared_ptr<Texture2D>> direct_texture(const MonitorInfo& info);
  std::shared_ptr<Machine> machine_;
  Hmonitor monitor_;
  std::shared_ptr<Device> device_;
  std::shared_ptr<DuplicationSystem> system_;
  // Kept between frames so that a steady desktop allocates nothing per frame.
  Image view_;
  Image panel_;
  std::shared_ptr<Texture2D> texture_;
  bool first_ = true;
  bool held_ = false;
  std::uint64_t seen_version_ = 0;
  std::optional<CursorState> seen_cursor_;
  std::optional<PointerShape> pending_shape_;
};

// IDXGIOutput / IDXGIOutput1.
class DxgiOutput {
 public:
  DxgiOutput(std::shared_ptr<Machine> machine, OutputDesc desc) : machine_(std::move(machine)), desc_(std::move(desc)) {}
  const OutputDesc& get_desc() const { return desc_; }
  // QueryInterface for IDXGIOutput1 then DuplicateOutput for `device`.
  HrResult<std::shared_ptr<OutputDuplication>> duplicate_output(const std::shared_ptr<Device>& device);

 private:
  std::shared_ptr<Machine> machine_;
  OutputDesc desc_;
};

class FactoryAdapter {
 public:
  FactoryAdapter(std::shared_ptr<Machine> machine, std::shared_ptr<Adapter> adapter, bool has_outputs)
      : machine_(std::move(machine)), adapter_(std::move(adapter)), has_outputs_(has_outputs) {}
  const std::shared_ptr<Adapter>& adapter() const { return adapter_; }
  // EnumOutputs: kDxgiErrorNotFound past the last one.
  HrResult<std::shared_ptr<DxgiOutput>> enum_outputs(std::uint32_t index) const;

 private:
  std::shared_ptr<Machine> machine_;
  std::shared_ptr<Adapter> adapter_;
  bool has_outputs_;
};

class DxgiFactory {
 public:
  explicit DxgiFactory(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}
  // EnumAdapters1: kDxgiErrorNotFound past the last one.
  HrResult<std::shared_ptr<FactoryAdapter>> enum_adapters(std::uint32_t index) const;

 private:
  std::shared_ptr<Machine> machine_;
};

// CreateDXGIFactory1.
HrResult<std::shared_ptr<DxgiFactory>> create_dxgi_factory1(std::shared_ptr<Machine> machine);

// The monitor's capture picture turned into the panel's orientation.
Image panel_image(const Image& upright, Rotation rotation);

}  // namespace pexolan::win
