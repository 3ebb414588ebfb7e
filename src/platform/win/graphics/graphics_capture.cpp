/*
 * Simulates a capture pipeline in which a session's pool thread polls a capture item, compares its
 * signature with the last one delivered, and copies a changed picture into a frame pool that holds
 * one untaken frame. Calls that can fail consult the machine's fault plan before they change any
 * state, so a scripted failure leaves things as they were. The pool thread shares a Pump with its
 * session rather than using the session itself, which lets it run on after the session is gone.
 * Closed and FrameArrived handlers run on that thread with no item or pool lock held, so they may
 * call back into either.
 */
#include "platform/win/graphics/graphics_capture.h"

#include "common/panic.h"
#include "platform/win/desktop/cursor_images.h"
#include "platform/win/desktop/desktop.h"
#include "platform/win/desktop/window.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

namespace pexolan::win {

namespace {

constexpr std::string_view kSessionClass = "Windows.Graphics.Capture.GraphicsCaptureSession";

std::optional<HResult> fault(GraphicsMachine& machine, CaptureCall call) { return machine.capture->faults().take(call); }

// A call on a device reaches the machine the device was made on.
std::optional<HResult> fault(const std::shared_ptr<Direct3DDevice>& device, CaptureCall call) {
  // Without a device there is no machine to ask, so no fault is reported and the caller's own
  // argument check answers with kEInvalidArg.
  if (!device || !device->device) return std::nullopt;
  return fault(device->device->graphics(), call);
}

}  // namespace

HrResult<bool> api_information_is_property_present(GraphicsMachine& machine, std::string_view type_name,
                                                   std::string_view property) {
  if (auto hr = fault(machine, CaptureCall::ApiInformation)) return hr_error(*hr);
  // A type other than the session class is answered with false, not with an error.
  if (type_name != kSessionClass) return false;
  const CaptureSupport s = machine.capture->support;
  if (property == "IsCursorCaptureEnabled") return s.cursor_property;
  if (property == "IsBorderRequired") return s.border_property;
  if (property == "MinUpdateInterval") return s.min_interval_property;
  return false;
}

HrResult<bool> api_information_is_api_contract_present(GraphicsMachine& machine, std::string_view contract,
                                                       std::uint16_t major) {
  if (auto hr = fault(machine, CaptureCall::ApiInformation)) return hr_error(*hr);
  // With the default contract version of 14, major 12 is present and major 15 is not.
  return contract == "Windows.Foundation.UniversalApiContract" && machine.capture->support.universal_contract >= major;
}

HrResult<bool> graphics_capture_session_is_supported(GraphicsMachine& machine) {
  if (auto hr = fault(machine, CaptureCall::ApiInformation)) return hr_error(*hr);
  return machine.capture->support.supported;
}

HrResult<std::uint64_t> co_increment_mta_usage(GraphicsMachine& machine) {
  if (auto hr = fault(machine, CaptureCall::CoIncrementMtaUsage)) return hr_error(*hr);
  // One counter serves every machine in the process, so cookies differ across machines and
  // threads; the first is 1.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}
void co_decrement_mta_usage(std::uint64_t) {}
HrResult<void> ro_initialize_multithreaded(GraphicsMachine& machine) {
  if (auto hr = fault(machine, CaptureCall::RoInitialize)) return hr_error(*hr);
  return {};
}
void ro_uninitialize() {}

HrResult<void> DispatcherQueueController::shutdown_queue_async(const std::function<void()>& completed) {
  if (auto hr = fault(*machine_, CaptureCall::ShutdownQueue)) return hr_error(*hr);
  // Runs only once the fault check has passed: a failed shutdown never signals completion.
  if (completed) completed();
  return {};
}

HrResult<std::shared_ptr<DispatcherQueueController>> create_dispatcher_queue_controller(GraphicsMachine& machine) {
  if (auto hr = fault(machine, CaptureCall::CreateDispatcherQueueController)) return hr_error(*hr);
  return std::make_shared<DispatcherQueueController>(machine.shared_from_this());
}

HrResult<std::shared_ptr<Direct3DDevice>> create_direct3d11_device_from_dxgi_device(const std::shared_ptr<Device>& device) {
  // Must come before the fault check, which dereferences the device.
  if (!device) return hr_error(kEPointer);
  if (auto hr = fault(device->graphics(), CaptureCall::CreateDirect3DDevice)) return hr_error(*hr);
  return std::make_shared<Direct3DDevice>(Direct3DDevice{device});
}

// ---- Capture items -------------------------------------------------------------------

CaptureItem::CaptureItem(std::shared_ptr<Machine> machine, std::optional<Hmonitor> monitor, std::optional<Hwnd> window)
    : machine_(std::move(machine)), monitor_(monitor), window_(window) {
  // The factories below set exactly one of monitor and window. The methods test monitor_ first and
  // otherwise dereference window_ unchecked, so an item with neither must not be built.
  if (!window_) return;
  if (auto info = machine_->window(*window_)) window_pixels_ = info->settings.pixels;
  // window_hold_ is declared after window_pixels_, so it is released before the source it came
  // from.
  if (window_pixels_) window_hold_ = window_pixels_->hold();
}

// Looked up afresh on each call, so it follows a source that changes size; a source that is gone
// gives 0 x 0.
SizeInt32 CaptureItem::size() const {
  if (monitor_) {
    for (const auto& m : machine_->monitors())
      if (m.handle == *monitor_) return {m.settings.rect.width(), m.settings.rect.height()};
    return {};
  }
  auto rect = get_window_rect(*machine_, *window_);
  if (!rect) return {};
  return {rect->width(), rect->height()};
}

// Depends only on the handle still being known to the machine. A minimized window is alive
// although it has no picture.
bool CaptureItem::alive() const {
  if (monitor_) {
    for (const auto& m : machine_->monitors())
      if (m.handle == *monitor_) return true;
    return false;
  }
  return machine_->window(*window_).has_value();
}

std::optional<Image> CaptureItem::picture() const {
  Image image;
  if (!picture_into(image)) return std::nullopt;
  return image;
}

bool CaptureItem::picture_into(Image& out) const {
  if (monitor_) return machine_->capture_view_into(*monitor_, out);
  auto info = machine_->window(*window_);
  if (!info || info->settings.state == ShowState::Minimized) return false;
  auto image = capture_window_image(*machine_, *window_);
  if (!image) return false;
  out = std::move(*image);
  return true;
}

// Sums the content versions of all monitors, for a window's item too, and mixes in the size so
// that a resize alone counts as a change. With versions adding up to 3 and a 1920 x 1080 source,
// the result is 3000009 + 125831040 + 1080 = 128832129. Unsigned overflow merely wraps, since the
// value is only compared for equality.
std::uint64_t CaptureItem::content_signature() const {
  std::uint64_t signature = 0;
  for (const auto& m : machine_->monitors()) signature += machine_->content_version(m.handle);
  // A held window's drawing under other windows changes no monitor.
  if (window_pixels_) signature += window_pixels_->change_count();
  const SizeInt32 s = size();
  return signature * 1'000'003 + static_cast<std::uint64_t>(s.width) * 65'537 + static_cast<std::uint64_t>(s.height);
}

std::uint64_t CaptureItem::add_closed(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  // There is a single handler slot: a second call replaces the first handler, and the token is the
  // same for both.
  closed_ = std::move(handler);
  return 1;
}

void CaptureItem::remove_closed(std::uint64_t) {
  std::lock_guard lock(mutex_);
  closed_ = nullptr;
}

void CaptureItem::fire_closed() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    // Set even when no handler is registered, so one added after this point is never called.
    fired_ = true;
    handler = closed_;
  }
  // Called after the lock is released, because a handler that calls remove_closed() would
  // otherwise lock the same mutex twice.
  if (handler) handler();
}

HrResult<std::shared_ptr<CaptureItem>> create_capture_item_for_monitor(std::shared_ptr<Machine> machine, Hmonitor monitor) {
  // Has to read the machine before the next statement moves it away.
  if (auto hr = fault(machine->graphics(), CaptureCall::CreateForMonitor)) return hr_error(*hr);
  auto item = std::make_shared<CaptureItem>(std::move(machine), monitor, std::nullopt);
  if (!item->alive()) return hr_error(kEInvalidArg);
  return item;
}

HrResult<std::shared_ptr<CaptureItem>> create_capture_item_for_window(std::shared_ptr<Machine> machine, Hwnd window) {
  if (auto hr = fault(machine->graphics(), CaptureCall::CreateForWindow)) return hr_error(*hr);
  auto item = std::make_shared<CaptureItem>(std::move(machine), std::nullopt, window);
  // A handle that names no window is refused here, while a minimized window is accepted.
  if (!item->alive()) return hr_error(kEInvalidArg);
  return item;
}

// ---- Frame pool ----------------------------------------------------------------------

HrResult<std::shared_ptr<FramePool>> create_free_threaded_frame_pool(std::shared_ptr<Direct3DDevice> device,
                                                                     DxgiFormat format, std::int32_t buffers,
                                                                     SizeInt32 size) {
  if (auto hr = fault(device, CaptureCall::CreateFramePool)) return hr_error(*hr);
  // Any positive buffer count is accepted, but the pool still keeps just one frame. The size check
  // also guarantees the bounds that deliver() clamps against.
  if (!device || format != DxgiFormat::R8G8B8A8Unorm || buffers < 1 || size.width < 1 || size.height < 1)
    return hr_error(kEInvalidArg);
  return std::make_shared<FramePool>(std::move(device), size);
}

HrResult<void> FramePool::recreate(std::shared_ptr<Direct3DDevice> device, DxgiFormat format, std::int32_t buffers,
                                   SizeInt32 size) {
  if (auto hr = fault(device, CaptureCall::RecreateFramePool)) return hr_error(*hr);
  if (!device || format != DxgiFormat::R8G8B8A8Unorm || buffers < 1 || size.width < 1 || size.height < 1)
    return hr_error(kEInvalidArg);
  std::lock_guard lock(mutex_);
  device_ = std::move(device);
  size_ = size;
  // Drops the untaken frame along with the surface; a frame already taken keeps its texture
  // through its own reference. The handler and the closed state carry over.
  buffer_.reset();
  surface_.reset();
  recreations_.fetch_add(1);
  return {};
}

SizeInt32 FramePool::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

std::optional<CaptureFrame> FramePool::try_get_next_frame() {
  std::lock_guard lock(mutex_);
  // Leaves the buffer empty, so a second call before the next delivery returns nothing. Moving
  // from the optional alone would leave it engaged with a hollow frame.
  return std::exchange(buffer_, std::nullopt);
}

std::uint64_t FramePool::add_frame_arrived(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  arrived_ = std::move(handler);
  return 1;
}

void FramePool::remove_frame_arrived(std::uint64_t) {
  std::lock_guard lock(mutex_);
  // A delivery that has already copied the handler may still call it after this returns.
  arrived_ = nullptr;
}

void FramePool::close() {
  std::lock_guard lock(mutex_);
  // From here on deliver() returns early, without storing a frame or calling the handler.
  closed_ = true;
  buffer_.reset();
}

void FramePool::deliver(const Image& picture, std::optional<Point> pointer) {
  std::function<void()> arrived;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !device_) return;
    // The surface has the pool's size; the content is the source's, clipped, on
    // opaque black.
    const std::int32_t w = size_.width, h = size_.height;
    // It must also go before the use_count test below: it refers to surface_, and would make the
    // pool look like one owner of two and force a new texture.
    buffer_.reset();  // a frame not taken yet is replaced
    // The surface is written again only if the pool is its sole owner, so a frame still held by a
    // consumer never changes under it.
    if (!surface_ || surface_.use_count() != 1 || surface_->device() != device_->device ||
        surface_->desc().width != static_cast<std::uint32_t>(w) ||
        surface_->desc().height != static_cast<std::uint32_t>(h)) {
      TextureDesc desc;
      desc.width = static_cast<std::uint32_t>(w);
      desc.height = static_cast<std::uint32_t>(h);
      desc.bind_flags = kBindShaderResource | kBindRenderTarget;
      surface_.reset();
      auto texture = device_->device->create_texture_2d(desc);
      // On failure this picture yields no frame and no FrameArrived; surface_ stays empty, so the
      // next delivery tries to create it again.
      if (!texture) return;
      surface_ = *texture;
    }
    std::uint8_t* out = surface_->bytes_for_overwrite().data();
    const std::size_t pitch = surface_->row_pitch();
    // A 1280 x 720 picture in a 1920 x 1080 pool gives cw 1280 and ch 720: columns from 1280 and
    // rows from 720 turn black. A larger picture loses its right and bottom parts.
    const std::int32_t cw = std::clamp(picture.width, 0, w), ch = std::clamp(picture.height, 0, h);
    constexpr std::uint8_t kBlack[4] = {0, 0, 0, 255};
    for (std::int32_t y = 0; y < h; ++y) {
      std::uint8_t* row = out + pitch * static_cast<std::size_t>(y);
      std::int32_t x = 0;
      if (y < ch) {
        std::memcpy(row, picture.rgba.data() + static_cast<std::size_t>(y) * picture.width * 4,
                    static_cast<std::size_t>(cw) * 4);
        x = cw;
      }
      for (; x < w; ++x) std::memcpy(row + 4 * static_cast<std::size_t>(x), kBlack, 4);
    }
    // Draws the arrow with its top left corner at the pointer, skipping pixels that fall outside
    // the surface: at x = -3 the picture's first three columns are dropped. Pixels with nonzero
    // alpha are written fully opaque, with blue and red swapped to match the surface.
    if (pointer) {
      const auto bgra = cursor_picture_bgra(CursorShape::Arrow);
      for (std::int32_t y = 0; y < kCursorPictureSize; ++y)
        for (std::int32_t x = 0; x < kCursorPictureSize; ++x) {
          const std::uint8_t* p = bgra.data() + (static_cast<std::size_t>(y) * kCursorPictureSize + x) * 4;
          if (p[3] == 0) continue;
          const std::int32_t tx = pointer->x + x, ty = pointer->y + y;
          if (tx < 0 || ty < 0 || tx >= w || ty >= h) continue;
          std::uint8_t* q = out + pitch * static_cast<std::size_t>(ty) + 4 * static_cast<std::size_t>(tx);
          const std::uint8_t rgba[4] = {p[2], p[1], p[0], 255};
          std::memcpy(q, rgba, 4);
        }
    }
    const std::shared_ptr<Texture2D> texture = surface_;
    // Reports the picture's unclipped size, so a consumer can tell that the source has outgrown
    // the pool: 2560 x 1440 content may sit on a 1920 x 1080 surface.
    buffer_ = CaptureFrame{{picture.width, picture.height}, texture};
    arrived = arrived_;
  }
  // Outside the lock, because a handler would typically call try_get_next_frame(), which takes the
  // same mutex.
  if (arrived) arrived();
}

// ---- Capture session -----------------------------------------------------------------

HrResult<std::shared_ptr<CaptureSession>> create_capture_session(std::shared_ptr<FramePool> pool,
                                                                 std::shared_ptr<CaptureItem> item) {
  if (!pool || !item) return hr_error(kEPointer);
  if (auto hr = fault(item->machine().graphics(), CaptureCall::CreateCaptureSession)) return hr_error(*hr);
  return std::make_shared<CaptureSession>(std::move(pool), std::move(item));
}

// State shared by the session and its pool thread. The mutex guards stopping and started; the
// settings are atomics, so they can change during capture. Of these run() reads only cursor, while
// border and min_interval are kept for their getters.
struct CaptureSession::Pump {
  Pump(std::shared_ptr<FramePool> pool, std::shared_ptr<CaptureItem> item)
      : pool(std::move(pool)), item(std::move(item)) {}
  void run();

  const std::shared_ptr<FramePool> pool;
  const std::shared_ptr<CaptureItem> item;
  std::atomic<bool> cursor{true};
  std::atomic<bool> border{true};
  std::atomic<std::int64_t> min_interval{0};
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  bool started = false;
  // Allocated separately, so the capture system can watch it without keeping the pool and the item
  // alive.
  const std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

CaptureSession::CaptureSession(std::shared_ptr<FramePool> pool, std::shared_ptr<CaptureItem> item)
    : pump_(std::make_shared<Pump>(std::move(pool), std::move(item))) {}

void CaptureSession::set_is_cursor_capture_enabled(bool on) { pump_->cursor.store(on); }
bool CaptureSession::is_cursor_capture_enabled() const { return pump_->cursor.load(); }
void CaptureSession::set_is_border_required(bool on) { pump_->border.store(on); }
bool CaptureSession::is_border_required() const { return pump_->border.load(); }
void CaptureSession::set_min_update_interval(std::int64_t hundred_ns) { pump_->min_interval.store(hundred_ns); }
std::int64_t CaptureSession::min_update_interval() const { return pump_->min_interval.load(); }

HrResult<void> CaptureSession::start_capture() {
  if (auto hr = fault(pump_->item->machine().graphics(), CaptureCall::StartCapture)) return hr_error(*hr);
  std::lock_guard lock(pump_->mutex);
  // A session starts at most once: a second start, or one after close(), gives kEUnexpected.
  if (pump_->started || pump_->stopping) return hr_error(kEUnexpected);
  pump_->started = true;
  // Captures the pump and not the session, which may be destroyed while this thread is still
  // running.
  thread_ = spawn_thread("graphics-capture-pool", [pump = pump_] {
    pump->run();
    pump->ended->store(true);
  });
  return {};
}

void CaptureSession::Pump::run() {
  // Empty until the first delivery, so the initial picture goes out without waiting for a change.
  std::optional<std::uint64_t> seen;
  std::optional<Point> seen_cursor;
  Image picture;  // kept, so that a steady source allocates nothing per frame
  for (;;) {
    {
      std::unique_lock lock(mutex);
      // Serves as both the 4 ms polling interval and the stop signal; the predicate is tested
      // before waiting, so a stop requested earlier is seen at once.
      if (wake.wait_for(lock, std::chrono::milliseconds(4), [this] { return stopping; })) return;
    }
    if (!item->alive()) {
      item->fire_closed();
      return;
    }
    // Read before the picture is taken: a change in between shows up as a new signature on the
    // next pass. In the opposite order it would be recorded as seen without being delivered.
    const std::uint64_t signature = item->content_signature();
    std::optional<Point> pointer;
    if (cursor.load()) {
      const CursorState c = item->machine().cursor();
      if (c.visible) {
        Point origin{};
        if (auto monitor = item->monitor()) {
          for (const auto& m : item->machine().monitors())
            if (m.handle == *monitor) origin = {m.settings.rect.left, m.settings.rect.top};
        }
        // Moves the pointer from desktop to monitor coordinates: on a monitor whose left edge is
        // at 1920, a cursor at (2000, 50) becomes (80, 50).
        pointer = Point{c.position.x - origin.x, c.position.y - origin.y};
      }
    }
    // A hidden or disabled cursor is an empty pointer, so showing or hiding it triggers a delivery
    // too.
    if (seen && *seen == signature && pointer == seen_cursor) continue;
    // Leaves seen untouched, so a window restored from minimized is delivered even if its
    // signature equals the one last tried.
    if (!item->picture_into(picture)) continue;
    seen = signature;
    seen_cursor = pointer;
    pool->deliver(picture, pointer);
  }
}

void CaptureSession::close() {
  {
    std::lock_guard lock(pump_->mutex);
    pump_->stopping = true;
  }
  pump_->wake.notify_all();
  // A thread cannot join itself, so when this runs inside a handler the thread stays joinable and
  // the destructor deals with it. Repeated calls are harmless.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

CaptureSession::~CaptureSession() {
  close();
  // Still joinable only when this runs on the pool thread. Destroying a joinable std::thread would
  // terminate the process, so ownership is passed on.
  if (thread_.joinable()) {
    pump_->item->machine().graphics().capture->adopt_pool_thread(std::move(thread_), pump_->ended);
  }
}

// ---- Capture system -------------------------------------------------------------------

void GraphicsCaptureSystem::adopt_pool_thread(std::thread thread, std::shared_ptr<std::atomic<bool>> ended) {
  std::vector<PoolThread> finished;
  {
    std::lock_guard lock(mutex_);
    // Moves running threads to the front and ended ones to the back, where they can be cut off as
    // one range.
    auto still_running = std::partition(pool_threads_.begin(), pool_threads_.end(),
                                        [](const PoolThread& t) { return !t.ended->load(); });
    std::move(still_running, pool_threads_.end(), std::back_inserter(finished));
    pool_threads_.erase(still_running, pool_threads_.end());
    // Added after the sweep, so the calling thread is not among those joined below.
    pool_threads_.push_back(PoolThread{std::move(thread), std::move(ended)});
  }
  // Joined outside the lock; these threads have already set ended, so the wait is short.
  for (PoolThread& t : finished) t.thread.join();
}

GraphicsCaptureSystem::~GraphicsCaptureSystem() {
  for (PoolThread& t : pool_threads_) {
    // A pool thread that held the machine's last reference cannot wait for itself.
    if (t.thread.get_id() == std::this_thread::get_id()) {
      panic("the last holder of a machine was one of its capture sessions' pool threads");
    }
    // This finishes because a thread is adopted only after its session's close() has told it to
    // stop.
    t.thread.join();
  }
}

}  // namespace pexolan::win
