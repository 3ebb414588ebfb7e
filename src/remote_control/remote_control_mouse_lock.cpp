// The raw mouse lock (a small clip box and raw motion reported to the stream window's
// page) and the plain cursor clip.
#include "remote_control/remote_control_stream_window.h"

#include "common/oneshot.h"
#include "common/panic.h"
#include "platform/win/desktop/cursor.h"
#include "platform/win/desktop/raw_input.h"
#include "platform/win/desktop/thread_messages.h"
#include "platform/win/desktop/window.h"
#include "platform/win/desktop/window_class.h"
#include "platform/win/machine/clock.h"
#include "remote_control/remote_control_engine.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <variant>

namespace pexolan::remote_control {

namespace {

using namespace std::chrono_literals;

constexpr auto kAckWait = 800ms;
// Motion between two delta events adds up, so the page gets at most one event per 2 ms.
constexpr auto kEmitEvery = 2ms;
constexpr auto kFocusEvery = 25ms;

// The starting thread's answer: its Windows thread id, or the error text.
using LockAck = std::variant<std::uint32_t, std::string>;

// Clamps before narrowing, so 3,000,000,000 becomes 2,147,483,647 instead of wrapping negative.
std::int32_t saturate(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The nearest integer, halves away from zero, saturated to 32 bits.
std::int64_t nearest(double x) {
  const double r = std::round(x);
  // The bounds are tested on the double, because converting one outside the integer's range is
  // undefined.
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int64_t>(r);
}

bool locked_window_in_front(win::Machine& machine, const RawMouseLockState& st) {
  const win::Hwnd locked{st.locked_window.load()};
  if (locked == win::kNoWindow) return false;
  const win::Hwnd front = win::get_foreground_window(machine);
  return front != win::kNoWindow && window_belongs_to(machine, locked, front);
}

void clear_clip_box(RawMouseLockState& st) {
  if (auto box = st.clip_box.lock()) (*box)->reset();
}

// Runs on the lock thread, called from its dispatch_message, and adds accepted motion to the
// pending sums that raw_mouse_lock turns into events. Each path ends in the default procedure,
// which Windows needs for the cleanup after a raw input message.
std::int64_t raw_mouse_sink_proc(RemoteControl& host, win::Hwnd window, std::uint32_t message, std::uint64_t wparam,
                                 std::int64_t lparam) {
  win::Machine& machine = host.machine();
  RawMouseLockState& st = *host.raw_mouse_lock;
  auto pass = [&] { return win::def_window_proc(machine, window, message, wparam, lparam); };
  if (message != win::kWmInput || !st.active.load()) return pass();
  if (!locked_window_in_front(machine, st)) return pass();
  std::array<std::uint8_t, win::kRawInputMouseSize> buffer{};
  const auto got = win::get_raw_input_data(machine, lparam, win::kRidInput, buffer, false,
                                           static_cast<std::uint32_t>(win::kRawInputHeaderSize));
  if (got.size == win::kRawInputError || got.size < win::kRawInputHeaderSize) return pass();
  const auto record = read_raw_mouse_record(std::span(buffer).first(std::min<std::size_t>(got.size, buffer.size())));
  // Motion this program injected itself carries the marker and is left out, so replayed remote
  // input is not reported as motion of the local mouse.
  if (!record || record->extra_information == static_cast<std::uint32_t>(kInjectedInputMarker)) return pass();
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  if (auto tracker = st.absolute_tracker.lock()) {
    std::tie(dx, dy) = raw_mouse_motion(*record, **tracker);
  } else if ((record->flags & win::kMouseMoveAbsolute) == 0) {
    // A poisoned tracker only matters to absolute devices.
    dx = record->last_x;
    dy = record->last_y;
  } else {
    return pass();
  }
  if (dx != 0 || dy != 0) {
    st.pending_dx.fetch_add(dx);
    st.pending_dy.fetch_add(dy);
  }
  return pass();
}

// Body of the lock thread: it creates a message-only window, directs raw mouse input to it,
// acknowledges, and then pumps messages until told to stop or until the locked window loses the
// foreground. Each path answers `ack` before the loop, since the starter waits for it; a setup
// failure sends its text and returns.
void raw_mouse_lock(RemoteControl& host, EventEmitter emitter, std::string label,
                    std::shared_ptr<std::atomic<bool>> stop, oneshot::Sender<LockAck> ack) {
  win::Machine& machine = host.machine();
  RawMouseLockState& st = *host.raw_mouse_lock;
  const std::uint32_t thread_id = win::get_current_thread_id();
  auto module = win::get_module_handle(machine);
  if (!module) {
    (void)ack.send(module.error().text());
    return;
  }
  win::WindowClass sink_class;
  sink_class.proc = [&host](win::Hwnd window, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) {
    return raw_mouse_sink_proc(host, window, message, wparam, lparam);
  };
  sink_class.module = *module;
  sink_class.name = std::string(kRawMouseSinkClass);
  // A class an earlier lock registered serves again.
  (void)win::register_class(machine, sink_class);
  win::WindowSettings settings;
  settings.class_name = std::string(kRawMouseSinkClass);
  settings.parent = win::kHwndMessage;
  auto sink = win::create_window(machine, settings);
  if (!sink) {
    (void)ack.send(sink.error().text());
    return;
  }
  // A message-only window never has the foreground, so the input-sink flag is needed for raw input
  // to reach it.
  const win::RawInputDevice mouse{win::kHidUsagePageGeneric, win::kHidUsageMouse, win::kRidevInputSink, *sink};
  if (auto registered = win::register_raw_input_devices(machine, std::span(&mouse, 1), 16); !registered) {
    (void)win::destroy_window(machine, *sink);
    (void)ack.send(registered.error().text());
    return;
  }
  (void)ack.send(LockAck(thread_id));

  const win::MonotonicClock& clock = machine.clock();
  auto last_emit = clock.now() - 10ms;
  auto last_check = clock.now();
  bool lost = false;
  // `stop` belongs to this thread's run alone, while `active` is part of the host's shared lock
  // state; either one ends the loop.
  auto stopped = [&] { return stop->load() || !st.active.load(); };
  for (;;) {
    if (stopped()) break;
    bool quit = false;
    while (auto msg = win::peek_message(machine, win::kPmRemove)) {
      if (msg->message == win::kWmQuit) {
        quit = true;
        break;
      }
      (void)win::translate_message(machine, *msg);
      (void)win::dispatch_message(machine, *msg);
    }
    if (quit || stopped()) break;
    const auto now = clock.now();
    if ((st.pending_dx.load() != 0 || st.pending_dy.load() != 0) && now - last_emit >= kEmitEvery) {
      // Exchange reads and zeroes in one step, so motion added at that moment is kept for the next
      // event.
      const std::int32_t dx = st.pending_dx.exchange(0);
      const std::int32_t dy = st.pending_dy.exchange(0);
      if (dx != 0 || dy != 0) {
        OrderedJson delta = OrderedJson::object();
        delta["dx"] = dx;
        delta["dy"] = dy;
        if (emitter) emitter(label, kRawDeltaEvent, delta);
        last_emit = now;
      }
    }
    if (now - last_check >= kFocusEvery) {
      last_check = now;
      if (!locked_window_in_front(machine, st)) {
        lost = true;
        break;
      }
      if (auto box = st.clip_box.lock(); box && **box) {
        // The clip is one setting for the whole desktop, which other programs or Windows may
        // change, so it is compared and put back here. It is not recentered, as that could move
        // the cursor.
        auto current = win::get_clip_cursor(machine);
        if (!current || *current != ***box) apply_cursor_clip(machine, ***box, false);
      }
    }
    // Motion held back by the 2 ms limit needs a short wait to go out on time; otherwise 25 ms is
    // enough, since new input ends the wait early.
    const bool waiting = st.pending_dx.load() != 0 || st.pending_dy.load() != 0;
    (void)win::msg_wait_for_input(machine, waiting ? kEmitEvery : kFocusEvery);
    if (stop->load()) break;
  }

  // Windows requires a null target window when a raw input registration is removed.
  const win::RawInputDevice removal{win::kHidUsagePageGeneric, win::kHidUsageMouse, win::kRidevRemove, win::kNoWindow};
  (void)win::register_raw_input_devices(machine, std::span(&removal, 1), 16);
  if (clip_applied().exchange(false)) (void)win::clip_cursor(machine, std::nullopt);
  st.pending_dx.store(0);
  st.pending_dy.store(0);
  (void)win::destroy_window(machine, *sink);
  // The exchange settles who ended the lock: if a stop cleared `active` first, that caller does
  // the cleanup and no lost event is sent.
  if (lost && st.active.exchange(false)) {
    st.locked_window.store(0);
    clear_clip_box(st);
    if (emitter) emitter(label, kRawLockLostEvent, OrderedJson());
  }
}

// True just when a lock on this same window is active and its thread has not finished, so that
// set_remote_control_mouse_lock may reuse it. A record that cannot be locked counts as not
// running, which leads to a restart.
bool lock_thread_running(RawMouseLockState& st, win::Hwnd handle) {
  if (!st.active.load() || st.locked_window.load() != win::handle_value(handle)) return false;
  auto lifecycle = st.lifecycle.lock();
  if (!lifecycle) return false;
  const std::optional<HookThreadRecord>& record = **lifecycle;
  return record && record->finished && !record->finished->load();
}

void store_clip_box(RawMouseLockState& st, const win::Rect& box) {
  if (auto cell = st.clip_box.lock()) **cell = box;
}

}  // namespace

// Maps a rectangle in the page's units to screen pixels, rounding each edge on its own rather than
// adding a rounded width. With the origin at 100, left 10, width 200 and scale 1.5, left is 100 +
// 15 = 115 and right is 100 + 315 = 415. Nothing comes back for a non-finite or too small
// rectangle, or when the origin cannot be read.
std::optional<win::Rect> client_rect_to_screen(win::Machine& machine, const StreamWindowCall& window,
                                               win::Hwnd handle, const CursorClipRectPayload& rect) {
  if (!std::isfinite(rect.left) || !std::isfinite(rect.top) || !std::isfinite(rect.width) ||
      !std::isfinite(rect.height) || !(rect.width >= 2) || !(rect.height >= 2)) {
    return std::nullopt;
  }
  double scale = 1.0;
  if (window.scale_factor) {
    if (auto factor = window.scale_factor()) scale = *factor;
  }
  auto origin = win::client_to_screen(machine, handle, win::Point{0, 0});
  if (!origin) return std::nullopt;
  // Sums saturate too: a far rectangle must not wrap around the 32-bit range.
  const std::int32_t left = saturate(origin->x + nearest(rect.left * scale));
  const std::int32_t top = saturate(origin->y + nearest(rect.top * scale));
  // Scaling down may shrink the rectangle under 2 pixels, so the far edges are pushed out: width 2
  // at scale 0.5 would give 1 and becomes 2.
  const std::int32_t right =
      saturate(std::max(origin->x + nearest((rect.left + rect.width) * scale), std::int64_t{left} + 2));
  const std::int32_t bottom =
      saturate(std::max(origin->y + nearest((rect.top + rect.height) * scale), std::int64_t{top} + 2));
  return win::Rect{left, top, right, bottom};
}

// Picks a box in the middle, half the rectangle's size per axis but between 2 and 64 pixels. For
// 1920 by 1080 at 0,0 both sides are 64, giving left 928, top 508, right 992 and bottom 572; a
// width of 100 gives 50, from 25 to 75.
win::Rect center_clip_box(const win::Rect& screen) {
  // Wide arithmetic: a rectangle spanning the whole 32-bit range must not overflow.
  const std::int64_t l = screen.left;
  const std::int64_t t = screen.top;
  const std::int64_t w = std::max<std::int64_t>(std::int64_t{screen.right} - l, 2);
  const std::int64_t h = std::max<std::int64_t>(std::int64_t{screen.bottom} - t, 2);
  const std::int64_t sx = std::min<std::int64_t>(std::max<std::int64_t>(w / 2, 2), 64);
  const std::int64_t sy = std::min<std::int64_t>(std::max<std::int64_t>(h / 2, 2), 64);
  const std::int64_t left = std::max(l + w / 2 - sx / 2, l);
  const std::int64_t top = std::max(t + h / 2 - sy / 2, t);
  const std::int64_t right = std::max(left + 2, std::min(left + sx, l + w));
  const std::int64_t bottom = std::max(top + 2, std::min(top + sy, t + h));
  return win::Rect{saturate(left), saturate(top), saturate(right), saturate(bottom)};
}

void apply_cursor_clip(win::Machine& machine, const win::Rect& box, bool recenter) {
  if (recenter) {
    auto cursor = win::get_cursor_pos(machine);
    if (cursor && !box.contains(*cursor)) {
      (void)win::set_cursor_pos(machine, saturate((std::int64_t{box.left} + box.right) / 2),
                                saturate((std::int64_t{box.top} + box.bottom) / 2));
    }
  }
  // The flag records that this program set a clip, so release_cursor_clip does nothing when it has
  // not.
  if (win::clip_cursor(machine, box)) clip_applied().store(true);
}

void release_cursor_clip(win::Machine& machine) {
  if (clip_applied().exchange(false)) (void)win::clip_cursor(machine, std::nullopt);
}

// Ends a lock from the caller's side and may be called when none runs. `active` goes off first, so
// a lock thread that finds it off leaves its loop and sends no lost event; the shared values are
// then cleared for the next lock. The lock thread does not take `lifecycle`, so holding it while
// that thread is stopped cannot block it.
void stop_raw_mouse_lock(RemoteControl& host) {
  RawMouseLockState& st = *host.raw_mouse_lock;
  st.active.store(false);
  st.locked_window.store(0);
  st.pending_dx.store(0);
  st.pending_dy.store(0);
  clear_clip_box(st);
  if (auto tracker = st.absolute_tracker.lock()) (*tracker)->has_last = false;
  release_cursor_clip(host.machine());
  if (auto lifecycle = st.lifecycle.lock()) {
    if (**lifecycle) {
      HookThreadRecord record = std::move(***lifecycle);
      (*lifecycle)->reset();
      stop_hook_thread(host.hook_threads(), std::move(record));
    }
  }
}

// Takes, moves or drops the lock. True means the lock is held, false that it was released or not
// granted, and an error that the label is not a stream window's, the handle is missing or the
// thread did not start.
Result<bool> set_remote_control_mouse_lock(RemoteControl& host, const StreamWindowCall& window, bool enabled,
                                           const std::optional<CursorClipRectPayload>& rect) {
  RawMouseLockState& st = *host.raw_mouse_lock;
  win::Machine& machine = host.machine();
  if (!is_stream_window_label(window.label)) return fail("Only application stream windows can manage mouse lock");
  if (!enabled || !rect) {
    stop_raw_mouse_lock(host);
    return false;
  }
  auto handle = window.native_handle();
  if (!handle) return handle.error();
  // A window in the background must not capture the mouse, so its request is turned into a stop.
  const win::Hwnd front = win::get_foreground_window(machine);
  if (front == win::kNoWindow || !window_belongs_to(machine, *handle, front)) {
    stop_raw_mouse_lock(host);
    return false;
  }
  auto screen = client_rect_to_screen(machine, window, *handle, *rect);
  if (!screen) {
    stop_raw_mouse_lock(host);
    return false;
  }
  const win::Rect box = center_clip_box(*screen);
  // A thread already serving this window is kept: it reads the new box from st.clip_box at its
  // next check, and the clip itself is changed here at once.
  const bool running = lock_thread_running(st, *handle);
  store_clip_box(st, box);
  apply_cursor_clip(machine, box, true);
  if (running) return true;

  // Stopping also clears the box and releases the clip set above, so both are set again.
  stop_raw_mouse_lock(host);
  store_clip_box(st, box);
  st.locked_window.store(win::handle_value(*handle));
  st.pending_dx.store(0);
  st.pending_dy.store(0);
  // Must be on before the thread starts, because its loop ends at once when it is off.
  st.active.store(true);
  apply_cursor_clip(machine, box, true);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto [ack_tx, ack_rx] = oneshot::channel<LockAck>();
  auto ack_sender = std::make_shared<oneshot::Sender<LockAck>>(std::move(ack_tx));
  std::thread thread = spawn_thread(
      "raw-mouse-lock", [&host, emitter = window.emitter, label = window.label, stop, finished, ack_sender] {
        raw_mouse_lock(host, emitter, label, stop, std::move(*ack_sender));
        finished->store(true);
      });
  auto ack = ack_rx.recv_for(kAckWait);
  if (!ack) {
    st.active.store(false);
    release_cursor_clip(machine);
    // The thread may still be starting: it sees its stop flag at its first step, and
    // the next stop joins it.
    stop->store(true);
    if (auto lifecycle = st.lifecycle.lock()) {
      **lifecycle = HookThreadRecord{stop, finished, std::move(thread), 0};
    } else if (thread.joinable()) {
      thread.join();
    }
    return fail("Timed out starting raw mouse lock");
  }
  if (const auto* error = std::get_if<std::string>(&*ack)) {
    st.active.store(false);
    release_cursor_clip(machine);
    thread.join();
    return fail(*error);
  }
  if (auto lifecycle = st.lifecycle.lock()) {
    **lifecycle = HookThreadRecord{stop, finished, std::move(thread), std::get<std::uint32_t>(*ack)};
    return true;
  }
  // No cell to keep the thread in: it is stopped rather than left running unowned.
  st.active.store(false);
  stop->store(true);
  thread.join();
  release_cursor_clip(machine);
  return false;
}

// Confines the cursor to the whole rectangle, without raw motion and without recentering. An
// active raw lock owns the clip, so the call then changes nothing; without a rectangle, or with
// the window in the background, a clip set earlier is released.
Result<void> set_remote_control_cursor_clip(RemoteControl& host, const StreamWindowCall& window,
                                            const std::optional<CursorClipRectPayload>& rect) {
  win::Machine& machine = host.machine();
  if (!is_stream_window_label(window.label)) return fail("Only application stream windows can manage cursor clip");
  if (host.raw_mouse_lock->active.load()) return ok();
  if (!rect) {
    release_cursor_clip(machine);
    return ok();
  }
  auto handle = window.native_handle();
  if (!handle) return handle.error();
  const win::Hwnd front = win::get_foreground_window(machine);
  if (front == win::kNoWindow || !window_belongs_to(machine, *handle, front)) {
    release_cursor_clip(machine);
    return ok();
  }
  auto screen = client_rect_to_screen(machine, window, *handle, *rect);
  if (!screen) {
    release_cursor_clip(machine);
    return ok();
  }
  if (win::clip_cursor(machine, *screen)) clip_applied().store(true);
  return ok();
}

}  // namespace pexolan::remote_control
