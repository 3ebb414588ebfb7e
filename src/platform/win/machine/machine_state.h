// The machine's state as the call implementations see it. Internal to
// src/platform/win: callers use machine.h and the family headers.
//
// One lock guards everything; backings and hook procedures are called without it.
#pragma once

#include "common/mutex.h"
#include "platform/win/machine/clock.h"
#include "platform/win/desktop/gdi.h"
#include "platform/win/desktop/hooks.h"
#include "platform/win/machine/machine.h"
#include "platform/win/desktop/thread_messages.h"
#include "platform/win/system/process.h"
#include "platform/win/desktop/window_class.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pexolan::win {
struct ServiceDispatch;
enum class ServiceCall : std::uint8_t;
}

namespace pexolan::win::detail {

struct MonitorRecord {
  Hmonitor handle{};
  MonitorSettings settings;
  Image pixels;  // the monitor's own picture, at its size
  std::shared_ptr<MonitorPixelSource> source;
  std::uint64_t version = 1;
  std::uint32_t number = 0;  // DISPLAY<n>
};

struct WindowRecord {
  Hwnd handle{};
  WindowSettings settings;
  std::uint32_t thread_id = 0;
  std::shared_ptr<WindowBacking> backing;
  WindowProc proc;  // from its class
};

struct RawTargetRecord {
  Hwnd target = kNoWindow;
  std::uint32_t flags = 0;
};

struct RawRecord {
  std::int64_t handle = 0;
  std::array<std::uint8_t, 48> bytes{};
};

struct TimerRecord {
  Hwnd window = kNoWindow;
  std::uint64_t id = 0;
  std::chrono::nanoseconds interval{};
  MonotonicClock::time_point due{};
  bool tick_pending = false;  // a kWmTimer waits in the queue
};

struct QueueRecord {
  std::deque<Msg> posted;
  bool quit = false;
  int exit_code = 0;
  std::vector<TimerRecord> timers;
};

struct ThreadRecord {
  std::optional<std::string> desktop;  // none: the start-up desktop
  std::optional<QueueRecord> queue;
};

struct HookRecord {
  int type = 0;
  std::uint32_t thread_id = 0;
  HookProc proc;
};

// A GDI bitmap: its pixels are kept as 4 bytes (B, G, R, fourth) whatever its depth,
// rows top to bottom; monochrome pixels are (0, 0, 0) or (255, 255, 255).
struct GdiBitmapRecord {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint16_t bits_per_pixel = 32;
  bool bottom_up = false;  // a DIB section made with a positive height
  std::vector<std::uint8_t> bits;
  std::uint64_t selected_in = 0;  // the DC it is selected into; 0: none
};

struct GdiDcRecord {
  bool screen = false;
  std::uint64_t selected = 0;  // the bitmap selected into a memory DC
};

struct GdiState {
  std::map<std::uint64_t, GdiBitmapRecord> bitmaps;
  std::map<std::uint64_t, GdiDcRecord> dcs;
  std::map<std::uint64_t, std::shared_ptr<const IconDesign>> icons;  // private icons and cursors
  std::map<std::string, std::shared_ptr<const IconDesign>, std::less<>> file_icons;  // by file path
  std::uint64_t stock_bitmap = 0;  // the 1 x 1 bitmap of a new memory DC; never counted
};

struct ClipboardGlobal {
  std::vector<std::uint8_t> bytes;
  std::size_t global_size = 0;  // what GlobalSize reports
};

struct ClipboardRecord {
  std::optional<std::u16string> text;
  bool image = false;
  std::optional<std::vector<std::string>> files;
  std::optional<ClipboardBitmap> bitmap;
  std::map<std::string, ClipboardGlobal> formats;  // by format name
  std::map<std::string, std::uint32_t> registered;  // format name -> id
  std::uint32_t next_format = 0xC000;
  std::uint32_t sequence = 1;  // counts every change
  bool held = false;           // open in another process

  // Empties it, as EmptyClipboard does.
  void empty() {
    text.reset();
    image = false;
    files.reset();
    bitmap.reset();
    formats.clear();
  }
};

struct MachineState : std::enable_shared_from_this<MachineState> {
  explicit MachineState(MachineOptions options);

  // Guards the whole state. The members that say GUARDED_BY are checked by clang's
  // thread-safety analysis (scripts/check_thread_safety); the others are under it too.
  mutable Mutex mutex;
  mutable std::condition_variable_any changed;
  // Told when a thread blocks for messages; only watchers of `blocked_threads` wait
  // on it, so that a waiter's arrival wakes no other waiter.
  mutable std::condition_variable_any blocked_changed;
  bool shut_down = false;

  std::shared_ptr<MonotonicClock> clock;
  std::uint32_t process_id = 0;
  std::uint64_t next_handle = 0x10010;

  std::vector<MonitorRecord> monitors;
  std::uint32_t next_display_number = 1;
  std::map<Hwnd, WindowRecord> windows;
  std::vector<Hwnd> z_order;  // top first
  Hwnd foreground = kNoWindow;
  std::map<std::uint32_t, std::string> processes;

  CursorState cursor;
  std::bitset<256> keys_down;
  MonotonicClock::time_point last_input{};

  std::vector<std::string> desktops;
  std::string input_desktop;
  bool secure_desktop_access = false;
  // Handles from open_input_desktop with their desktops: a few at a time, opened and
  // closed around every injected batch, so kept where that allocates nothing.
  std::vector<std::pair<Hdesk, std::string>> open_desktops;
  std::vector<std::pair<Hdesk, std::string>>::iterator find_open_desktop(Hdesk handle) {
    return std::find_if(open_desktops.begin(), open_desktops.end(), [&](const auto& d) { return d.first == handle; });
  }
  std::map<std::string, Hdesk> thread_desktop_handles;  // handles from get_thread_desktop, never closed

  std::map<std::uint32_t, ThreadRecord> threads;
  std::size_t blocked_threads = 0;  // threads waiting in GetMessage or MsgWait
  std::uint64_t message_waits = 0;  // waits those threads began
  std::map<Hhook, HookRecord> hooks;
  std::uint64_t hooks_version = 0;  // bumped by every change of `hooks`
  struct HookList {
    std::uint64_t version = ~std::uint64_t{0};
    std::shared_ptr<const std::vector<HookProc>> procs;
  };
  mutable HookList keyboard_hook_list;
  mutable HookList mouse_hook_list;

  std::deque<Machine::SentInputBatch> sent_input;
  std::uint64_t sent_input_records = 0;
  std::string input_log;
  std::map<std::uint32_t, std::uint32_t> integrity GUARDED_BY(mutex);  // process id -> RID
  std::set<std::uint32_t> protected_processes GUARDED_BY(mutex);
  std::map<std::uint64_t, std::uint32_t> process_handles GUARDED_BY(mutex);  // open handle -> process id
  std::map<std::uint64_t, std::uint32_t> token_handles GUARDED_BY(mutex);    // open handle -> process id
  bool elevation_consent GUARDED_BY(mutex) = true;
  std::string module_path GUARDED_BY(mutex);
  OsVersion os_version;
  std::map<std::string, ScriptedLaunch> scripted_launches GUARDED_BY(mutex);  // file -> outcome
  // Children "runas" started whose handles were closed while they ran (set once).
  const std::shared_ptr<ChildReaper> child_reaper = std::make_shared<ChildReaper>();
  // The running service dispatcher's link to the service manager (service_manager.h).
  std::shared_ptr<ServiceDispatch> service_dispatch;
  FaultPlan<ServiceCall> service_faults;

  FaultPlan<Call> faults;
  std::map<int, int> metric_overrides;
  std::shared_ptr<DesktopBacking> backing;  // none: the simulated desktop
  GdiState gdi;
  ClipboardRecord clipboard;
  std::map<std::string, WindowClass> classes;
  std::uint16_t next_atom = 0xC000;
  std::optional<RawTargetRecord> raw_mouse;
  std::deque<RawRecord> raw_records;  // the newest kRawRecordsKept
  std::deque<Machine::SystemKeyEvent> system_keys;

  // ---- helpers, called with the lock held ----

  // Counts the call and gives the injected failure, if one is due.
  std::optional<WinError> enter(Call call);
  std::uint64_t new_handle() { return next_handle += 4; }
  std::uint32_t tick_count() const;

  MonitorRecord* find_monitor(Hmonitor handle);
  WindowRecord* find_window(Hwnd handle);
  Rect virtual_screen() const;
  // The window's rectangle now: normal, the work area of its monitor when
  // maximized, or the minimized place.
  Rect window_rect(const WindowRecord& window) const;
  // Bumps the content version of every monitor the area touches.
  void touch_area(const Rect& area);
  void touch_window(const WindowRecord& window);
  // Places a window at the top of its band (topmost or not).
  void raise(Hwnd handle);
  // Removes the window with its child windows.
  void erase_window(Hwnd handle);
  // The top-level window at the end of the parent chain (the window itself when
  // top-level); kNoWindow for an unknown or message-only window.
  Hwnd root_of(Hwnd handle) const;
  // Whether the window is top-level (no parent): only those are in the z-order.
  static bool top_level(const WindowSettings& settings) { return settings.parent == kNoWindow; }
  // A mouse report reaches the registered raw-input target (raw_input.h).
  void raise_raw_mouse(std::uint16_t flags, std::int32_t x, std::int32_t y, std::uint64_t extra_info);
  // A key event reached the system.
  void note_system_key(std::uint32_t vk, bool down, bool injected);

  // The record of the calling thread, made when missing; the thread's end removes
  // it (with its queue, windows and hooks) again.
  ThreadRecord& current_thread();
  std::string desktop_of(std::uint32_t thread_id) const;
  bool owns_windows_or_hooks(std::uint32_t thread_id) const;
  void thread_ended(std::uint32_t thread_id);

  // Moves due timers of a queue into ticks; the earliest time a timer is due next.
  std::optional<MonotonicClock::time_point> run_timers(QueueRecord& queue);
  // The next message of a queue (posted first, then quit, then timer ticks).
  std::optional<Msg> next_message(QueueRecord& queue, bool remove);

  Point clamp_cursor(Point p) const;
  // The low-level hooks of one type, newest first, to be called without the lock
  // (a snapshot kept until the hooks change).
  std::shared_ptr<const std::vector<HookProc>> low_level_hooks(int type) const;
  Image compose(const MonitorRecord& monitor, bool for_capture) const;
  void compose_into(const MonitorRecord& monitor, bool for_capture, Image& out) const;
};

}  // namespace pexolan::win::detail
