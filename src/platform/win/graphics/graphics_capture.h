// Windows Graphics Capture stand-in: the runtime's feature probes, the apartment and
// dispatcher-queue calls of a capture thread, capture items for monitors and
// windows of the simulated machine (closed when their source goes away), the
// free-threaded frame pool with its one buffer and the capture session, which
// delivers a frame on a pool thread of its own whenever the source's content
// changes (and, with the cursor enabled, when the pointer moves).
//
// What the runtime offers and the failures tests inject belong to the machine's
// graphics (GraphicsMachine::capture): the calls without an object take the graphics
// machine, the others reach it through their device or capture item.
#pragma once

#include "platform/win/graphics/d3d11.h"
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/machine/faults.h"
#include "platform/win/machine/machine.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace pexolan::win {

enum class CaptureCall : std::uint8_t {
  ApiInformation,
  CoIncrementMtaUsage,
  RoInitialize,
  CreateDispatcherQueueController,
  CreateDirect3DDevice,
  CreateForMonitor,
  CreateForWindow,
  CreateFramePool,
  RecreateFramePool,
  CreateCaptureSession,
  StartCapture,
  ShutdownQueue,
};

// What the runtime of this machine offers.
struct CaptureSupport {
  bool cursor_property = true;        // GraphicsCaptureSession.IsCursorCaptureEnabled
  bool border_property = true;        // GraphicsCaptureSession.IsBorderRequired
  bool min_interval_property = true;  // GraphicsCaptureSession.MinUpdateInterval
  std::uint32_t universal_contract = 14;  // Windows.Foundation.UniversalApiContract major version
  bool supported = true;              // GraphicsCaptureSession.IsSupported()
};

class GraphicsCaptureSystem {
 public:
  GraphicsCaptureSystem() = default;
  GraphicsCaptureSystem(const GraphicsCaptureSystem&) = delete;
  GraphicsCaptureSystem& operator=(const GraphicsCaptureSystem&) = delete;
  ~GraphicsCaptureSystem();  // joins every pool thread it holds

  FaultPlan<CaptureCall>& faults() { return faults_; }
  CaptureSupport support;

  // Takes the pool thread of a session let go from one of its own handlers, which
  // cannot join itself; `ended` is set by the thread as its last act. Threads that
  // have ended are joined at each call, the rest when the machine goes (the machine
  // outlives what its sessions' threads do).
  void adopt_pool_thread(std::thread thread, std::shared_ptr<std::atomic<bool>> ended);

 private:
  struct PoolThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  FaultPlan<CaptureCall> faults_;
  std::mutex mutex_;
  std::vector<PoolThread> pool_threads_;
};

// ApiInformation.IsPropertyPresent / IsApiContractPresent and IsSupported().
HrResult<bool> api_information_is_property_present(GraphicsMachine& machine, std::string_view type_name,
                                                   std::string_view property);
HrResult<bool> api_information_is_api_contract_present(GraphicsMachine& machine, std::string_view contract,
                                                       std::uint16_t major);
HrResult<bool> graphics_capture_session_is_supported(GraphicsMachine& machine);

HrResult<std::uint64_t> co_increment_mta_usage(GraphicsMachine& machine);
void co_decrement_mta_usage(std::uint64_t cookie);
HrResult<void> ro_initialize_multithreaded(GraphicsMachine& machine);
void ro_uninitialize();

class DispatcherQueueController {
 public:
  explicit DispatcherQueueController(std::shared_ptr<GraphicsMachine> machine) : machine_(std::move(machine)) {}
  // ShutdownQueueAsync with its completion handler, which runs on the calling thread
  // before the call returns (the queue has no work left in this model).
  HrResult<void> shutdown_queue_async(const std::function<void()>& completed);

 private:
  std::shared_ptr<GraphicsMachine> machine_;
};
// CreateDispatcherQueueController for the current thread (dwSize 12, DQTYPE_THREAD_CURRENT,
// DQTAT_COM_NONE).
HrResult<std::shared_ptr<DispatcherQueueController>> create_dispatcher_queue_controller(GraphicsMachine& machine);

// The Windows Runtime wrapper of a Direct3D device.
struct Direct3DDevice {
  std::shared_ptr<Device> device;
};
HrResult<std::shared_ptr<Direct3DDevice>> create_direct3d11_device_from_dxgi_device(const std::shared_ptr<Device>& device);

struct SizeInt32 {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const SizeInt32&) const = default;
};

class CaptureItem {
 public:
  // A window's item holds what captures of it need (hold_window_capture) while it lives.
  CaptureItem(std::shared_ptr<Machine> machine, std::optional<Hmonitor> monitor, std::optional<Hwnd> window);
  SizeInt32 size() const;
  // Whether the source is still there.
  bool alive() const;
  // The source's picture now, at its current size; nothing while minimized or gone.
  std::optional<Image> picture() const;
  // The same into `out`, reusing its storage; false while minimized or gone.
  bool picture_into(Image& out) const;
  std::uint64_t content_signature() const;
  Machine& machine() const { return *machine_; }
  std::optional<Hmonitor> monitor() const { return monitor_; }

  std::uint64_t add_closed(std::function<void()> handler);
  void remove_closed(std::uint64_t token);
  // Fires Closed once (called by the session's pool thread).
  void fire_closed();

 private:
  std::shared_ptr<Machine> machine_;
  std::optional<Hmonitor> monitor_;
  std::optional<Hwnd> window_;
  std::shared_ptr<MonitorPixelSource> window_pixels_;  // a real desktop's window: where its picture comes from
  std::shared_ptr<void> window_hold_;
  std::mutex mutex_;
  std::function<void()> closed_;
  bool fired_ = false;
};

// IGraphicsCaptureItemInterop.
HrResult<std::shared_ptr<CaptureItem>> create_capture_item_for_monitor(std::shared_ptr<Machine> machine, Hmonitor monitor);
HrResult<std::shared_ptr<CaptureItem>> create_capture_item_for_window(std::shared_ptr<Machine> machine, Hwnd window);

struct CaptureFrame {
  SizeInt32 content_size;
  std::shared_ptr<Texture2D> surface;  // R8G8B8A8 of the pool's size
};

class FramePool {
 public:
  FramePool(std::shared_ptr<Direct3DDevice> device, SizeInt32 size) : device_(std::move(device)), size_(size) {}
  HrResult<void> recreate(std::shared_ptr<Direct3DDevice> device, DxgiFormat format, std::int32_t buffers,
                          SizeInt32 size);
  std::optional<CaptureFrame> try_get_next_frame();
  std::uint64_t add_frame_arrived(std::function<void()> handler);
  void remove_frame_arrived(std::uint64_t token);
  void close();
  SizeInt32 size() const;
  std::uint32_t recreations() const { return recreations_.load(); }

  // From the session's pool thread: puts the frame in the single buffer (replacing
  // one not taken yet) and raises FrameArrived.
  void deliver(const Image& picture, std::optional<Point> pointer);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Direct3DDevice> device_;
  SizeInt32 size_;
  std::optional<CaptureFrame> buffer_;
  // The last surface, written again once nothing else holds it.
  std::shared_ptr<Texture2D> surface_;
  std::function<void()> arrived_;
  bool closed_ = false;
  std::atomic<std::uint32_t> recreations_{0};
};

// Direct3D11CaptureFramePool.CreateFreeThreaded.
HrResult<std::shared_ptr<FramePool>> create_free_threaded_frame_pool(std::shared_ptr<Direct3DDevice> device,
                                                                     DxgiFormat format, std::int32_t buffers,
                                                                     SizeInt32 size);

class CaptureSession {
 public:
  CaptureSession(std::shared_ptr<FramePool> pool, std::shared_ptr<CaptureItem> item);
  // Stops the pool thread. Let go from one of its own handlers, the session hands its
  // thread to the machine's capture system, which joins it once it has ended.
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;
  void set_is_cursor_capture_enabled(bool on);
  bool is_cursor_capture_enabled() const;
  void set_is_border_required(bool on);
  bool is_border_required() const;
  void set_min_update_interval(std::int64_t hundred_ns);
  std::int64_t min_update_interval() const;
  HrResult<void> start_capture();
  // Stops the pool thread; not to be called from a FrameArrived or Closed handler.
  void close();

 private:
  // What the pool thread works on, shared with it: it may outlive the session.
  struct Pump;
  std::shared_ptr<Pump> pump_;
  std::thread thread_;
};

HrResult<std::shared_ptr<CaptureSession>> create_capture_session(std::shared_ptr<FramePool> pool,
                                                                 std::shared_ptr<CaptureItem> item);

}  // namespace pexolan::win
