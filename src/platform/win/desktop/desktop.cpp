/*
 * Answers monitor, metric and desktop calls from the machine's shared state, under its mutex and
 * with `enter` deciding whether a call is made to fail. Monitor queries go through one helper that
 * finds the record by handle. Desktop handles live in two tables: those opened by a caller, which
 * must be closed, and those handed out as a thread's desktop, which stay. Attaching a thread and
 * reading a name accept handles from both, while closing accepts just the opened ones.
 */
#include "platform/win/desktop/desktop.h"

#include "platform/win/machine/machine_state.h"
#include "platform/win/system/registry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace pexolan::win {

namespace {

// Runs `read` on the monitor under the lock, after the call's failure check.
template <class T, class F>
WinResult<T> with_monitor(Machine& machine, Call call, Hmonitor monitor, F read) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(call)) return *failed;
  detail::MonitorRecord* m = s.find_monitor(monitor);
  if (m == nullptr) return win_error(kErrorInvalidMonitorHandle);
  // `read` runs with the mutex held and gets a reference into the state, so its result has to be a
  // copy that outlives the lock.
  return read(*m);
}

}  // namespace

// ---- Monitors ----

WinResult<std::vector<Hmonitor>> enum_display_monitors(Machine& machine) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::EnumDisplayMonitors)) return *failed;
  std::vector<Hmonitor> out;
  // Handles are copied out, so a monitor can be gone by the time the caller asks about it; the
  // later call then reports an invalid monitor handle.
  for (const auto& m : s.monitors) out.push_back(m.handle);
  return out;
}

WinResult<MonitorInfoRecord> get_monitor_info(Machine& machine, Hmonitor monitor) {
  return with_monitor<MonitorInfoRecord>(machine, Call::GetMonitorInfo, monitor, [](const detail::MonitorRecord& m) {
    // A monitor without a work area of its own reports its full rectangle. Number 1 gives the
    // device name \\.\DISPLAY1.
    return MonitorInfoRecord{m.settings.rect, m.settings.work_area.value_or(m.settings.rect),
                             m.settings.primary ? kMonitorInfoPrimary : 0u,
                             "\\\\.\\DISPLAY" + std::to_string(m.number)};
  });
}

WinResult<std::string> get_monitor_friendly_name(Machine& machine, Hmonitor monitor) {
  return with_monitor<std::string>(machine, Call::GetMonitorFriendlyName, monitor,
                                   [](const detail::MonitorRecord& m) { return m.settings.friendly_name; });
}

WinResult<Rotation> get_monitor_rotation(Machine& machine, Hmonitor monitor) {
  return with_monitor<Rotation>(machine, Call::GetMonitorRotation, monitor,
                                [](const detail::MonitorRecord& m) { return m.settings.rotation; });
}

WinResult<std::uint32_t> get_dpi_for_monitor(Machine& machine, Hmonitor monitor) {
  return with_monitor<std::uint32_t>(machine, Call::GetDpiForMonitor, monitor, [](const detail::MonitorRecord& m) {
    // Rounded to the nearest whole DPI: a scale of 1.25 gives 120, 1.5 gives 144.
    return static_cast<std::uint32_t>(std::lround(96.0 * m.settings.dpi_scale));
  });
}

WinResult<Image> capture_monitor_image(Machine& machine, Hmonitor monitor) {
  // Fetched here because the lambda needs the whole state, not just the monitor's record, to
  // compose the picture. The composing itself happens inside the helper, under the lock.
  detail::MachineState& s = machine.state();
  return with_monitor<Image>(machine, Call::CaptureMonitor, monitor,
                             [&s](const detail::MonitorRecord& m) { return s.compose(m, true); });
}

// ---- System metrics ----

int get_system_metrics(Machine& machine, int index) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  // The plain int has no room for an error, so a failure looks the same as an unknown index or a
  // true 0.
  if (s.enter(Call::GetSystemMetrics)) return 0;
  // An override wins over the derived value, and also gives a value to an index the switch does
  // not know.
  if (auto found = s.metric_overrides.find(index); found != s.metric_overrides.end()) return found->second;
  const Rect virtual_screen = s.virtual_screen();
  Rect primary;
  // Should several monitors be marked primary, the last one counts; with none, the default
  // rectangle is measured.
  for (const auto& m : s.monitors) {
    if (m.settings.primary) primary = m.settings.rect;
  }
  switch (index) {
    case kSmCxScreen: return primary.width();
    case kSmCyScreen: return primary.height();
    case kSmCxCursor:
    case kSmCyCursor: return 32;
    case kSmXVirtualScreen: return virtual_screen.left;
    case kSmYVirtualScreen: return virtual_screen.top;
    case kSmCxVirtualScreen: return virtual_screen.width();
    case kSmCyVirtualScreen: return virtual_screen.height();
    case kSmCMonitors: return static_cast<int>(s.monitors.size());
    default: return 0;
  }
}

// ---- Desktops ----

UniqueDesktop::UniqueDesktop(UniqueDesktop&& other) noexcept
    : machine_(std::exchange(other.machine_, nullptr)), handle_(std::exchange(other.handle_, Hdesk{})) {}

// The desktop held so far is closed before the other is taken over, or its handle would stay open.
// The self check keeps an assignment to itself from closing the handle.
UniqueDesktop& UniqueDesktop::operator=(UniqueDesktop&& other) noexcept {
  if (this != &other) {
    (void)close();
    machine_ = std::exchange(other.machine_, nullptr);
    handle_ = std::exchange(other.handle_, Hdesk{});
  }
  return *this;
}

UniqueDesktop::~UniqueDesktop() { (void)close(); }

// Ownership is given up before the call, so a second close, or the destructor after a failed one,
// does nothing and reports success.
WinResult<void> UniqueDesktop::close() {
  if (machine_ == nullptr) return win_ok();
  Machine* machine = std::exchange(machine_, nullptr);
  return close_desktop(*machine, std::exchange(handle_, Hdesk{}));
}

// The flags, inheritance and access arguments are unnamed and have no effect on the result.
WinResult<UniqueDesktop> open_input_desktop(Machine& machine, std::uint32_t, bool, std::uint32_t) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::OpenInputDesktop)) return *failed;
  if (s.input_desktop == kSecureDesktop && !s.secure_desktop_access) return win_error(kErrorAccessDenied);
  const Hdesk handle{s.new_handle()};
  // The name is stored with the handle, so the handle keeps meaning this desktop after the input
  // desktop changes.
  s.open_desktops.emplace_back(handle, s.input_desktop);
  // The temporary is destroyed while the mutex is still held. Moving from it clears its machine
  // pointer, which keeps its destructor from calling `close_desktop` and locking the same mutex
  // again.
  return UniqueDesktop(machine, handle);
}

WinResult<void> close_desktop(Machine& machine, Hdesk desktop) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  auto found = s.find_open_desktop(desktop);
  // The handle is given back even when the call is made to fail, as a failed close
  // leaves nothing the caller could retry.
  const bool open = found != s.open_desktops.end();
  // The last entry fills the gap, so removal shifts nothing but changes the order: closing A in A,
  // B, C leaves C, B. `found` must not be used after this, which is why `open` was saved.
  if (open) {
    *found = std::move(s.open_desktops.back());
    s.open_desktops.pop_back();
  }
  if (auto failed = s.enter(Call::CloseDesktop)) return *failed;
  if (!open) return win_error(kErrorInvalidHandle);
  return win_ok();
}

WinResult<void> set_thread_desktop(Machine& machine, Hdesk desktop) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::SetThreadDesktop)) return *failed;
  // Points into the tables rather than copying, which holds good while the lock is kept and the
  // tables are not changed.
  const std::string* name = nullptr;
  if (auto found = s.find_open_desktop(desktop); found != s.open_desktops.end()) {
    name = &found->second;
  } else {
    for (const auto& [desk_name, handle] : s.thread_desktop_handles) {
      if (handle == desktop) name = &desk_name;
    }
  }
  if (name == nullptr) return win_error(kErrorInvalidHandle);
  const std::uint32_t thread_id = get_current_thread_id();
  // Checked after the handle, so an unknown handle reports invalid handle even on a thread that
  // owns windows or hooks.
  if (s.owns_windows_or_hooks(thread_id)) return win_error(kErrorBusy);
  // Injecting threads attach before every batch, mostly to the desktop they are on.
  std::optional<std::string>& own = s.current_thread().desktop;
  // An unset desktop compares unequal to any name, so a first attach always stores it.
  if (own != *name) own = *name;
  return win_ok();
}

WinResult<Hdesk> get_thread_desktop(Machine& machine, std::uint32_t thread_id) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::GetThreadDesktop)) return *failed;
  const std::string name = s.desktop_of(thread_id);
  // One handle per desktop name, made on first request: two threads on the same desktop get the
  // same handle. It is not entered in `open_desktops`, so `close_desktop` refuses it.
  auto [it, inserted] = s.thread_desktop_handles.try_emplace(name, Hdesk{});
  if (inserted) it->second = Hdesk{s.new_handle()};
  return it->second;
}

WinResult<std::size_t> get_user_object_information(Machine& machine, Hdesk object, int index,
                                                   std::span<std::uint8_t> buffer) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::GetUserObjectInformation)) return *failed;
  std::optional<std::string> name;
  if (auto found = s.find_open_desktop(object); found != s.open_desktops.end()) name = found->second;
  for (const auto& [desk_name, handle] : s.thread_desktop_handles) {
    if (handle == object) name = desk_name;
  }
  if (!name) return win_error(kErrorInvalidHandle);
  // The handle is judged before the index, so with both wrong the caller sees the invalid handle.
  if (index != kUoiName) return win_error(kErrorInvalidParameter);
  // The name as UTF-16LE with its terminating zero (the same form as REG_SZ data).
  std::vector<std::uint8_t> bytes = reg_sz_data(*name);
  // A seven-letter name needs 16 bytes, terminator included; a buffer of 15 fails here, before
  // anything is written.
  if (bytes.size() > buffer.size()) return win_error(kErrorInsufficientBuffer);
  std::memcpy(buffer.data(), bytes.data(), bytes.size());
  return bytes.size();
}

}  // namespace pexolan::win
