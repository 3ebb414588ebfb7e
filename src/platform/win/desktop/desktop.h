// The desktop: monitors and their pictures, system metrics, and the desktops of
// the window station with the input desktop and each thread's desktop.
#pragma once

#include "platform/win/machine/machine.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pexolan::win {

// ---- Monitors ----

inline constexpr std::uint32_t kMonitorInfoPrimary = 0x1;

struct MonitorInfoRecord {
  Rect monitor;
  Rect work;
  std::uint32_t flags = 0;  // kMonitorInfoPrimary
  std::string device_name;
};

// EnumDisplayMonitors: every monitor, always in the same order.
WinResult<std::vector<Hmonitor>> enum_display_monitors(Machine& machine);
// GetMonitorInfoW; ERROR_INVALID_MONITOR_HANDLE for a monitor that is gone.
WinResult<MonitorInfoRecord> get_monitor_info(Machine& machine, Hmonitor monitor);
// The friendly name of the display config (may be empty or blank).
WinResult<std::string> get_monitor_friendly_name(Machine& machine, Hmonitor monitor);
WinResult<Rotation> get_monitor_rotation(Machine& machine, Hmonitor monitor);
// GetDpiForMonitor (effective DPI): 96 times the monitor's scale.
WinResult<std::uint32_t> get_dpi_for_monitor(Machine& machine, Hmonitor monitor);
// What a screen grab of the monitor returns (the capture view of Machine).
WinResult<Image> capture_monitor_image(Machine& machine, Hmonitor monitor);

// ---- System metrics ----

inline constexpr int kSmCxScreen = 0;
inline constexpr int kSmCyScreen = 1;
inline constexpr int kSmCxCursor = 13;
inline constexpr int kSmCyCursor = 14;
inline constexpr int kSmXVirtualScreen = 76;
inline constexpr int kSmYVirtualScreen = 77;
inline constexpr int kSmCxVirtualScreen = 78;
inline constexpr int kSmCyVirtualScreen = 79;
inline constexpr int kSmCMonitors = 80;

// GetSystemMetrics: 0 for an unknown index (and when the call is made to fail).
int get_system_metrics(Machine& machine, int index);

// ---- Desktops ----

inline constexpr std::uint32_t kDesktopReadObjects = 0x0001;
inline constexpr std::uint32_t kDesktopCreateWindow = 0x0002;
inline constexpr std::uint32_t kDesktopCreateMenu = 0x0004;
inline constexpr std::uint32_t kDesktopHookControl = 0x0008;
inline constexpr std::uint32_t kDesktopJournalRecord = 0x0010;
inline constexpr std::uint32_t kDesktopJournalPlayback = 0x0020;
inline constexpr std::uint32_t kDesktopEnumerate = 0x0040;
inline constexpr std::uint32_t kDesktopWriteObjects = 0x0080;
inline constexpr std::uint32_t kDesktopSwitchDesktop = 0x0100;
inline constexpr std::uint32_t kDesktopAllSpecificRights = 0x01FF;

inline constexpr int kUoiName = 2;

// An opened desktop handle, closed when dropped (a failure of that close is ignored).
class UniqueDesktop {
 public:
  UniqueDesktop() = default;
  UniqueDesktop(Machine& machine, Hdesk handle) : machine_(&machine), handle_(handle) {}
  UniqueDesktop(UniqueDesktop&& other) noexcept;
  UniqueDesktop& operator=(UniqueDesktop&& other) noexcept;
  UniqueDesktop(const UniqueDesktop&) = delete;
  UniqueDesktop& operator=(const UniqueDesktop&) = delete;
  ~UniqueDesktop();

  Hdesk get() const { return handle_; }
  // Closes now (CloseDesktop) and tells how that went.
  WinResult<void> close();

 private:
  Machine* machine_ = nullptr;
  Hdesk handle_{};
};

// OpenInputDesktop: the desktop that receives input now. The secure desktop is
// refused (ERROR_ACCESS_DENIED) to a process without the right to it.
WinResult<UniqueDesktop> open_input_desktop(Machine& machine, std::uint32_t flags, bool inherit,
                                            std::uint32_t desired_access);
// CloseDesktop; ERROR_INVALID_HANDLE for a handle that is not open.
WinResult<void> close_desktop(Machine& machine, Hdesk desktop);
// SetThreadDesktop for the calling thread. Refused with ERROR_BUSY while the thread
// owns a window or a hook.
WinResult<void> set_thread_desktop(Machine& machine, Hdesk desktop);
// GetThreadDesktop: a handle of the thread's desktop that is not to be closed.
WinResult<Hdesk> get_thread_desktop(Machine& machine, std::uint32_t thread_id);
// GetUserObjectInformationW: for kUoiName the object's name as UTF-16LE with its
// terminating zero. Returns the bytes written; a buffer that is too small fails with
// ERROR_INSUFFICIENT_BUFFER and is left as it was.
WinResult<std::size_t> get_user_object_information(Machine& machine, Hdesk object, int index,
                                                   std::span<std::uint8_t> buffer);

}  // namespace pexolan::win
