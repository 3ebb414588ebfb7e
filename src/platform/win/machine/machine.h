// The simulated Windows machine behind the desktop calls: monitors with their
// pixels, top-level windows, the cursor, keyboard state, desktops and the input
// desktop, per-thread message queues, timers and hooks.
//
// The calls the application makes live in one header per family (desktop.h,
// window.h, cursor.h, keyboard.h, thread_messages.h, hooks.h) and take the machine
// as their first argument. This header is the machine itself: what tests (and the
// shell link) use to script it — add a monitor, paint it, open a window of another
// process, move the cursor, switch the input desktop, make a call fail — and to read
// what the calls did.
//
// Threads are the process's real threads, identified by their kernel thread id. A
// thread's message queue, desktop, windows and hooks end with the thread.
//
// Every call can be made to fail with a given system error code (faults()), once,
// a number of times or until cleared; a call that fails changes nothing.
//
// The machine's graphics hardware and media runtime (graphics_system.h) are part of
// it: graphics() is what the graphics and media calls work on.
#pragma once

#include "platform/win/machine/faults.h"
#include "platform/win/machine/win_error.h"
#include "platform/win/machine/win_types.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::win {

class MonotonicClock;
class AudioMachine;
struct HardwareEvent;
struct GraphicsMachine;
struct IconDesign;

// One SendInput record: the 40 bytes of the system's INPUT structure (input.h).
using InputRecord = std::array<std::uint8_t, 40>;

namespace detail {
struct MachineState;
}

// The calls whose failure tests can inject, one per system call.
enum class Call : std::uint8_t {
  EnumDisplayMonitors,
  GetMonitorInfo,
  GetMonitorFriendlyName,
  GetMonitorRotation,
  GetDpiForMonitor,
  GetSystemMetrics,
  CaptureMonitor,
  OpenInputDesktop,
  CloseDesktop,
  SetThreadDesktop,
  GetThreadDesktop,
  GetUserObjectInformation,
  EnumWindows,
  IsWindow,
  IsWindowVisible,
  IsIconic,
  GetWindowText,
  GetWindowThreadProcessId,
  GetWindowLong,
  GetClientRect,
  GetWindowRect,
  GetExtendedFrameBounds,
  GetWindowPlacement,
  SetWindowPlacement,
  SetWindowPos,
  ShowWindow,
  SetWindowDisplayAffinity,
  GetWindowDisplayAffinity,
  GetForegroundWindow,
  WindowFromPoint,
  CreateWindow,
  DestroyWindow,
  CaptureWindow,
  QueryProcessImageName,
  GetCursorPos,
  SetCursorPos,
  GetCursorInfo,
  ClipCursor,
  GetClipCursor,
  GetAsyncKeyState,
  GetLastInputInfo,
  PostThreadMessage,
  PeekMessage,
  GetMessage,
  SetTimer,
  KillTimer,
  SetWindowsHookEx,
  UnhookWindowsHookEx,
  SendInput,
  OpenProcess,
  OpenProcessToken,
  GetTokenInformation,
  GetModuleFileName,
  ShellExecuteEx,
  LoadCursor,
  CreateIconIndirect,
  CopyIcon,
  DestroyIcon,
  GetIconInfo,
  GetObject,
  GetDC,
  ReleaseDC,
  CreateCompatibleDC,
  DeleteDC,
  CreateDIBSection,
  SelectObject,
  DeleteObject,
  DrawIconEx,
  GetDIBits,
  GetClipboardSequenceNumber,
  OpenClipboard,
  GetClipboardData,
  SetClipboardData,
  RegisterClipboardFormat,
  GlobalAlloc,
  GlobalLock,
  IsChild,
  GetAncestor,
  ClientToScreen,
  GetDpiForWindow,
  RegisterClass,
  GetModuleHandle,
  DispatchMessage,
  PostMessage,
  RegisterRawInputDevices,
  GetRawInputData,
  // Core Audio (core_audio.h)
  CoCreateAudioEnumerator,
  GetDefaultAudioEndpoint,
  ActivateAudioClient,
  GetMixFormat,
  ActivateAudioInterfaceAsync,
  GetActivateResult,
  AudioClientInitialize,
  SetEventHandle,
  GetCaptureClient,
  AudioClientStart,
  AudioClientStop,
  GetNextPacketSize,
  GetBuffer,
  ReleaseBuffer,
  ActivateAudioSessionManager,
  GetSessionEnumerator,
  GetSessionCount,
  GetSession,
  GetSessionState,
  GetSessionProcessId,
  ActivateEndpointVolume,
  GetMasterVolumeLevelScalar,
  SetMasterVolumeLevelScalar,
  GetMute,
  SetMute,
  // Shell file information (shell_file_info.h)
  SHGetFileInfo,
  // System information (system_info.h)
  RtlGetVersion,
};

struct ScriptedLaunch;

// The system's true version, as RtlGetVersion reports it.
struct OsVersion {
  std::uint32_t major = 10;
  std::uint32_t minor = 0;
  std::uint32_t build = 19045;
  bool operator==(const OsVersion&) const = default;
};

// Screen rotation codes as the system reports them.
enum class Rotation : std::uint8_t { Identity = 1, Rotate90 = 2, Rotate180 = 3, Rotate270 = 4 };

struct MonitorSettings {
  Rect rect;                       // position and size on the virtual desktop
  std::optional<Rect> work_area;   // without the taskbar; default: rect
  bool primary = false;            // the first monitor is primary unless another one says so
  std::string friendly_name;
  Rotation rotation = Rotation::Identity;
  double dpi_scale = 1.0;          // 1.0 = 96 DPI
  Rgba fill{0x10, 0x30, 0x50, 255};  // the first picture
};

struct MonitorInfo {
  Hmonitor handle{};
  MonitorSettings settings;
  std::string device_name;  // "\\.\DISPLAY<n>"
};

// Where a monitor's pixels come from when the machine's own buffer does not hold
// them (for example a real display server). Reads the part `area` of the monitor,
// in monitor coordinates.
class MonitorPixelSource {
 public:
  virtual ~MonitorPixelSource() = default;
  virtual std::optional<Image> read(const Rect& area) = 0;
  // The whole monitor as B, G, R, X rows in storage the source reuses, valid until
  // its next read; none when the source cannot give them (then `read` serves).
  struct BgraRows {
    const std::uint8_t* data = nullptr;
    std::size_t pitch = 0;  // bytes from one row to the next
    std::int32_t width = 0;
    std::int32_t height = 0;
  };
  virtual std::optional<BgraRows> read_bgra() { return std::nullopt; }
  // Keeps what a running capture of the source needs between its reads (a real
  // desktop's window is then read from its own storage rather than from the screen
  // area it covers) until the returned hold goes; none when there is nothing to keep.
  virtual std::shared_ptr<void> hold() { return nullptr; }
  // Counts the changes of the source's content that no monitor counts (a held
  // window's drawing under other windows); 0 when it counts none.
  virtual std::uint64_t change_count() const { return 0; }
};

// A real desktop behind the machine (a display server): its pixels, pointer, input
// and clipboard. The machine keeps its records as mirrors of it and hands it what
// it cannot carry out itself. Called without the machine's lock.
class DesktopBacking {
 public:
  virtual ~DesktopBacking() = default;
  // SendInput records the machine accepted, to be replayed on the real desktop.
  virtual void replay_input(std::span<const InputRecord> records) = 0;
  // This program put text (UTF-8) or a PNG picture on the clipboard.
  virtual void clipboard_text_set(std::string_view utf8) = 0;
  virtual void clipboard_png_set(std::span<const std::uint8_t> png) = 0;
};

enum class ShowState : std::uint8_t { Normal, Minimized, Maximized };

struct WindowSettings {
  std::string title;
  std::uint32_t process_id = 0;    // 0: this process
  std::string process_name;        // image name of the process ("notepad.exe"); kept per process
  Rect normal;                     // the restored rectangle
  ShowState state = ShowState::Normal;
  bool restore_to_maximized = false;  // minimized from the maximized state
  bool visible = true;
  bool child = false;              // WS_CHILD
  bool tool_window = false;        // WS_EX_TOOLWINDOW
  bool topmost = false;            // WS_EX_TOPMOST: above every window that is not
  bool mouse_transparent = false;  // WS_EX_TRANSPARENT: clicks go to the window below
  bool no_activate = false;        // WS_EX_NOACTIVATE: never the foreground window
  Hwnd owner = kNoWindow;
  // A child window (set `child` too) of this window, placed by `normal` in the parent's
  // client coordinates; kHwndMessage (window.h) makes a message-only window, which is
  // never shown, enumerated or hit by a point. Neither is in the z-order.
  Hwnd parent = kNoWindow;
  // The registered class (window_class.h) whose procedure gets the window's messages;
  // empty: a window without a procedure.
  std::string class_name;
  std::uint32_t display_affinity = 0;  // WDA_NONE, WDA_MONITOR (1), WDA_EXCLUDEFROMCAPTURE (0x11)
  std::optional<Rect> frame_bounds;    // the extended frame bounds; default: the window rectangle
  Rgba fill{255, 255, 255, 255};
  std::optional<Image> content;        // drawn at the window's top-left corner, over the fill
  // Where a capture of the window reads its picture (a real desktop's window); none:
  // the fill and the content.
  std::shared_ptr<MonitorPixelSource> pixels;
};

// Message-only windows have this parent.
inline constexpr Hwnd kHwndMessage{static_cast<std::uint64_t>(-3)};

struct WindowInfo {
  Hwnd handle{};
  WindowSettings settings;
  std::uint32_t thread_id = 0;  // the owning thread; 0 for a window of a thread the machine does not run
  Rect rect;                    // the current window rectangle (maximized: the work area)
};

// Carries out changes of a window that another component draws (the web-view
// shell's windows). The machine calls it without holding its own lock; the backing
// records the outcome through Machine::update_window.
class WindowBacking {
 public:
  virtual ~WindowBacking() = default;
  virtual WinResult<void> apply_placement(ShowState state, const Rect& normal, bool restore_to_maximized) = 0;
  virtual WinResult<void> apply_visible(bool visible) = 0;
  virtual WinResult<void> apply_bounds(const Rect& rect) = 0;
  virtual WinResult<void> apply_display_affinity(std::uint32_t affinity) = 0;
};

enum class CursorShape : std::uint8_t {
  Arrow, IBeam, Wait, Cross, Hand, SizeAll, SizeWe, SizeNs, No, AppStarting, Help, SizeNwse, SizeNesw
};

struct CursorState {
  Point position;
  bool visible = true;
  CursorShape shape = CursorShape::Arrow;
  // A cursor of an application (gdi.h) shown instead of the system cursor of `shape`; 0: none.
  std::uint64_t custom_cursor = 0;
  std::optional<Rect> clip;  // none: the cursor moves over the whole virtual screen
};

struct MachineOptions {
  std::shared_ptr<MonotonicClock> clock;  // default: the system's monotonic clock
  std::uint32_t process_id = 0;           // this process's id; 0: the real one
  std::string process_name = "pexolan.exe";
  // Whether this process may open the secure desktop ("Winlogon"); an ordinary
  // user process may not, a service running as the system may.
  bool secure_desktop_access = false;
  // This process's integrity level (process.h); none: high when running as root, else medium.
  std::optional<std::uint32_t> process_integrity;
  // This program's executable (GetModuleFileNameW); empty: the running one.
  std::string module_path;
  // When not empty, every accepted SendInput batch is also appended to this file as
  // its records' bytes, so that another process can read what this one injected.
  std::string input_log;
  // The graphics hardware and media runtime; default: GraphicsMachine::standard().
  std::shared_ptr<GraphicsMachine> graphics;
};

inline constexpr std::string_view kDefaultDesktop = "Default";
inline constexpr std::string_view kSecureDesktop = "Winlogon";

// A clipboard picture as the clipboard library reads it: 8-bit RGBA, rows top down.
struct ClipboardBitmap {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<std::uint8_t> rgba;
};

class Machine {
 public:
  explicit Machine(MachineOptions options = {});
  // Waiting calls (GetMessage) return an error; the machine must outlive every other use.
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  std::uint32_t process_id() const;
  const MonotonicClock& clock() const;
  // Wakes timed waits after a manual clock was moved on.
  void time_changed();

  // ---- Monitors (enumeration order = order of adding) ----
  Hmonitor add_monitor(const MonitorSettings& settings);
  bool remove_monitor(Hmonitor monitor);
  std::vector<MonitorInfo> monitors() const;
  // Copies `picture` onto the monitor's pixels at their top-left corner (what it
  // does not cover keeps its pixels) and signals a content change.
  bool paint_monitor(Hmonitor monitor, const Image& picture);
  bool fill_monitor(Hmonitor monitor, Rgba color);
  bool set_pixel_source(Hmonitor monitor, std::shared_ptr<MonitorPixelSource> source);
  // Changes a monitor's place, size, primary flag, name or rotation (its own pixels
  // are kept at the new size); false when it does not exist.
  bool update_monitor(Hmonitor monitor, const MonitorSettings& settings);
  // Something changed the pixels of this part of the virtual screen: every monitor
  // it touches counts a content change.
  void touch_screen_area(const Rect& area);
  // Copies what a capture of the monitor sees, as B, G, R, 255 rows, straight from
  // its pixel source's rows into `out` (`pitch` bytes a row); false when that is not
  // possible (no such source, a size other than `width` x `height`, or machine
  // windows to draw over it): then capture_view_into serves.
  bool copy_capture_bgra(Hmonitor monitor, std::uint8_t* out, std::size_t pitch, std::int32_t width,
                         std::int32_t height) const;
  // Counts the content changes of a monitor (its pixels or a window over it); 0 for
  // a monitor that does not exist.
  std::uint64_t content_version(Hmonitor monitor) const;
  // Waits up to `timeout` (on the machine's clock) for the version to pass `seen`.
  std::optional<std::uint64_t> wait_content_change(Hmonitor monitor, std::uint64_t seen,
                                                   std::chrono::milliseconds timeout) const;
  // What the monitor shows to the people in front of it: its pixels with every
  // visible window over them.
  std::optional<Image> screen_view(Hmonitor monitor) const;
  // What a screen capture of the monitor sees: the same, without the windows
  // excluded from capture; windows with WDA_MONITOR show black.
  std::optional<Image> capture_view(Hmonitor monitor) const;
  // The same into `out`, reusing its storage; false for an unknown monitor.
  bool capture_view_into(Hmonitor monitor, Image& out) const;
  Rect virtual_screen() const;

  // ---- Windows ----
  // A top-level window of no thread of ours (another process unless its
  // process id says otherwise), placed on top of its band.
  Hwnd add_window(const WindowSettings& settings);
  bool remove_window(Hwnd window);
  std::optional<WindowInfo> window(Hwnd window) const;
  std::vector<Hwnd> windows_in_z_order() const;  // top first
  // Changes the window's record as the desktop would see it; false when it does not exist.
  bool update_window(Hwnd window, const std::function<void(WindowSettings&)>& change);
  bool set_window_backing(Hwnd window, std::shared_ptr<WindowBacking> backing);
  // The owning thread; a window given to the calling thread ends with it.
  bool set_window_thread(Hwnd window, std::uint32_t thread_id);
  bool bring_to_top(Hwnd window);
  void set_foreground(Hwnd window);
  void add_process(std::uint32_t process_id, std::string image_name);

  // ---- Cursor, keyboard, input ----
  // Moves the cursor as the user would: kept inside the clip rectangle.
  void move_cursor(Point position);
  // The real desktop's pointer is here now (no user input is noted, no clip applies).
  void place_cursor(Point position);
  void set_cursor_visible(bool visible);
  // Shows the system cursor of a shape (and drops a custom one).
  void set_cursor_shape(CursorShape shape);
  // Shows a cursor handle an application made (gdi.h create_icon); 0 goes back to the system cursor.
  void set_cursor_handle(std::uint64_t cursor_handle);
  CursorState cursor() const;
  void set_key_down(std::uint8_t virtual_key, bool down);
  // Records user input now (the tick of GetLastInputInfo).
  void note_user_input();
  // The user presses, releases, moves or turns something (input.h): the low-level
  // hooks see it first; unless one swallows it, the machine then applies it.
  void hardware_input(const HardwareEvent& event);
  // The SendInput batches accepted, oldest first (the newest kSentInputKept of them).
  std::vector<std::vector<InputRecord>> sent_input() const;
  // The same batches, each with the time on the machine's clock it was accepted at.
  struct SentInputBatch {
    std::chrono::steady_clock::time_point at;
    std::vector<InputRecord> records;
  };
  std::vector<SentInputBatch> sent_input_batches() const;
  void clear_sent_input();
  // Every record accepted since the start, also those no longer kept.
  std::uint64_t sent_input_records() const;
  static constexpr std::size_t kSentInputKept = 4096;
  // The key events that reached the system (no hook swallowed them), oldest first
  // (the newest kSystemKeysKept of them).
  struct SystemKeyEvent {
    std::uint8_t vk = 0;
    bool down = false;
    bool injected = false;
    bool operator==(const SystemKeyEvent&) const = default;
  };
  std::vector<SystemKeyEvent> system_key_events() const;
  void clear_system_key_events();
  static constexpr std::size_t kSystemKeysKept = 4096;

  // ---- Clipboard (clipboard.h) ----
  // Another program puts text, or only a picture, on the clipboard.
  void copy_to_clipboard(std::u16string text);
  void copy_image_to_clipboard();
  // Another process keeps the clipboard open: opening it fails meanwhile.
  void hold_clipboard(bool held);
  std::optional<std::u16string> clipboard_text() const;
  // Explorer copies files: the clipboard holds only their file list.
  void copy_files_to_clipboard(std::vector<std::string> paths);
  // A program copies a picture: the clipboard holds only its bitmap. The pixels may
  // be fewer than width x height x 4 bytes, as a damaged bitmap's are.
  void copy_bitmap_to_clipboard(ClipboardBitmap bitmap);
  // A program copies a PNG picture: the clipboard holds it under "PNG" only.
  void copy_png_to_clipboard(std::vector<std::uint8_t> png);
  // A program adds data under a format name ("GIF", "image/gif", "PNG", "CF_DIBV5")
  // to what the clipboard holds; `global_size` is what GlobalSize reports for its
  // memory (the data's length when absent).
  void add_clipboard_format(std::string name, std::vector<std::uint8_t> bytes,
                            std::optional<std::size_t> global_size = std::nullopt);
  // The data under a format name, or none.
  std::optional<std::vector<std::uint8_t>> clipboard_format(const std::string& name) const;
  // The names of the formats with data, in name order ("CF_DIBV5", "GIF", "PNG", ...).
  std::vector<std::string> clipboard_format_names() const;

  // ---- Processes (process.h) ----
  void set_process_integrity(std::uint32_t process_id, std::uint32_t rid);
  // A protected process cannot be opened (ERROR_ACCESS_DENIED).
  void protect_process(std::uint32_t process_id, bool denied);
  // How the consent step of "runas" answers: approve, or refuse with ERROR_CANCELLED.
  void set_elevation_consent(bool approve);
  void set_module_path(std::string path);
  // The small icon the shell shows for a file (shell_file_info.h); by default no file
  // has one. False, and nothing registered, for a design CreateIconIndirect refuses.
  bool set_file_icon(std::string path, const IconDesign& design);
  // What "runas" of a file with this name (its last path component) does from now
  // on (process.h ScriptedLaunch).
  void script_launch(std::string file_name, ScriptedLaunch outcome);
  // What RtlGetVersion reports (default 10.0.19045).
  void set_os_version(OsVersion version);

  // ---- Desktops ("Default" and "Winlogon" exist from the start) ----
  void add_desktop(std::string name);
  // False when no desktop of that name exists.
  bool switch_input_desktop(std::string_view name);
  std::string input_desktop() const;
  // The desktop a thread uses: "Default" until it sets another.
  std::string thread_desktop(std::uint32_t thread_id) const;
  void set_secure_desktop_access(bool allowed);
  // Desktop handles opened and not closed yet.
  std::size_t open_desktop_handles() const;

  // ---- Threads ----
  bool has_message_queue(std::uint32_t thread_id) const;
  std::size_t queued_messages(std::uint32_t thread_id) const;
  // Waits up to `timeout` until `count` threads block in GetMessage or MsgWait
  // (for tests of thread models); false on time-out.
  bool wait_for_blocked_threads(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits begun in GetMessage or MsgWait so far: a thread woken with nothing to do
  // begins another.
  std::uint64_t message_waits() const;

  // ---- Faults and counters ----
  // Injected failures of the calls, with the code they fail with, and how often
  // each call was made.
  FaultPlan<Call>& faults() const;
  // Makes GetSystemMetrics answer `value` for `index` (nullopt: computed again).
  void set_system_metric(int index, std::optional<int> value);

  // ---- Real desktop ----
  // Backs the machine with a real desktop: from then on the machine draws none of its
  // own windows over the monitors' pixels (the real desktop's picture holds them),
  // accepted input and clipboard changes also go to the backing, and a window's
  // exclusion from capture fails (ERROR_NOT_SUPPORTED). The machine releases the
  // backing first when it ends.
  void set_desktop_backing(std::shared_ptr<DesktopBacking> backing);
  bool has_desktop_backing() const;

  // ---- Graphics ----
  GraphicsMachine& graphics() const { return *graphics_; }

  // ---- Audio (core_audio.h) ----
  AudioMachine& audio() const { return *audio_; }

  // For the call implementations.
  detail::MachineState& state() const { return *state_; }

 private:
  std::shared_ptr<GraphicsMachine> graphics_;  // before state_: made from the options first
  std::shared_ptr<detail::MachineState> state_;
  std::shared_ptr<AudioMachine> audio_;  // last: it calls back into the machine and goes first
};

}  // namespace pexolan::win
