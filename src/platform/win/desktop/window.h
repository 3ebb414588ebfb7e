// Top-level windows: enumeration, attributes, placement, position, show state,
// display affinity, the foreground window and the window under a point.
//
// For a window another component draws (a backed window, such as the web-view
// shell's), changes of placement, position, visibility and display affinity are
// carried out by that component; the machine then holds what it reports.
#pragma once

#include "platform/win/machine/machine.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pexolan::win {

inline constexpr std::uint32_t kWsChild = 0x40000000;
inline constexpr std::uint32_t kWsMinimize = 0x20000000;
inline constexpr std::uint32_t kWsVisible = 0x10000000;
inline constexpr std::uint32_t kWsMaximize = 0x01000000;
inline constexpr std::uint32_t kWsExTopmost = 0x00000008;
inline constexpr std::uint32_t kWsExTransparent = 0x00000020;
inline constexpr std::uint32_t kWsExToolWindow = 0x00000080;
inline constexpr std::uint32_t kWsExLayered = 0x00080000;
inline constexpr std::uint32_t kWsExNoActivate = 0x08000000;

inline constexpr int kGwlStyle = -16;
inline constexpr int kGwlExStyle = -20;

inline constexpr std::uint32_t kSwHide = 0;
inline constexpr std::uint32_t kSwShowNormal = 1;
inline constexpr std::uint32_t kSwShowMinimized = 2;
inline constexpr std::uint32_t kSwShowMaximized = 3;
inline constexpr std::uint32_t kSwShowNoActivate = 4;
inline constexpr std::uint32_t kSwShow = 5;
inline constexpr std::uint32_t kSwMinimize = 6;
inline constexpr std::uint32_t kSwShowMinNoActive = 7;
inline constexpr std::uint32_t kSwShowNa = 8;
inline constexpr std::uint32_t kSwRestore = 9;

inline constexpr std::uint32_t kWpfRestoreToMaximized = 0x2;
inline constexpr std::uint32_t kWindowPlacementLength = 44;

inline constexpr std::uint32_t kSwpNoSize = 0x0001;
inline constexpr std::uint32_t kSwpNoMove = 0x0002;
inline constexpr std::uint32_t kSwpNoZOrder = 0x0004;
inline constexpr std::uint32_t kSwpNoActivate = 0x0010;
inline constexpr std::uint32_t kSwpFrameChanged = 0x0020;
inline constexpr std::uint32_t kSwpShowWindow = 0x0040;
inline constexpr std::uint32_t kSwpHideWindow = 0x0080;

inline constexpr std::uint32_t kWdaNone = 0x00;
inline constexpr std::uint32_t kWdaMonitor = 0x01;
inline constexpr std::uint32_t kWdaExcludeFromCapture = 0x11;

inline constexpr std::uint32_t kGaParent = 1;
inline constexpr std::uint32_t kGaRoot = 2;
inline constexpr std::uint32_t kGaRootOwner = 3;

// Where a minimized window sits.
inline constexpr Rect kMinimizedRect = Rect::from_size(-32000, -32000, 160, 28);

struct WindowPlacementRecord {
  std::uint32_t length = kWindowPlacementLength;
  std::uint32_t flags = 0;
  std::uint32_t show_cmd = kSwShowNormal;
  Point min_position;
  Point max_position;
  Rect normal_position;
  bool operator==(const WindowPlacementRecord&) const = default;
};

struct WindowThreadProcess {
  std::uint32_t thread_id = 0;
  std::uint32_t process_id = 0;
};

// EnumWindows: the top-level windows, top of the z-order first.
WinResult<std::vector<Hwnd>> enum_windows(Machine& machine);
bool is_window(Machine& machine, Hwnd window);
bool is_window_visible(Machine& machine, Hwnd window);
bool is_iconic(Machine& machine, Hwnd window);
WinResult<std::string> get_window_text(Machine& machine, Hwnd window);
WinResult<WindowThreadProcess> get_window_thread_process_id(Machine& machine, Hwnd window);
// GetWindowLongW with kGwlStyle or kGwlExStyle.
WinResult<std::uint32_t> get_window_long(Machine& machine, Hwnd window, int index);
// The client area, at (0, 0).
WinResult<Rect> get_client_rect(Machine& machine, Hwnd window);
WinResult<Rect> get_window_rect(Machine& machine, Hwnd window);
// DwmGetWindowAttribute(DWMWA_EXTENDED_FRAME_BOUNDS).
WinResult<Rect> get_extended_frame_bounds(Machine& machine, Hwnd window);
// GetWindowPlacement: the normal rectangle whatever the state; the show command is
// SW_SHOWMINIMIZED, SW_SHOWMAXIMIZED or SW_SHOWNORMAL; WPF_RESTORETOMAXIMIZED is set
// for a minimized window that was maximized.
WinResult<WindowPlacementRecord> get_window_placement(Machine& machine, Hwnd window);
// SetWindowPlacement: a length other than 44 fails with ERROR_INVALID_PARAMETER.
WinResult<void> set_window_placement(Machine& machine, Hwnd window, const WindowPlacementRecord& placement);
// SetWindowPos (insert_after is accepted and ignored; z-order changes are not modelled).
WinResult<void> set_window_pos(Machine& machine, Hwnd window, Hwnd insert_after, std::int32_t x, std::int32_t y,
                               std::int32_t cx, std::int32_t cy, std::uint32_t flags);
// ShowWindow: whether the window was visible before.
bool show_window(Machine& machine, Hwnd window, std::uint32_t show_cmd);
// SetWindowDisplayAffinity: only for windows of this process (ERROR_ACCESS_DENIED
// otherwise) and only WDA_NONE, WDA_MONITOR or WDA_EXCLUDEFROMCAPTURE.
WinResult<void> set_window_display_affinity(Machine& machine, Hwnd window, std::uint32_t affinity);
WinResult<std::uint32_t> get_window_display_affinity(Machine& machine, Hwnd window);
// GetForegroundWindow: kNoWindow when there is none.
Hwnd get_foreground_window(Machine& machine);
// WindowFromPoint: the topmost visible window at the point that takes the mouse
// (windows transparent to the mouse are passed through); kNoWindow over the bare desktop.
Hwnd window_from_point(Machine& machine, Point point);
// IsChild: true when `window` is a child window whose chain of parents reaches `parent`.
bool is_child(Machine& machine, Hwnd parent, Hwnd window);
// GetAncestor: kGaParent the parent (a top-level window's is none here), kGaRoot the
// top-level window at the end of the parent chain (the window itself when top-level),
// kGaRootOwner that root's chain of owners to its end. kNoWindow for an unknown window,
// another flag, or a failed call.
Hwnd get_ancestor(Machine& machine, Hwnd window, std::uint32_t flags);
// ClientToScreen: the point of the window's client area (its whole rectangle here) on
// the screen.
WinResult<Point> client_to_screen(Machine& machine, Hwnd window, Point point);
// GetDpiForWindow: the DPI of the monitor that holds most of the window (the primary
// monitor when none does); 96 for a message-only window.
WinResult<std::uint32_t> get_dpi_for_window(Machine& machine, Hwnd window);
// CreateWindowExW of a window owned by the calling thread: top-level, a child of
// `settings.parent`, or message-only (kHwndMessage). A class name must name a
// registered class (ERROR_CANNOT_FIND_WND_CLASS); a parent must exist
// (ERROR_INVALID_WINDOW_HANDLE).
WinResult<Hwnd> create_window(Machine& machine, const WindowSettings& settings);
// DestroyWindow: only from the owning thread (ERROR_ACCESS_DENIED otherwise); its
// child windows go with it.
WinResult<void> destroy_window(Machine& machine, Hwnd window);
// What a capture of the window alone sees: its fill and content at its size. A
// window whose picture comes from a real desktop fails with
// ERROR_INVALID_WINDOW_HANDLE when that picture cannot be read (the window has gone).
WinResult<Image> capture_window_image(Machine& machine, Hwnd window);
// Keeps what captures of the window need between their reads until the returned
// hold goes (a real desktop's window is then read from its own storage, so windows
// over it do not show); none for a window with nothing to keep or that does not exist.
std::shared_ptr<void> hold_window_capture(Machine& machine, Hwnd window);
// The image name of a process ("notepad.exe").
WinResult<std::string> query_process_image_name(Machine& machine, std::uint32_t process_id);

}  // namespace pexolan::win
