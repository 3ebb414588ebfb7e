/*
 * Models one Windows machine in memory: monitors, windows in z-order, threads with message queues,
 * cursor, clipboard and desktops. Most Machine methods take the state's mutex and then work on the
 * shared MachineState, whose helpers mostly expect that lock to be held already. A change to what
 * a monitor shows raises its version and signals `changed`, which wait_content_change sleeps on;
 * the view and capture methods then compose the picture from the monitor's pixels and the windows.
 * A thread's records are dropped when it ends, through a thread_local watch that refers to
 * machines weakly.
 */
#include "platform/win/machine/machine.h"

#include "platform/win/machine/machine_state.h"
#include "platform/win/desktop/raw_input.h"
#include "platform/win/desktop/window.h"
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/graphics/pixel_rows.h"
#include "platform/win/media/core_audio.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace pexolan::win {

namespace detail {

namespace {

// Ends the calling thread's records in every machine that holds some, when the
// thread ends: its queue, desktop, windows and hooks go with it, as on the system.
// One per thread, living exactly as long as the thread.
class ThreadEndWatch {
 public:
  ThreadEndWatch() = default;
  ThreadEndWatch(const ThreadEndWatch&) = delete;
  ThreadEndWatch& operator=(const ThreadEndWatch&) = delete;

  // Adds a machine once per thread. Entries of destroyed machines go first, so the list does not
  // grow in a long-lived thread. Two pointers mean the same machine when neither is owner_before
  // the other, which compares ownership without locking the weak_ptr.
  void watch(const std::shared_ptr<MachineState>& machine) {
    std::erase_if(machines_, [](const std::weak_ptr<MachineState>& m) { return m.expired(); });
    for (const auto& m : machines_) {
      if (!m.owner_before(machine) && !machine.owner_before(m)) return;
    }
    machines_.push_back(machine);
  }

  // Runs at thread exit. A machine that is already gone fails to lock and is skipped; a live one
  // is kept alive by `machine` until thread_ended returns.
  ~ThreadEndWatch() {
    const std::uint32_t thread_id = get_current_thread_id();
    for (const auto& m : machines_) {
      if (auto machine = m.lock()) machine->thread_ended(thread_id);
    }
  }

 private:
  std::vector<std::weak_ptr<MachineState>> machines_;
};

thread_local ThreadEndWatch t_thread_end;

}  // namespace

MachineState::MachineState(MachineOptions options)
    : clock(options.clock ? std::move(options.clock) : std::make_shared<SystemClock>()),
      process_id(options.process_id != 0 ? options.process_id : static_cast<std::uint32_t>(::getpid())),
      desktops{std::string(kDefaultDesktop), std::string(kSecureDesktop)},
      input_desktop(kDefaultDesktop),
      secure_desktop_access(options.secure_desktop_access) {
  processes[process_id] = options.process_name;
  // Without a level in the options, running as root counts as the higher one, 0x3000, and running
  // as another user as 0x2000.
  integrity[process_id] = options.process_integrity.value_or(::geteuid() == 0 ? 0x3000u : 0x2000u);
  module_path = std::move(options.module_path);
  input_log = std::move(options.input_log);
  last_input = clock->now();
}

// Counts the call in the fault plan whether or not it fails; nullopt means that no failure was
// planned and the caller carries on.
std::optional<WinError> MachineState::enter(Call call) {
  if (auto code = faults.take(call)) return win_error(*code);
  return std::nullopt;
}

std::uint32_t MachineState::tick_count() const {
  const auto since = clock->now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The pointer leads into `monitors`, so adding or removing a monitor can invalidate it; use it
// only while the lock under which it was found is still held.
MonitorRecord* MachineState::find_monitor(Hmonitor handle) {
  auto it = std::find_if(monitors.begin(), monitors.end(), [&](const MonitorRecord& m) { return m.handle == handle; });
  return it == monitors.end() ? nullptr : &*it;
}

WindowRecord* MachineState::find_window(Hwnd handle) {
  auto it = windows.find(handle);
  return it == windows.end() ? nullptr : &it->second;
}

Rect MachineState::virtual_screen() const {
  Rect bounds;
  for (const auto& m : monitors) bounds = bounds.unite(m.settings.rect);
  return bounds;
}

// A child's normal rectangle is relative to its parent, so the origins add up along the chain: a
// parent at (100, 50) and a child at (10, 20) give (110, 70). A child whose parent is not in the
// map keeps its normal rectangle as it is, and a message-only window has an empty one. The
// recursion relies on parent links that form no cycle.
Rect MachineState::window_rect(const WindowRecord& window) const {
  const Hwnd parent = window.settings.parent;
  if (parent == kHwndMessage) return Rect{};
  if (parent != kNoWindow) {
    auto found = windows.find(parent);
    const Rect& normal = window.settings.normal;
    if (found == windows.end()) return normal;
    const Rect origin = window_rect(found->second);
    return Rect::from_size(origin.left + normal.left, origin.top + normal.top, normal.width(), normal.height());
  }
  switch (window.settings.state) {
    case ShowState::Minimized:
      return kMinimizedRect;
    case ShowState::Maximized: {
      const Rect& normal = window.settings.normal;
      // The monitor under the centre of the normal rectangle takes the maximized window: a
      // rectangle from (1800, 0) to (2200, 400) has its centre at (2000, 200) and so goes to a
      // second monitor that starts at x = 1920. If no monitor contains the centre, the primary one
      // is used.
      const Point centre{normal.left + normal.width() / 2, normal.top + normal.height() / 2};
      const MonitorRecord* chosen = nullptr;
      for (const auto& m : monitors) {
        if (m.settings.rect.contains(centre)) chosen = &m;
      }
      if (chosen == nullptr) {
        for (const auto& m : monitors) {
          if (m.settings.primary) chosen = &m;
        }
      }
      return chosen ? chosen->settings.work_area.value_or(chosen->settings.rect) : normal;
    }
    case ShowState::Normal:
      break;
  }
  return window.settings.normal;
}

// Raises the version of each monitor that the area overlaps. An area that lies off all monitors
// changes no version and wakes nobody.
void MachineState::touch_area(const Rect& area) {
  bool touched = false;
  for (auto& m : monitors) {
    if (!m.settings.rect.intersect(area).empty()) {
      ++m.version;
      touched = true;
    }
  }
  if (touched) changed.notify_all();
}

// Hidden and minimized windows are not drawn by compose_into, so a change to them leaves the
// versions alone.
void MachineState::touch_window(const WindowRecord& window) {
  if (window.settings.visible && window.settings.state != ShowState::Minimized) touch_area(window_rect(window));
}

// z_order runs from front to back with the topmost windows ahead of the others. The handle is
// taken out first, so raising a listed window creates no duplicate. A window that is not topmost
// goes in just behind the topmost ones: with T1, T2, A, B, where the first two are topmost,
// raising B gives T1, T2, B, A.
void MachineState::raise(Hwnd handle) {
  std::erase(z_order, handle);
  const WindowRecord* window = find_window(handle);
  if (window == nullptr) return;
  auto position = z_order.begin();
  if (!window->settings.topmost) {
    position = std::find_if(z_order.begin(), z_order.end(), [&](Hwnd other) {
      const WindowRecord* o = find_window(other);
      return o == nullptr || !o->settings.topmost;
    });
  }
  z_order.insert(position, handle);
}

void MachineState::erase_window(Hwnd handle) {
  WindowRecord* window = find_window(handle);
  if (window == nullptr) return;
  // The children are collected before any is erased, because each recursive call removes entries
  // from the map this loop walks.
  std::vector<Hwnd> children;
  for (const auto& [other, record] : windows) {
    if (record.settings.parent == handle) children.push_back(other);
  }
  for (Hwnd child : children) erase_window(child);
  // Looked up again, since the recursive calls have changed the map since the first lookup.
  window = find_window(handle);
  if (window == nullptr) return;
  // This must come before the erase: the record's rectangle tells which monitors showed the
  // window.
  if (top_level(window->settings)) touch_window(*window);
  windows.erase(handle);
  std::erase(z_order, handle);
  if (foreground == handle) foreground = kNoWindow;
  if (raw_mouse && raw_mouse->target == handle) raw_mouse.reset();
}

// Follows the parent links up to a window without a parent. The result is kNoWindow when a link is
// missing, when the chain ends at the message-only parent, or when no root turns up within 64
// windows, counting the first; that limit also ends a cycle.
Hwnd MachineState::root_of(Hwnd handle) const {
  for (int depth = 0; depth < 64; ++depth) {
    auto found = windows.find(handle);
    if (found == windows.end()) return kNoWindow;
    const Hwnd parent = found->second.settings.parent;
    if (parent == kHwndMessage) return kNoWindow;
    if (parent == kNoWindow) return handle;
    handle = parent;
  }
  return kNoWindow;
}

// Delivers a mouse event to the window registered for raw input. The event is dropped when nothing
// is registered, when the target or its thread's queue is missing, when the queue is full, or when
// the target's root window is not in the foreground and the registration lacks kRidevInputSink.
// Otherwise the data is stored in raw_records and the posted message carries only its handle.
void MachineState::raise_raw_mouse(std::uint16_t flags, std::int32_t x, std::int32_t y, std::uint64_t extra_info) {
  if (!raw_mouse) return;
  const WindowRecord* target = find_window(raw_mouse->target);
  if (target == nullptr) return;
  const Hwnd root = root_of(raw_mouse->target);
  const bool in_front = root != kNoWindow && root == foreground;
  if (!in_front && (raw_mouse->flags & kRidevInputSink) == 0) return;
  auto thread = threads.find(target->thread_id);
  if (thread == threads.end() || !thread->second.queue) return;
  QueueRecord& queue = *thread->second.queue;
  if (queue.posted.size() >= kMessageQueueLimit) return;
  RawRecord record;
  record.handle = static_cast<std::int64_t>(new_handle());
  // Copies a value to a fixed offset in the 64-bit RAWINPUT layout: a 24-byte header, then the
  // mouse data, whose x movement lies 12 bytes in, at 36. The argument's type decides how many
  // bytes are written, so it has to match the field's width; `flags` fills 2 bytes at 24.
  auto put = [&](std::size_t offset, auto value) { std::memcpy(record.bytes.data() + offset, &value, sizeof(value)); };
  const std::uint64_t wparam = in_front ? kRimInput : kRimInputSink;
  put(0, kRimTypeMouse);
  put(4, static_cast<std::uint32_t>(kRawInputMouseSize));
  put(8, std::uint64_t{0x4D4F5553});  // the one mouse's device handle
  put(16, wparam);
  put(24, flags);
  put(36, x);
  put(40, y);
  put(44, static_cast<std::uint32_t>(extra_info));
  // Bounds the store: at the limit the oldest record makes room for the new one.
  if (raw_records.size() >= kRawRecordsKept) raw_records.pop_front();
  raw_records.push_back(record);
  queue.posted.push_back(Msg{raw_mouse->target, kWmInput, wparam, record.handle, tick_count()});
  changed.notify_all();
}

// Keeps only the latest kSystemKeysKept events, oldest first; of `vk` only the low 8 bits are
// stored.
void MachineState::note_system_key(std::uint32_t vk, bool down, bool injected) {
  if (system_keys.size() >= Machine::kSystemKeysKept) system_keys.pop_front();
  system_keys.push_back(Machine::SystemKeyEvent{static_cast<std::uint8_t>(vk), down, injected});
}

ThreadRecord& MachineState::current_thread() {
  const std::uint32_t id = get_current_thread_id();
  // A record is only made here, after the watch, and goes when its thread ends: one
  // that is there is already watched.
  if (auto found = threads.find(id); found != threads.end()) return found->second;
  // shared_from_this needs a state that is owned by a shared_ptr, which is how Machine's
  // constructor makes it.
  t_thread_end.watch(shared_from_this());
  return threads[id];
}

// A thread without a record, or with one that names no desktop, is on the default desktop. Asking
// does not create a record.
std::string MachineState::desktop_of(std::uint32_t thread_id) const {
  auto found = threads.find(thread_id);
  if (found == threads.end() || !found->second.desktop) return std::string(kDefaultDesktop);
  return *found->second.desktop;
}

bool MachineState::owns_windows_or_hooks(std::uint32_t thread_id) const {
  for (const auto& [handle, window] : windows) {
    if (window.thread_id == thread_id) return true;
  }
  for (const auto& [handle, hook] : hooks) {
    if (hook.thread_id == thread_id) return true;
  }
  return false;
}

// Called from ThreadEndWatch as the thread exits. It takes the mutex itself, so the caller must
// not hold it.
void MachineState::thread_ended(std::uint32_t thread_id) {
  std::vector<HookProc> dropped;  // released after the lock: they may own anything
  {
    std::lock_guard lock(mutex);
    threads.erase(thread_id);
    for (auto it = hooks.begin(); it != hooks.end();) {
      if (it->second.thread_id == thread_id) {
        dropped.push_back(std::move(it->second.proc));
        it = hooks.erase(it);
        ++hooks_version;
      } else {
        ++it;
      }
    }
    // Collected first, because erase_window changes the map. A window may already have gone as the
    // child of an earlier one in the list; erase_window then does nothing.
    std::vector<Hwnd> owned;
    for (const auto& [handle, window] : windows) {
      if (window.thread_id == thread_id) owned.push_back(handle);
    }
    for (Hwnd handle : owned) erase_window(handle);
    changed.notify_all();
  }
}

// Marks the timers that are due and returns when the next one without a pending tick falls due, or
// nullopt if there is none. Ticks missed while one is pending merge into it.
std::optional<MonotonicClock::time_point> MachineState::run_timers(QueueRecord& queue) {
  const auto now = clock->now();
  std::optional<MonotonicClock::time_point> next;
  for (auto& timer : queue.timers) {
    if (!timer.tick_pending && now >= timer.due) {
      timer.tick_pending = true;
      // Counted from now and not from the old due time, so a late run causes no burst: with an
      // interval of 10 ms, a timer due at 100 and run at 135 is next due at 145.
      timer.due = now + timer.interval;
    }
    if (!timer.tick_pending && (!next || timer.due < *next)) next = timer.due;
  }
  return next;
}

// Posted messages come first, then the quit message, then timer ticks, so a quit is seen only
// after the posted messages have been taken. With `remove` false the queue keeps the message, and
// the next call returns it again unless something that ranks higher has arrived.
std::optional<Msg> MachineState::next_message(QueueRecord& queue, bool remove) {
  run_timers(queue);
  if (!queue.posted.empty()) {
    Msg msg = queue.posted.front();
    if (remove) queue.posted.pop_front();
    return msg;
  }
  if (queue.quit) {
    // Widened through a signed 64-bit type, so a negative exit code keeps its sign: -1 sets all 64
    // bits of the parameter.
    Msg msg{kNoWindow, kWmQuit, static_cast<std::uint64_t>(static_cast<std::int64_t>(queue.exit_code)), 0,
            tick_count()};
    if (remove) queue.quit = false;
    return msg;
  }
  for (auto& timer : queue.timers) {
    if (!timer.tick_pending) continue;
    Msg msg{timer.window, kWmTimer, timer.id, 0, tick_count()};
    if (remove) timer.tick_pending = false;
    return msg;
  }
  return std::nullopt;
}

// Limits the point to the rectangle around all monitors, cut down to the clip if one is set. Right
// and bottom are exclusive: on a screen from 0 to 1920, x = 5000 becomes 1919. A point in a gap
// between monitors stays, as it is inside the bounding rectangle. If nothing is left to clamp to,
// the point comes back unchanged; std::clamp would otherwise be given a lower bound above the
// upper one.
Point MachineState::clamp_cursor(Point p) const {
  Rect area = virtual_screen();
  if (cursor.clip) area = area.empty() ? *cursor.clip : cursor.clip->intersect(area);
  if (area.empty()) return p;
  return Point{std::clamp(p.x, area.left, area.right - 1), std::clamp(p.y, area.top, area.bottom - 1)};
}

Image MachineState::compose(const MonitorRecord& monitor, bool for_capture) const {
  Image out;
  compose_into(monitor, for_capture, out);
  return out;
}

// Builds the picture from the bottom up: the monitor's stored pixels, the live source if there is
// one, then the windows from back to front. `for_capture` makes the display affinity count: an
// excluded window is left out, so what lies beneath it shows, and a kWdaMonitor window becomes a
// black rectangle.
void MachineState::compose_into(const MonitorRecord& monitor, bool for_capture, Image& out) const {
  const Rect& screen = monitor.settings.rect;
  out = monitor.pixels;  // copy-assignment keeps the storage `out` already has
  if (monitor.source) {
    // If the source delivers nothing, the stored pixels stay as the picture.
    if (auto read = monitor.source->read(Rect{0, 0, screen.width(), screen.height()})) out.blit(*read, 0, 0);
  }
  // A real desktop's picture holds its windows already.
  if (backing) return;
  // z_order has the front window first, so walking it in reverse lets the front windows cover
  // those behind.
  for (auto it = z_order.rbegin(); it != z_order.rend(); ++it) {
    auto found = windows.find(*it);
    if (found == windows.end()) continue;
    const WindowSettings& settings = found->second.settings;
    if (!settings.visible || settings.state == ShowState::Minimized) continue;
    const Rect rect = window_rect(found->second);
    if (rect.intersect(screen).empty()) continue;
    if (for_capture && settings.display_affinity == kWdaExcludeFromCapture) continue;
    // Windows are placed on the virtual screen, the picture starts at the monitor's corner: a
    // window at x = 2000 on a monitor that begins at 1920 is drawn at 80.
    const std::int32_t x = rect.left - screen.left;
    const std::int32_t y = rect.top - screen.top;
    if (for_capture && settings.display_affinity == kWdaMonitor) {
      out.fill(Rect::from_size(x, y, rect.width(), rect.height()), Rgba{0, 0, 0, 255});
      continue;
    }
    // Filled at the window's full size first, so that content smaller than the window has the fill
    // colour around it.
    Image picture = Image::filled(rect.width(), rect.height(), settings.fill);
    if (settings.content) picture.blit(*settings.content, 0, 0);
    out.blit(picture, x, y);
  }
}

}  // namespace detail

using detail::MachineState;

// Initialisers run in the order the members are declared, which has to be this one:
// options.graphics is taken before the rest of the options moves into the state, and the audio
// machine needs the finished state for its clock.
Machine::Machine(MachineOptions options)
    : graphics_(options.graphics ? std::move(options.graphics) : GraphicsMachine::standard()),
      state_(std::make_shared<MachineState>(std::move(options))),
      audio_(std::make_shared<AudioMachine>(state_->clock, this)) {}

Machine::~Machine() {
  std::shared_ptr<DesktopBacking> backing;
  {
    std::lock_guard lock(state_->mutex);
    backing = std::move(state_->backing);
  }
  // Released first and outside the lock: a backing's threads call into the machine.
  backing.reset();
  std::lock_guard lock(state_->mutex);
  // Ends a wait_content_change still running in another thread. Such a wait holds its own
  // reference to the state, so the state may outlive the Machine.
  state_->shut_down = true;
  state_->changed.notify_all();
}

void Machine::set_desktop_backing(std::shared_ptr<DesktopBacking> backing) {
  // Declared outside the locked block, so that this reference to the previous backing is let go
  // after the mutex is released; the backing's threads may need that mutex to finish.
  std::shared_ptr<DesktopBacking> old;
  {
    std::lock_guard lock(state_->mutex);
    old = std::exchange(state_->backing, std::move(backing));
    // compose_into leaves the windows out while a backing is set, so setting or removing one can
    // change the picture of each monitor.
    for (auto& m : state_->monitors) ++m.version;
    state_->changed.notify_all();
  }
}

bool Machine::has_desktop_backing() const {
  std::lock_guard lock(state_->mutex);
  return state_->backing != nullptr;
}

std::uint32_t Machine::process_id() const { return state_->process_id; }

const MonotonicClock& Machine::clock() const { return *state_->clock; }

// To be called after a hand-driven clock has moved: waiters sleep in real time and read the
// machine's clock only when woken. The audio machine is told after the mutex is released.
void Machine::time_changed() {
  {
    std::lock_guard lock(state_->mutex);
    state_->changed.notify_all();
  }
  audio_->time_changed();
}

// ---- Monitors ----

Hmonitor Machine::add_monitor(const MonitorSettings& settings) {
  std::lock_guard lock(state_->mutex);
  MachineState& s = *state_;
  detail::MonitorRecord record;
  record.handle = Hmonitor{s.new_handle()};
  record.settings = settings;
  // remove_monitor does not lower the counter, so a new monitor does not take over the number of a
  // removed one.
  record.number = s.next_display_number++;
  record.pixels = Image::filled(settings.rect.width(), settings.rect.height(), settings.fill);
  if (settings.primary) {
    for (auto& m : s.monitors) m.settings.primary = false;
  }
  s.monitors.push_back(std::move(record));
  // Together with the loop above this keeps exactly one primary monitor: the first monitor added
  // becomes primary even if its settings did not ask for it.
  if (std::none_of(s.monitors.begin(), s.monitors.end(), [](const auto& m) { return m.settings.primary; })) {
    s.monitors.front().settings.primary = true;
  }
  s.cursor.position = s.clamp_cursor(s.cursor.position);
  s.changed.notify_all();
  return s.monitors.back().handle;
}

bool Machine::remove_monitor(Hmonitor monitor) {
  std::lock_guard lock(state_->mutex);
  MachineState& s = *state_;
  auto it = std::find_if(s.monitors.begin(), s.monitors.end(), [&](const auto& m) { return m.handle == monitor; });
  if (it == s.monitors.end()) return false;
  const bool was_primary = it->settings.primary;
  s.monitors.erase(it);
  if (was_primary && !s.monitors.empty()) s.monitors.front().settings.primary = true;
  // The cursor may stand on the area that has just gone. With no monitors and no clip left,
  // clamp_cursor leaves it where it is.
  s.cursor.position = s.clamp_cursor(s.cursor.position);
  s.changed.notify_all();
  return true;
}

std::vector<MonitorInfo> Machine::monitors() const {
  std::lock_guard lock(state_->mutex);
  std::vector<MonitorInfo> out;
  for (const auto& m : state_->monitors) {
    out.push_back(MonitorInfo{m.handle, m.settings, "\\\\.\\DISPLAY" + std::to_string(m.number)});
  }
  return out;
}

bool Machine::paint_monitor(Hmonitor monitor, const Image& picture) {
  std::lock_guard lock(state_->mutex);
  detail::MonitorRecord* m = state_->find_monitor(monitor);
  if (m == nullptr) return false;
  m->pixels.blit(picture, 0, 0);
  // Raised under the same lock as the pixels change, so a capture taken after the new version is
  // seen contains this picture or a later one.
  ++m->version;
  state_->changed.notify_all();
  return true;
}

bool Machine::fill_monitor(Hmonitor monitor, Rgba color) {
  std::lock_guard lock(state_->mutex);
  detail::MonitorRecord* m = state_->find_monitor(monitor);
  if (m == nullptr) return false;
  m->pixels.fill(Rect{0, 0, m->pixels.width, m->pixels.height}, color);
  ++m->version;
  state_->changed.notify_all();
  return true;
}

bool Machine::set_pixel_source(Hmonitor monitor, std::shared_ptr<MonitorPixelSource> source) {
  std::lock_guard lock(state_->mutex);
  detail::MonitorRecord* m = state_->find_monitor(monitor);
  if (m == nullptr) return false;
  // A null source takes the monitor back to its stored pixels.
  m->source = std::move(source);
  ++m->version;
  state_->changed.notify_all();
  return true;
}

bool Machine::update_monitor(Hmonitor monitor, const MonitorSettings& settings) {
  std::lock_guard lock(state_->mutex);
  MachineState& s = *state_;
  detail::MonitorRecord* m = s.find_monitor(monitor);
  if (m == nullptr) return false;
  // Only a new size rebuilds the pixels. The old picture keeps its place at the top left and added
  // area gets the fill colour: growing from 800 to 1000 wide leaves 200 filled columns on the
  // right. A mere move keeps the pixels untouched.
  if (settings.rect.width() != m->pixels.width || settings.rect.height() != m->pixels.height) {
    Image resized = Image::filled(settings.rect.width(), settings.rect.height(), settings.fill);
    resized.blit(m->pixels, 0, 0);
    m->pixels = std::move(resized);
  }
  m->settings = settings;
  if (settings.primary) {
    // Makes this monitor primary and takes the mark from the others in one pass.
    for (auto& other : s.monitors) other.settings.primary = other.handle == monitor;
  } else if (std::none_of(s.monitors.begin(), s.monitors.end(), [](const auto& o) { return o.settings.primary; })) {
    // Giving up the mark hands it to the first monitor, which can be this same one again.
    s.monitors.front().settings.primary = true;
  }
  ++m->version;
  s.cursor.position = s.clamp_cursor(s.cursor.position);
  s.changed.notify_all();
  return true;
}

void Machine::touch_screen_area(const Rect& area) {
  std::lock_guard lock(state_->mutex);
  state_->touch_area(area);
}

// Copies straight from the pixel source into the caller's buffer, without composing an Image. That
// is only right with a desktop backing, whose picture already includes the windows. It returns
// false with nothing written when the monitor, source or backing is missing or a size differs. The
// caller provides `height` rows of `pitch` bytes with at least 4 * width bytes in each.
bool Machine::copy_capture_bgra(Hmonitor monitor, std::uint8_t* out, std::size_t pitch, std::int32_t width,
                                std::int32_t height) const {
  std::lock_guard lock(state_->mutex);
  const detail::MonitorRecord* m = state_->find_monitor(monitor);
  if (m == nullptr || !m->source || !state_->backing) return false;
  if (m->settings.rect.width() != width || m->settings.rect.height() != height) return false;
  auto rows = m->source->read_bgra();
  if (!rows || rows->width != width || rows->height != height) return false;
  // Red and blue stay in place, alpha is forced to 255 and the source is walked forwards.
  const PixelRowCopy how{false, true, false};
  // Row by row, because the two pitches may differ: 100 pixels take 400 bytes, but at a pitch of
  // 512 row 3 starts at byte 1536.
  for (std::int32_t y = 0; y < height; ++y) {
    copy_pixel_row(rows->data + rows->pitch * static_cast<std::size_t>(y), out + pitch * static_cast<std::size_t>(y),
                   static_cast<std::size_t>(width), how);
  }
  return true;
}

std::uint64_t Machine::content_version(Hmonitor monitor) const {
  std::lock_guard lock(state_->mutex);
  const detail::MonitorRecord* m = state_->find_monitor(monitor);
  return m ? m->version : 0;
}

// Returns at once if the version is already above `seen`, so a change made between two calls is
// not missed. nullopt stands for a timeout, a monitor that is gone or a machine that has shut
// down.
std::optional<std::uint64_t> Machine::wait_content_change(Hmonitor monitor, std::uint64_t seen,
                                                         std::chrono::milliseconds timeout) const {
  // This reference keeps the mutex and the condition variable alive if the Machine is destroyed
  // during the wait.
  std::shared_ptr<MachineState> s = state_;
  std::unique_lock lock(s->mutex);
  const auto deadline = s->clock->now() + timeout;
  for (;;) {
    const detail::MonitorRecord* m = s->find_monitor(monitor);
    if (m == nullptr || s->shut_down) return std::nullopt;
    if (m->version > seen) return m->version;
    const auto now = s->clock->now();
    if (now >= deadline) return std::nullopt;
    // The wake-up may concern something else, so the loop tests everything again. The sleep runs
    // in real time but the deadline is on the machine's clock: with a ManualClock that stands
    // still, a finished sleep is no timeout and the loop sleeps again.
    s->changed.wait_for(lock, deadline - now);
  }
}

std::optional<Image> Machine::screen_view(Hmonitor monitor) const {
  std::lock_guard lock(state_->mutex);
  const detail::MonitorRecord* m = state_->find_monitor(monitor);
  if (m == nullptr) return std::nullopt;
  // Composed as seen at the screen itself, so windows that are hidden from capture appear normally
  // here.
  return state_->compose(*m, false);
}

std::optional<Image> Machine::capture_view(Hmonitor monitor) const {
  std::lock_guard lock(state_->mutex);
  const detail::MonitorRecord* m = state_->find_monitor(monitor);
  if (m == nullptr) return std::nullopt;
  return state_->compose(*m, true);
}

// Lets a caller pass the same Image for frame after frame; when the monitor is gone, `out` is left
// untouched.
bool Machine::capture_view_into(Hmonitor monitor, Image& out) const {
  std::lock_guard lock(state_->mutex);
  const detail::MonitorRecord* m = state_->find_monitor(monitor);
  if (m == nullptr) return false;
  state_->compose_into(*m, true, out);
  return true;
}

Rect Machine::virtual_screen() const {
  std::lock_guard lock(state_->mutex);
  return state_->virtual_screen();
}

// ---- Windows ----

Hwnd Machine::add_window(const WindowSettings& settings) {
  std::lock_guard lock(state_->mutex);
  MachineState& s = *state_;
  detail::WindowRecord record;
  record.handle = Hwnd{s.new_handle()};
  record.settings = settings;
  // A process id of 0 stands for the machine's own process.
  if (record.settings.process_id == 0) record.settings.process_id = s.process_id;
  if (!settings.process_name.empty()) s.processes[record.settings.process_id] = settings.process_name;
  // Copied before the record, handle included, is moved into the map.
  const Hwnd handle = record.handle;
  const bool top = MachineState::top_level(record.settings);
  s.windows.emplace(handle, std::move(record));
  // Other windows stay out of z_order, so compose_into does not draw them; they are found through
  // `windows` alone.
  if (top) {
    s.raise(handle);
    s.touch_window(s.windows.at(handle));
  }
  return handle;
}

bool Machine::remove_window(Hwnd window) {
  std::lock_guard lock(state_->mutex);
  if (state_->find_window(window) == nullptr) return false;
  state_->erase_window(window);
  return true;
}

std::optional<WindowInfo> Machine::window(Hwnd window) const {
  std::lock_guard lock(state_->mutex);
  const detail::WindowRecord* w = state_->find_window(window);
  if (w == nullptr) return std::nullopt;
  return WindowInfo{w->handle, w->settings, w->thread_id, state_->window_rect(*w)};
}

std::vector<Hwnd> Machine::windows_in_z_order() const {
  std::lock_guard lock(state_->mutex);
  return state_->z_order;
}

bool Machine::update_window(Hwnd window, const std::function<void(WindowSettings&)>& change) {
  std::lock_guard lock(state_->mutex);
  detail::WindowRecord* w = state_->find_window(window);
  if (w == nullptr) return false;
  const bool was_topmost = w->settings.topmost;
  // Touched both before and after the change: a window that moves from one monitor to another
  // alters both pictures, and one that gets hidden counts only while it is still visible.
  state_->touch_window(*w);
  // Runs with the mutex held, so `change` should be short and must not call back into this
  // Machine, whose methods take the lock again.
  change(w->settings);
  // Gaining or losing topmost moves the window to the other group in z_order, where raise puts it
  // at the front.
  if (w->settings.topmost != was_topmost && detail::MachineState::top_level(w->settings)) state_->raise(window);
  state_->touch_window(*w);
  state_->changed.notify_all();
  return true;
}

bool Machine::set_window_backing(Hwnd window, std::shared_ptr<WindowBacking> backing) {
  std::lock_guard lock(state_->mutex);
  detail::WindowRecord* w = state_->find_window(window);
  if (w == nullptr) return false;
  w->backing = std::move(backing);
  return true;
}

bool Machine::set_window_thread(Hwnd window, std::uint32_t thread_id) {
  std::lock_guard lock(state_->mutex);
  detail::WindowRecord* w = state_->find_window(window);
  if (w == nullptr) return false;
  w->thread_id = thread_id;
  // Given to the calling thread, the window ends with it.
  if (thread_id == get_current_thread_id()) (void)state_->current_thread();
  return true;
}

bool Machine::bring_to_top(Hwnd window) {
  std::lock_guard lock(state_->mutex);
  detail::WindowRecord* w = state_->find_window(window);
  if (w == nullptr || !detail::MachineState::top_level(w->settings)) return false;
  state_->raise(window);
  state_->touch_window(*w);
  return true;
}

void Machine::set_foreground(Hwnd window) {
  std::lock_guard lock(state_->mutex);
  // A handle that names no window clears the foreground instead of leaving the old one.
  state_->foreground = state_->find_window(window) ? window : kNoWindow;
}

void Machine::add_process(std::uint32_t process_id, std::string image_name) {
  std::lock_guard lock(state_->mutex);
  state_->processes[process_id] = std::move(image_name);
}

bool Machine::set_file_icon(std::string path, const IconDesign& design) {
  if (!valid_icon_design(design)) return false;
  // Copied before the lock is taken, which is then held only for the insert. A second design for
  // the same path replaces the first.
  auto stored = std::make_shared<const IconDesign>(design);
  std::lock_guard lock(state_->mutex);
  state_->gdi.file_icons.insert_or_assign(std::move(path), std::move(stored));
  return true;
}

// ---- Cursor, keyboard, input ----

void Machine::move_cursor(Point position) {
  std::lock_guard lock(state_->mutex);
  state_->cursor.position = state_->clamp_cursor(position);
  state_->last_input = state_->clock->now();
}

void Machine::place_cursor(Point position) {
  std::lock_guard lock(state_->mutex);
  // Unlike move_cursor, this neither clamps the position nor counts as user input, so the cursor
  // can be put outside the monitors.
  state_->cursor.position = position;
}

void Machine::set_cursor_visible(bool visible) {
  std::lock_guard lock(state_->mutex);
  state_->cursor.visible = visible;
}

void Machine::set_cursor_shape(CursorShape shape) {
  std::lock_guard lock(state_->mutex);
  state_->cursor.shape = shape;
  // Choosing a shape drops the handle that set_cursor_handle stored; 0 stands for no custom
  // cursor.
  state_->cursor.custom_cursor = 0;
}

void Machine::copy_to_clipboard(std::u16string text) {
  std::lock_guard lock(state_->mutex);
  // empty() is called for its effect, not as a test: the copy replaces the former contents instead
  // of joining them.
  state_->clipboard.empty();
  state_->clipboard.text = std::move(text);
  // Goes up with each copy, so copying the same text twice still shows as a change.
  ++state_->clipboard.sequence;
}

void Machine::copy_image_to_clipboard() {
  std::lock_guard lock(state_->mutex);
  state_->clipboard.empty();
  state_->clipboard.image = true;
  ++state_->clipboard.sequence;
}

void Machine::copy_files_to_clipboard(std::vector<std::string> paths) {
  std::lock_guard lock(state_->mutex);
  state_->clipboard.empty();
  state_->clipboard.files = std::move(paths);
  ++state_->clipboard.sequence;
}

void Machine::copy_bitmap_to_clipboard(ClipboardBitmap bitmap) {
  std::lock_guard lock(state_->mutex);
  state_->clipboard.empty();
  state_->clipboard.image = true;
  state_->clipboard.bitmap = std::move(bitmap);
  ++state_->clipboard.sequence;
}

void Machine::copy_png_to_clipboard(std::vector<std::uint8_t> png) {
  std::lock_guard lock(state_->mutex);
  state_->clipboard.empty();
  state_->clipboard.image = true;
  // Taken before the move: the initialiser below is evaluated from left to right, so png.size() in
  // its second place would be read after the vector was moved from.
  const std::size_t size = png.size();
  state_->clipboard.formats["PNG"] = detail::ClipboardGlobal{std::move(png), size};
  ++state_->clipboard.sequence;
}

void Machine::add_clipboard_format(std::string name, std::vector<std::uint8_t> bytes,
                                   std::optional<std::size_t> global_size) {
  std::lock_guard lock(state_->mutex);
  // The block size can be given apart from the data, for a global memory block larger than its
  // contents; without it the two are equal. It is read before `bytes` is moved.
  const std::size_t size = global_size.value_or(bytes.size());
  // Joins what the clipboard already holds, unlike the copy methods, which empty it first; an
  // entry of the same name is replaced.
  state_->clipboard.formats[std::move(name)] = detail::ClipboardGlobal{std::move(bytes), size};
  ++state_->clipboard.sequence;
}

std::optional<std::vector<std::uint8_t>> Machine::clipboard_format(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->clipboard.formats.find(name);
  if (found == state_->clipboard.formats.end()) return std::nullopt;
  return found->second.bytes;
}

std::vector<std::string> Machine::clipboard_format_names() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> names;
  for (const auto& entry : state_->clipboard.formats) names.push_back(entry.first);
  return names;
}

void Machine::hold_clipboard(bool held) {
  std::lock_guard lock(state_->mutex);
  state_->clipboard.held = held;
}

std::optional<std::u16string> Machine::clipboard_text() const {
  std::lock_guard lock(state_->mutex);
  return state_->clipboard.text;
}

void Machine::set_cursor_handle(std::uint64_t cursor_handle) {
  std::lock_guard lock(state_->mutex);
  state_->cursor.custom_cursor = cursor_handle;
}

CursorState Machine::cursor() const {
  std::lock_guard lock(state_->mutex);
  return state_->cursor;
}

void Machine::set_key_down(std::uint8_t virtual_key, bool down) {
  std::lock_guard lock(state_->mutex);
  state_->keys_down.set(virtual_key, down);
  state_->last_input = state_->clock->now();
}

void Machine::note_user_input() {
  std::lock_guard lock(state_->mutex);
  state_->last_input = state_->clock->now();
}

// ---- Desktops ----

void Machine::add_desktop(std::string name) {
  std::lock_guard lock(state_->mutex);
  // A name that is already listed is ignored, so each desktop appears once.
  if (std::find(state_->desktops.begin(), state_->desktops.end(), name) == state_->desktops.end()) {
    state_->desktops.push_back(std::move(name));
  }
}

bool Machine::switch_input_desktop(std::string_view name) {
  std::lock_guard lock(state_->mutex);
  // Only a listed desktop can receive input; an unknown name leaves the current one in place.
  if (std::find(state_->desktops.begin(), state_->desktops.end(), name) == state_->desktops.end()) return false;
  state_->input_desktop = std::string(name);
  state_->changed.notify_all();
  return true;
}

std::string Machine::input_desktop() const {
  std::lock_guard lock(state_->mutex);
  return state_->input_desktop;
}

std::string Machine::thread_desktop(std::uint32_t thread_id) const {
  std::lock_guard lock(state_->mutex);
  return state_->desktop_of(thread_id);
}

void Machine::set_secure_desktop_access(bool allowed) {
  std::lock_guard lock(state_->mutex);
  state_->secure_desktop_access = allowed;
}

std::size_t Machine::open_desktop_handles() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_desktops.size();
}

// ---- Threads ----

bool Machine::has_message_queue(std::uint32_t thread_id) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->threads.find(thread_id);
  // A record alone does not mean a queue: set_window_thread, for one, makes a record for the
  // calling thread without giving it a queue.
  return found != state_->threads.end() && found->second.queue.has_value();
}

std::size_t Machine::queued_messages(std::uint32_t thread_id) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->threads.find(thread_id);
  if (found == state_->threads.end() || !found->second.queue) return 0;
  return found->second.queue->posted.size();
}

bool Machine::wait_for_blocked_threads(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The timeout runs in real time, not on the machine's clock, so the wait also ends when a manual
  // clock stands still. The result is false if fewer than `count` threads were blocked by then.
  return state_->blocked_changed.wait_for(lock, timeout, [&] { return state_->blocked_threads >= count; });
}

std::uint64_t Machine::message_waits() const {
  std::lock_guard lock(state_->mutex);
  return state_->message_waits;
}

// ---- Faults and counters ----

FaultPlan<Call>& Machine::faults() const { return state_->faults; }

void Machine::set_system_metric(int index, std::optional<int> value) {
  std::lock_guard lock(state_->mutex);
  // nullopt removes the override, which is not the same as overriding the metric with 0.
  if (value) {
    state_->metric_overrides[index] = *value;
  } else {
    state_->metric_overrides.erase(index);
  }
}

}  // namespace pexolan::win
