// The Windows Graphics Capture thread: its apartment, dispatcher queue and message
// loop, the capture item, frame pool and session, the frame and close handlers,
// the pointer setting, and the still-refresh timer (which also sends a frame the
// pacing held back).
#include "capture/screen_sources_backends.h"

#include "capture/screen_sources_encoder.h"
#include "capture/screen_sources_frame.h"
#include "common/mutex.h"
#include "platform/win/machine/clock.h"
#include "platform/win/desktop/desktop.h"
#include "platform/win/graphics/graphics_capture.h"
#include "platform/win/desktop/thread_messages.h"
#include "common/log.h"

#include <fmt/format.h>

namespace pexolan::capture {

namespace {

// Captures one window or monitor, driven by a message loop on the thread that calls
// run_wgc_capture. That function sets up the runtime, has start_wgc build the device, item, pool
// and session, and reports the thread id or the error through the startup channel. Frames come in
// through on_frame_arrived, which may run on another thread, so it and the close handler reach the
// loop by posting messages to its thread id. Loop and handlers share the FrameHandler under its
// lock, and the stop flag tells them to finish. Teardown closes the pool and session before
// releasing the handler and device.
constexpr std::uint64_t kRefreshTimerId = 1;
constexpr std::uint32_t kRefreshTimerMs = 40;
// In units of 100 ns: 40'000 of them are 4 ms, which allows about 250 updates a second.
constexpr std::int64_t kMinUpdateInterval100ns = 40'000;

// What the thread, its two event handlers and its timer share.
struct WgcShared {
  std::shared_ptr<win::Machine> machine;
  CaptureThreadContext context;
  SharedFlag stop;
  SharedFlag desired_pointer;
  bool cursor_configurable = false;
  // Must be set before capture starts, since post() sends to it.
  std::uint32_t thread_id = 0;
  CaptureDevice device;
  std::shared_ptr<win::Direct3DDevice> winrt_device;
  std::shared_ptr<win::FramePool> pool;
  std::shared_ptr<win::CaptureSession> session;
  std::mutex pool_size_mutex;
  // Guarded by pool_size_mutex once frames arrive; holds the size the pool's buffers were last
  // made with.
  win::SizeInt32 pool_size;
  std::atomic<bool> current_pointer{false};
  // Empty until start_wgc fills it, which happens before either event handler is registered, so
  // they use it without a check.
  std::optional<Poisonable<FrameHandler>> handler;
};

void post(WgcShared& s, std::uint32_t message) {
  (void)win::post_thread_message(*s.machine, s.thread_id, message, 0, 0);
}

// Returns early when the setting already matches, so calling it for every frame costs two atomic
// loads. Both the loop and the frame handler call it, hence the atomic current_pointer.
void apply_desired_pointer(WgcShared& s) {
  const bool wanted = s.desired_pointer->load();
  if (wanted == s.current_pointer.load() || !s.session) return;
  s.session->set_is_cursor_capture_enabled(wanted);
  s.current_pointer.store(wanted);
  s.context.session->stats->pointer_in_video.store(wanted);
  log_line(LogLevel::Info, "capture.cursor",
                        fmt::format("session={} cursor_embedded={} mode=in_place", s.context.session->session_id,
                                    wanted ? "true" : "false"));
}

void on_frame_arrived(WgcShared& s) {
  const CaptureThreadContext& c = s.context;
  if (s.stop->load() || !c.session->is_running() || !c.generation->keep_running.load()) {
    s.stop->store(true);
    post(s, win::kWmQuit);
    return;
  }
  if (s.cursor_configurable) apply_desired_pointer(s);
  auto frame = s.pool->try_get_next_frame();
  if (!frame) return;
  const win::SizeInt32 content = frame->content_size;
  if (content.width < 1 || content.height < 1) return;
  {
    std::lock_guard lock(s.pool_size_mutex);
    // The pool still has buffers of the old size, so this frame is dropped and the next one is
    // used. With a pool of 800x600 and content of 1024x768, the pool is recreated and later
    // 1024x768 frames pass. A failed recreate leaves pool_size alone, so the next frame tries
    // again.
    if (!(content == s.pool_size)) {
      // The pool has a single buffer, so the frame is given back before the pool is rebuilt.
      frame.reset();
      if (s.pool->recreate(s.winrt_device, win::DxgiFormat::R8G8B8A8Unorm, 1, content)) s.pool_size = content;
      return;
    }
  }
  Result<void> handled = ok();
  bool wants_refresh = false;
  {
    auto handler = s.handler->lock();
    if (!handler) return;
    handled = handle_captured_frame(**handler, *s.device.device, *s.device.context, *frame->surface,
                                    static_cast<std::uint32_t>(content.width),
                                    static_cast<std::uint32_t>(content.height));
    // Read while the lock is held; the message goes out after it is released.
    wants_refresh = (**handler).budget != 0 || (**handler).holding;
  }
  if (!handled) {
    s.stop->store(true);
    post(s, win::kWmQuit);
  } else if (wants_refresh) {
    // A timer without a window belongs to the thread that sets it, so the loop has to arm it, not
    // this handler.
    post(s, kWmCaptureArmRefresh);
  }
}

void on_capture_item_closed(WgcShared& s) {
  s.stop->store(true);
  if (auto handler = s.handler->lock()) {
    log_line(LogLevel::Warn, "capture.source",
                          fmt::format("session={} WGC source closed elapsed_ms={}", s.context.session->session_id,
                                      micros_since(s.context.session->session_start,
                                                   s.context.session->clock->now()) /
                                          1000));
    s.context.generation->ended.store(true);
  }
  post(s, win::kWmQuit);
}

// Re-encodes the retained frame as asked by the session (a keyframe when asked).
void refresh_last_frame(WgcShared& s, FrameHandler& h) {
  CaptureSessionState& c = *s.context.session;
  if (!c.refresh_requested.load() || !c.hardware_encode_allowed.load() || !s.context.generation->keep_running.load()) {
    return;
  }
  if (!c.legacy_pacing) {
    auto queued = c.pacer->queued_frames();
    // Two or more queued frames put the refresh off. The request flag is still set at this point,
    // so a later call can serve it.
    if (!queued || *queued > 1) return;
  }
  if (!h.retained || !h.encoders) return;
  // Cleared before encoding, so a request that comes in meanwhile is kept for the next call. The
  // failure paths below set it again.
  const bool keyframe = c.refresh_requested.exchange(false);
  // The rate given to the encoder never drops below 15: an effective rate of 5 becomes 15, while
  // 30 stays 30.
  const std::uint32_t fps = std::max<std::uint32_t>(15, c.feedback->effective_fps.load());
  auto packet = encode_with_hardware(*h.encoders, *s.device.device, *h.retained, h.retained_width, h.retained_height,
                                     fps, c.encoder_bitrate.load(), h.elapsed_us(), keyframe);
  if (!packet) {
    c.refresh_requested.store(true);
    return;
  }
  auto shared = h.frames->share(std::move(*packet));
  if (!submit_session_frame(c, shared, h.elapsed_us(), h.sender)) {
    c.refresh_requested.store(true);
    return;
  }
  c.stats->images.fetch_add(1);
  c.stats->nvenc_images.fetch_add(1);
  h.last_hardware_encode = h.now();
}

// Each step stores its result in s as it succeeds. On an error, what was built so far stays there
// for the teardown in run_wgc_capture.
Result<void> start_wgc(WgcStart& start, WgcShared& s) {
  win::Machine& machine = *s.machine;
  auto device = create_capture_device(machine);
  if (!device) return device.error();
  s.device = *device;
  auto winrt = win::create_direct3d11_device_from_dxgi_device(s.device.device);
  if (!winrt) return fail(win::hresult_text(winrt.error().hr));
  s.winrt_device = *winrt;
  // Starts as an error only so that either branch can assign it.
  win::HrResult<std::shared_ptr<win::CaptureItem>> item = win::hr_error(win::kEFail);
  if (start.window) {
    item = win::create_capture_item_for_window(s.machine, win::Hwnd{start.value});
  } else {
    // For a monitor, start.value is an index to look up; for a window it is the handle itself.
    auto monitor = lookup_monitor_by_index(machine, std::to_string(start.value));
    if (!monitor) return monitor.error();
    item = win::create_capture_item_for_monitor(s.machine, *monitor);
  }
  if (!item) return fail(win::hresult_text(item.error().hr));
  auto handler = create_frame_handler(s.context, s.context.session->settings.frame_rate,
                                      s.context.session->settings.jpeg_quality);
  if (!handler) return handler.error();
  s.handler.emplace(std::move(*handler));
  const win::SizeInt32 size = (*item)->size();
  auto pool = win::create_free_threaded_frame_pool(s.winrt_device, win::DxgiFormat::R8G8B8A8Unorm, 1, size);
  if (!pool) return fail(win::hresult_text(pool.error().hr));
  s.pool = *pool;
  s.pool_size = size;
  auto session = win::create_capture_session(s.pool, *item);
  if (!session) return fail(win::hresult_text(session.error().hr));
  s.session = *session;
  // Without the setting the pointer stays as the system draws it.
  if (start.cursor_configurable) s.session->set_is_cursor_capture_enabled(start.initial_pointer);
  if (start.border_configurable) s.session->set_is_border_required(false);
  if (start.min_interval_supported) s.session->set_min_update_interval(kMinUpdateInterval100ns);
  (*item)->add_closed([&s] { on_capture_item_closed(s); });
  // Both handlers hold s by reference and use its pool, session and handler, so those are set
  // first and start_capture comes last.
  s.pool->add_frame_arrived([&s] { on_frame_arrived(s); });
  if (auto started = s.session->start_capture(); !started) return fail(win::hresult_text(started.error().hr));
  (void)item;
  return ok();
}

}  // namespace

void run_wgc_capture(WgcStart start) {
  auto shared = std::make_shared<WgcShared>();
  WgcShared& s = *shared;
  s.machine = start.context.session->machine;
  s.context = start.context;
  s.stop = start.stop;
  s.desired_pointer = start.desired_pointer;
  s.cursor_configurable = start.cursor_configurable;
  s.current_pointer.store(start.pointer_in_video);
  win::Machine& machine = *s.machine;

  auto cookie = win::co_increment_mta_usage(machine.graphics());
  if (!cookie) {
    (void)start.startup->send(fail(win::hresult_text(cookie.error().hr)));
    start.startup->close();
    return;
  }
  // From here on, a failure has to undo the MTA usage taken above.
  if (auto ro = win::ro_initialize_multithreaded(machine.graphics()); !ro) {
    win::co_decrement_mta_usage(*cookie);
    (void)start.startup->send(fail(win::hresult_text(ro.error().hr)));
    start.startup->close();
    return;
  }
  auto dispatcher = win::create_dispatcher_queue_controller(machine.graphics());
  (void)win::peek_message(machine, win::kPmNoRemove);  // the thread's queue
  // The peek above has made this thread's message queue, so posts to this id have somewhere to
  // land once capture starts.
  s.thread_id = win::get_current_thread_id();
  Result<void> started = dispatcher ? start_wgc(start, s) : Result<void>(fail(win::hresult_text(dispatcher.error().hr)));
  if (!started) {
    (void)start.startup->send(started.error());
  } else {
    (void)start.startup->send(s.thread_id);
    bool timer_active = false;
    std::uint64_t timer_id = 0;
    auto kill = [&] {
      if (timer_active) (void)win::kill_timer(machine, win::kNoWindow, timer_id);
      timer_active = false;
    };
    for (;;) {
      auto msg = win::get_message(machine);
      if (!msg || msg->message == win::kWmQuit) break;
      if (msg->message == kWmCaptureApplyPointer) {
        if (s.cursor_configurable) apply_desired_pointer(s);
      } else if (msg->message == kWmCaptureRefreshNow) {
        if (auto handler = s.handler->lock()) refresh_last_frame(s, **handler);
      } else if (msg->message == kWmCaptureArmRefresh) {
        // Without a window, the system picks the timer id, so arming again without this would
        // leave the old timer running. Each arming also restarts the wait: armed at 0 and again at
        // 16 ms, the first tick comes at about 56 ms.
        kill();
        timer_id = win::set_timer(machine, win::kNoWindow, kRefreshTimerId, kRefreshTimerMs);
        // Zero means the timer could not be set. The id check on ticks also passes over those left
        // in the queue by a timer already killed.
        timer_active = timer_id != 0;
      } else if (msg->message == win::kWmTimer && timer_active && msg->wparam == timer_id) {
        auto handler = s.handler->lock();
        bool keep = false;
        if (handler) {
          // A frame the pacing held back goes first; then the still refresh.
          auto sent = send_held_frame(**handler, *s.device.device, *s.device.context);
          if (!sent) {
            s.stop->store(true);
            post(s, win::kWmQuit);
          }
          const bool refreshing = refresh_still_frame(**handler, *s.device.device);
          // The timer runs on while a held frame was sent or the still refresh has more to do.
          // When neither holds, or the handler lock is poisoned, it stops until a frame arms it
          // again.
          keep = (sent && *sent) || refreshing;
        }
        if (!keep) kill();
      }
    }
    kill();
  }
  start.startup->close();
  if (dispatcher) {
    // Shutdown finishes through this thread's messages, so a second loop reads them until the
    // callback posts quit. If the call fails, no callback will come and the loop is skipped.
    if ((*dispatcher)->shutdown_queue_async([&machine] { win::post_quit_message(machine, 0); })) {
      for (;;) {
        auto msg = win::get_message(machine);
        if (!msg || msg->message == win::kWmQuit) break;
      }
    }
  }
  if (s.pool) s.pool->remove_frame_arrived(1);
  if (s.pool) s.pool->close();
  if (s.session) s.session->close();
  s.session.reset();
  s.pool.reset();
  s.handler.reset();
  s.winrt_device.reset();
  s.device = {};
  // Undoes the setup in reverse, after the graphics objects above are released.
  win::ro_uninitialize();
  win::co_decrement_mta_usage(*cookie);
}

}  // namespace pexolan::capture
