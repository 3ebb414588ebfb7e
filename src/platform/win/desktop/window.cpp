/*
 * Carries out the window calls on the machine's table of window records. Queries read a record
 * under the machine's lock, after enter() has had the chance to fail the call and before an
 * unknown handle is reported. Calls that change an existing window decide under the lock what is
 * to happen, then either edit the record at once or, for a window with a backing, release the lock
 * and hand the change to that backing. Show commands from show_window and set_window_placement
 * both go through show_change, so they share one set of rules for minimizing, maximizing and
 * restoring.
 */
#include "platform/win/desktop/window.h"

#include "platform/win/machine/machine_state.h"

#include <algorithm>
#include <cmath>

namespace pexolan::win {

namespace {

// `read` runs with the lock held, which keeps the record in place until the result is built. It
// should return values, not pointers or references into the record, since the lock is gone once
// the caller has the result.
template <class T, class F>
WinResult<T> with_window(Machine& machine, Call call, Hwnd window, F read) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(call)) return *failed;
  detail::WindowRecord* w = s.find_window(window);
  if (w == nullptr) return win_error(kErrorInvalidWindowHandle);
  return read(*w);
}

// For calls whose result is a plain bool: a failed call and an unknown handle both come out as
// false, and `read` is not run for either.
template <class F>
bool window_flag(Machine& machine, Call call, Hwnd window, F read) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (s.enter(call)) return false;
  const detail::WindowRecord* w = s.find_window(window);
  return w != nullptr && read(*w);
}

// What a show command makes of a window's state; nullopt keeps the state.
struct ShowChange {
  std::optional<ShowState> state;
  // Where a later restore leads: if true, a minimized window goes back to maximized instead of
  // normal. It counts only together with the Minimized state.
  bool restore_to_maximized = false;
  bool visible = true;
};

// Works out the change without applying it; nullopt means the command is unknown. `restore_flag`
// matters only to the minimizing commands, and each caller derives it differently: show_window
// from the current state, set_window_placement from the placement's flags.
std::optional<ShowChange> show_change(std::uint32_t show_cmd, const WindowSettings& now, bool restore_flag) {
  switch (show_cmd) {
    case kSwHide:
      return ShowChange{std::nullopt, now.restore_to_maximized, false};
    case kSwShowMinimized:
    case kSwMinimize:
    case kSwShowMinNoActive:
      return ShowChange{ShowState::Minimized, restore_flag, true};
    case kSwShowMaximized:
      return ShowChange{ShowState::Maximized, false, true};
    case kSwRestore:
      // A window minimized from maximized needs two restores to become normal: the first finds
      // Minimized with the flag set and gives Maximized, the second finds Maximized and gives
      // Normal.
      if (now.state == ShowState::Minimized && now.restore_to_maximized) {
        return ShowChange{ShowState::Maximized, false, true};
      }
      return ShowChange{ShowState::Normal, false, true};
    case kSwShowNormal:
    case kSwShowNoActivate:
      return ShowChange{ShowState::Normal, false, true};
    case kSwShow:
    case kSwShowNa:
      return ShowChange{std::nullopt, now.restore_to_maximized, true};
    default:
      return std::nullopt;
  }
}

// Applies a show change to a window the machine draws itself.
void apply_show(detail::MachineState& s, detail::WindowRecord& w, const ShowChange& change) {
  // touch_window is called before and after the edits so that it sees the window both as it was
  // and as it becomes. Keep new edits between the two calls.
  s.touch_window(w);
  if (change.state) {
    w.settings.state = *change.state;
    // The flag is cleared for any state other than Minimized, so an old one cannot affect a later
    // restore. A command that keeps the state leaves the flag alone too.
    w.settings.restore_to_maximized = *change.state == ShowState::Minimized && change.restore_to_maximized;
  }
  w.settings.visible = change.visible;
  s.touch_window(w);
}

// Hands a change to the window's backing: placement when the state changes, else visibility.
WinResult<void> apply_show_to_backing(WindowBacking& backing, const ShowChange& change, const Rect& normal) {
  if (change.state) {
    if (auto placed = backing.apply_placement(*change.state, normal, change.restore_to_maximized); !placed) {
      return placed;
    }
    // A state together with a hidden window comes from set_window_placement with kSwHide, which
    // fills in the current state. The window is then placed first and hidden afterwards.
    return change.visible ? win_ok() : backing.apply_visible(false);
  }
  return backing.apply_visible(change.visible);
}

}  // namespace

WinResult<std::vector<Hwnd>> enum_windows(Machine& machine) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::EnumWindows)) return *failed;
  // The caller gets a copy, front window first, which is the order window_from_point searches in.
  // Handles in it can go stale as soon as the lock is released.
  return s.z_order;
}

bool is_window(Machine& machine, Hwnd window) {
  return window_flag(machine, Call::IsWindow, window, [](const detail::WindowRecord&) { return true; });
}

bool is_window_visible(Machine& machine, Hwnd window) {
  return window_flag(machine, Call::IsWindowVisible, window,
                     [](const detail::WindowRecord& w) { return w.settings.visible; });
}

bool is_iconic(Machine& machine, Hwnd window) {
  return window_flag(machine, Call::IsIconic, window,
                     [](const detail::WindowRecord& w) { return w.settings.state == ShowState::Minimized; });
}

WinResult<std::string> get_window_text(Machine& machine, Hwnd window) {
  return with_window<std::string>(machine, Call::GetWindowText, window,
                                  [](const detail::WindowRecord& w) { return w.settings.title; });
}

WinResult<WindowThreadProcess> get_window_thread_process_id(Machine& machine, Hwnd window) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::GetWindowThreadProcessId)) return *failed;
  const detail::WindowRecord* w = s.find_window(window);
  if (w == nullptr) return win_error(kErrorInvalidWindowHandle);
  WindowThreadProcess ids;
  ids.thread_id = w->thread_id;
  ids.process_id = w->settings.process_id;
  return ids;
}

WinResult<std::uint32_t> get_window_long(Machine& machine, Hwnd window, int index) {
  // A bad index is refused before the window is looked up, so with a bad handle as well the error
  // is still kErrorInvalidParameter. The call passes through enter() here too, so a failure set
  // for it comes first.
  if (index != kGwlStyle && index != kGwlExStyle) {
    detail::MachineState& s = machine.state();
    std::lock_guard lock(s.mutex);
    if (auto failed = s.enter(Call::GetWindowLong)) return *failed;
    return win_error(kErrorInvalidParameter);
  }
  return with_window<std::uint32_t>(machine, Call::GetWindowLong, window, [index](const detail::WindowRecord& w) {
    const WindowSettings& settings = w.settings;
    // The bits are put together from the settings on each call, not stored: a visible maximized
    // window gives kWsVisible | kWsMaximize.
    std::uint32_t bits = 0;
    if (index == kGwlStyle) {
      if (settings.visible) bits |= kWsVisible;
      if (settings.child) bits |= kWsChild;
      if (settings.state == ShowState::Minimized) bits |= kWsMinimize;
      if (settings.state == ShowState::Maximized) bits |= kWsMaximize;
    } else {
      if (settings.topmost) bits |= kWsExTopmost;
      if (settings.mouse_transparent) bits |= kWsExTransparent | kWsExLayered;
      if (settings.tool_window) bits |= kWsExToolWindow;
      if (settings.no_activate) bits |= kWsExNoActivate;
    }
    return bits;
  });
}

WinResult<Rect> get_client_rect(Machine& machine, Hwnd window) {
  detail::MachineState& s = machine.state();
  return with_window<Rect>(machine, Call::GetClientRect, window, [&s](const detail::WindowRecord& w) {
    const Rect r = s.window_rect(w);
    // The client area is the whole window rectangle moved to the origin, with nothing taken off
    // for borders: a window from (100, 50) to (900, 650) gives (0, 0, 800, 600).
    return Rect{0, 0, r.width(), r.height()};
  });
}

WinResult<Rect> get_window_rect(Machine& machine, Hwnd window) {
  detail::MachineState& s = machine.state();
  return with_window<Rect>(machine, Call::GetWindowRect, window,
                           [&s](const detail::WindowRecord& w) { return s.window_rect(w); });
}

WinResult<Rect> get_extended_frame_bounds(Machine& machine, Hwnd window) {
  detail::MachineState& s = machine.state();
  return with_window<Rect>(machine, Call::GetExtendedFrameBounds, window, [&s](const detail::WindowRecord& w) {
    return w.settings.frame_bounds.value_or(s.window_rect(w));
  });
}

WinResult<WindowPlacementRecord> get_window_placement(Machine& machine, Hwnd window) {
  return with_window<WindowPlacementRecord>(
      machine, Call::GetWindowPlacement, window, [](const detail::WindowRecord& w) {
        WindowPlacementRecord record;
        record.normal_position = w.settings.normal;
        record.min_position = Point{-1, -1};
        record.max_position = Point{-1, -1};
        // show_cmd reports the state and not the visibility. A hidden normal window gives
        // kSwShowNormal, and passing that record to set_window_placement would show it.
        switch (w.settings.state) {
          case ShowState::Minimized:
            record.show_cmd = kSwShowMinimized;
            if (w.settings.restore_to_maximized) record.flags |= kWpfRestoreToMaximized;
            break;
          case ShowState::Maximized:
            record.show_cmd = kSwShowMaximized;
            break;
          case ShowState::Normal:
            record.show_cmd = kSwShowNormal;
            break;
        }
        return record;
      });
}

// Checks run in a fixed order: the handle, then the record's length, then the show command.
// Nothing is changed until all three have passed.
WinResult<void> set_window_placement(Machine& machine, Hwnd window, const WindowPlacementRecord& placement) {
  detail::MachineState& s = machine.state();
  std::shared_ptr<WindowBacking> backing;
  ShowChange change;
  {
    std::lock_guard lock(s.mutex);
    if (auto failed = s.enter(Call::SetWindowPlacement)) return *failed;
    detail::WindowRecord* w = s.find_window(window);
    if (w == nullptr) return win_error(kErrorInvalidWindowHandle);
    if (placement.length != kWindowPlacementLength) return win_error(kErrorInvalidParameter);
    auto wanted = show_change(placement.show_cmd, w->settings, (placement.flags & kWpfRestoreToMaximized) != 0);
    if (!wanted) return win_error(kErrorInvalidParameter);
    change = *wanted;
    // The copied pointer keeps the backing alive after the lock is released, even if the window is
    // erased meanwhile.
    backing = w->backing;
    if (!backing) {
      s.touch_window(*w);
      // Stored whatever the state, so a window minimized by this same call already has its new
      // normal rectangle.
      w->settings.normal = placement.normal_position;
      apply_show(s, *w, change);
      return win_ok();
    }
  }
  // The backing's window takes the normal rectangle with the state; a show command
  // that keeps the state still passes the rectangle on.
  if (!change.state) {
    // The lock was released above, so the window may have gone in the meantime; the lookup is
    // repeated and can fail.
    auto info = machine.window(window);
    if (!info) return win_error(kErrorInvalidWindowHandle);
    change.state = info->settings.state;
    change.restore_to_maximized = info->settings.restore_to_maximized;
  }
  return apply_show_to_backing(*backing, change, placement.normal_position);
}

// The second window handle is ignored: no position in the z-order is taken from it.
WinResult<void> set_window_pos(Machine& machine, Hwnd window, Hwnd, std::int32_t x, std::int32_t y, std::int32_t cx,
                               std::int32_t cy, std::uint32_t flags) {
  detail::MachineState& s = machine.state();
  std::shared_ptr<WindowBacking> backing;
  Rect bounds;
  {
    std::lock_guard lock(s.mutex);
    if (auto failed = s.enter(Call::SetWindowPos)) return *failed;
    detail::WindowRecord* w = s.find_window(window);
    if (w == nullptr) return win_error(kErrorInvalidWindowHandle);
    const Rect now = s.window_rect(*w);
    bounds = now;
    // The move comes first and the size is then measured from the resulting corner. From (100, 50,
    // 900, 650), a request for x 0, y 0, cx 400, cy 300 gives (0, 0, 800, 600) and then (0, 0,
    // 400, 300); with kSwpNoMove it gives (100, 50, 500, 350).
    if ((flags & kSwpNoMove) == 0) bounds = Rect::from_size(x, y, bounds.width(), bounds.height());
    if ((flags & kSwpNoSize) == 0) bounds = Rect::from_size(bounds.left, bounds.top, cx, cy);
    backing = w->backing;
    if (!backing) {
      s.touch_window(*w);
      // Only a real change of bounds makes the window normal. A maximized window that is given the
      // rectangle it already has stays maximized.
      if (bounds != now) {
        w->settings.normal = bounds;
        w->settings.state = ShowState::Normal;
      }
      if (flags & kSwpShowWindow) w->settings.visible = true;
      if (flags & kSwpHideWindow) w->settings.visible = false;
      s.touch_window(*w);
      return win_ok();
    }
    // From here on an empty rectangle means that there is no move to pass to the backing.
    if (bounds == now) bounds = Rect{};
  }
  if (!bounds.empty()) {
    // A refused move ends the call, so the show or hide request is then not tried.
    if (auto moved = backing->apply_bounds(bounds); !moved) return moved;
  }
  if (flags & kSwpShowWindow) return backing->apply_visible(true);
  if (flags & kSwpHideWindow) return backing->apply_visible(false);
  return win_ok();
}

// The result is whether the window was visible before, not whether the command worked. A failed
// call or an unknown handle gives false, and an unknown command changes nothing.
bool show_window(Machine& machine, Hwnd window, std::uint32_t show_cmd) {
  detail::MachineState& s = machine.state();
  std::shared_ptr<WindowBacking> backing;
  ShowChange change;
  Rect normal;
  bool was_visible = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.enter(Call::ShowWindow)) return false;
    detail::WindowRecord* w = s.find_window(window);
    if (w == nullptr) return false;
    was_visible = w->settings.visible;
    // Minimizing a maximized window records where it came from, so a later kSwRestore makes it
    // maximized again.
    auto wanted = show_change(show_cmd, w->settings, w->settings.state == ShowState::Maximized);
    if (!wanted) return was_visible;
    change = *wanted;
    // Copied under the lock because the backing is called after the lock is released, when `w` may
    // no longer be valid.
    normal = w->settings.normal;
    backing = w->backing;
    if (!backing) {
      apply_show(s, *w, change);
      return was_visible;
    }
  }
  (void)apply_show_to_backing(*backing, change, normal);
  // An error from the backing is dropped, as the result has no place for it.
  return was_visible;
}

WinResult<void> set_window_display_affinity(Machine& machine, Hwnd window, std::uint32_t affinity) {
  detail::MachineState& s = machine.state();
  std::shared_ptr<WindowBacking> backing;
  {
    std::lock_guard lock(s.mutex);
    if (auto failed = s.enter(Call::SetWindowDisplayAffinity)) return *failed;
    detail::WindowRecord* w = s.find_window(window);
    if (w == nullptr) return win_error(kErrorInvalidWindowHandle);
    // Tested before the value itself, so a bad affinity on another process's window reports access
    // denied. Windows made by create_window pass, since they carry the machine's own process id.
    if (w->settings.process_id != s.process_id) return win_error(kErrorAccessDenied);
    if (affinity != kWdaNone && affinity != kWdaMonitor && affinity != kWdaExcludeFromCapture) {
      return win_error(kErrorInvalidParameter);
    }
    // A real desktop's picture holds every mapped window: nothing can be kept out of it.
    if (s.backing && affinity != kWdaNone) return win_error(kErrorNotSupported);
    backing = w->backing;
    if (!backing) {
      // capture_window_image reads this value and returns a black picture for anything but
      // kWdaNone.
      w->settings.display_affinity = affinity;
      s.touch_window(*w);
      return win_ok();
    }
  }
  return backing->apply_display_affinity(affinity);
}

WinResult<std::uint32_t> get_window_display_affinity(Machine& machine, Hwnd window) {
  return with_window<std::uint32_t>(machine, Call::GetWindowDisplayAffinity, window,
                                    [](const detail::WindowRecord& w) { return w.settings.display_affinity; });
}

Hwnd get_foreground_window(Machine& machine) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (s.enter(Call::GetForegroundWindow)) return kNoWindow;
  return s.foreground;
}

Hwnd window_from_point(Machine& machine, Point point) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (s.enter(Call::WindowFromPoint)) return kNoWindow;
  // Windows are tried from the front, and the first one that holds the point wins. Hidden,
  // minimized and mouse-transparent windows are passed over, so the point falls through to
  // whatever lies behind them.
  for (Hwnd handle : s.z_order) {
    const detail::WindowRecord* w = s.find_window(handle);
    if (w == nullptr || !w->settings.visible || w->settings.state == ShowState::Minimized || w->settings.mouse_transparent) {
      continue;
    }
    if (!s.window_rect(*w).contains(point)) continue;
    // The deepest visible child under the point.
    Hwnd hit = handle;
    // Each pass goes one level down and then scans the whole table again for children of the new
    // hit. For a button in a panel in a dialog, the first pass finds the panel, the second the
    // button, and the third finds nothing and ends the loop. If siblings overlap, the first in
    // table order is taken.
    for (bool descended = true; descended;) {
      descended = false;
      for (const auto& [child, record] : s.windows) {
        if (record.settings.parent == hit && record.settings.visible && !record.settings.mouse_transparent &&
            s.window_rect(record).contains(point)) {
          hit = child;
          descended = true;
          break;
        }
      }
    }
    return hit;
  }
  return kNoWindow;
}

bool is_child(Machine& machine, Hwnd parent, Hwnd window) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (s.enter(Call::IsChild)) return false;
  if (parent == kNoWindow) return false;
  // Climbs from the window towards its parents, one per turn. If C lies in B and B in A, asking
  // about A and C compares B first and then A. The limit of 64 ends the climb even if the parents
  // form a loop.
  for (int depth = 0; depth < 64; ++depth) {
    const detail::WindowRecord* w = s.find_window(window);
    // The climb goes on only through windows marked as children, so a window that has a parent but
    // no child mark ends it.
    if (w == nullptr || !w->settings.child || w->settings.parent == kNoWindow || w->settings.parent == kHwndMessage) {
      return false;
    }
    if (w->settings.parent == parent) return true;
    window = w->settings.parent;
  }
  return false;
}

Hwnd get_ancestor(Machine& machine, Hwnd window, std::uint32_t flags) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (s.enter(Call::GetAncestor)) return kNoWindow;
  const detail::WindowRecord* w = s.find_window(window);
  if (w == nullptr) return kNoWindow;
  switch (flags) {
    case kGaParent:
      // kHwndMessage marks a message-only window and is no window itself, so it is not handed out
      // as a parent.
      return w->settings.parent == kHwndMessage ? kNoWindow : w->settings.parent;
    case kGaRoot:
      return s.root_of(window);
    case kGaRootOwner: {
      Hwnd root = s.root_of(window);
      // Moves from a root to its owner, then to that owner's root, until no owner is left. An
      // owner that no longer exists also ends the climb, so the result is the last root reached
      // and not a dead handle. The limit of 64 guards against owners that form a loop.
      for (int depth = 0; depth < 64 && root != kNoWindow; ++depth) {
        const detail::WindowRecord* r = s.find_window(root);
        if (r == nullptr || r->settings.owner == kNoWindow || s.find_window(r->settings.owner) == nullptr) break;
        root = s.root_of(r->settings.owner);
      }
      return root;
    }
    default:
      return kNoWindow;
  }
}

WinResult<Point> client_to_screen(Machine& machine, Hwnd window, Point point) {
  detail::MachineState& s = machine.state();
  return with_window<Point>(machine, Call::ClientToScreen, window, [&s, point](const detail::WindowRecord& w) {
    const Rect r = s.window_rect(w);
    // Uses the same corner as get_client_rect: in a window at (100, 50), client point (10, 20) is
    // screen point (110, 70).
    return Point{r.left + point.x, r.top + point.y};
  });
}

WinResult<std::uint32_t> get_dpi_for_window(Machine& machine, Hwnd window) {
  detail::MachineState& s = machine.state();
  return with_window<std::uint32_t>(machine, Call::GetDpiForWindow, window, [&s](const detail::WindowRecord& w) {
    const Rect r = s.window_rect(w);
    const detail::MonitorRecord* chosen = nullptr;
    std::int64_t best = 0;
    for (const auto& m : s.monitors) {
      const Rect common = m.settings.rect.intersect(r);
      // Widened to 64 bits before multiplying, so that large rectangles cannot overflow.
      const std::int64_t area = std::int64_t{common.width()} * common.height();
      // The monitor showing most of the window wins. An 800 by 600 window with 500 columns on one
      // monitor and 300 on the next compares 300000 with 180000 pixels. On a tie the earlier
      // monitor stays chosen, and one with no overlap is not chosen here.
      if (area > best) {
        best = area;
        chosen = &m;
      }
    }
    // A window outside all monitors takes the primary one's scale. With no primary either, the
    // scale is 1.0 and the result 96.
    if (chosen == nullptr) {
      for (const auto& m : s.monitors) {
        if (m.settings.primary) chosen = &m;
      }
    }
    const double scale = chosen ? chosen->settings.dpi_scale : 1.0;
    // A scale of 1.25 gives 120 and 1.5 gives 144; rounding keeps a scale that is slightly inexact
    // from losing a whole unit.
    return static_cast<std::uint32_t>(std::lround(96.0 * scale));
  });
}

WinResult<Hwnd> create_window(Machine& machine, const WindowSettings& settings) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::CreateWindow)) return *failed;
  detail::WindowRecord record;
  // A class name must be registered, but an empty one is allowed and leaves the window without a
  // procedure from a class.
  if (!settings.class_name.empty()) {
    auto found = s.classes.find(settings.class_name);
    if (found == s.classes.end()) return win_error(kErrorCannotFindWndClass);
    record.proc = found->second.proc;
  }
  if (settings.parent != kNoWindow && settings.parent != kHwndMessage && s.find_window(settings.parent) == nullptr) {
    return win_error(kErrorInvalidWindowHandle);
  }
  // A thread that makes a window has a message queue from then on.
  if (detail::ThreadRecord& thread = s.current_thread(); !thread.queue) thread.queue.emplace();
  record.handle = Hwnd{s.new_handle()};
  record.settings = settings;
  // The machine's process id replaces whatever the settings say, and the calling thread is
  // recorded below. set_window_display_affinity and destroy_window rely on these to tell who owns
  // the window.
  record.settings.process_id = s.process_id;
  if (settings.parent == kHwndMessage) record.settings.visible = false;
  record.thread_id = get_current_thread_id();
  // Saved first because the record is moved into the table on the next line.
  const Hwnd handle = record.handle;
  s.windows.emplace(handle, std::move(record));
  // Only top-level windows are raised. window_from_point reaches the others through their parent.
  if (detail::MachineState::top_level(settings)) {
    s.raise(handle);
    s.touch_window(s.windows.at(handle));
  }
  return handle;
}

WinResult<void> destroy_window(Machine& machine, Hwnd window) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::DestroyWindow)) return *failed;
  const detail::WindowRecord* w = s.find_window(window);
  if (w == nullptr) return win_error(kErrorInvalidWindowHandle);
  // A window another component draws is closed through that component.
  if (w->backing || w->thread_id != get_current_thread_id()) return win_error(kErrorAccessDenied);
  // `w` points at the record being erased and must not be used after this.
  s.erase_window(window);
  return win_ok();
}

WinResult<Image> capture_window_image(Machine& machine, Hwnd window) {
  detail::MachineState& s = machine.state();
  return with_window<Image>(machine, Call::CaptureWindow, window,
                            [&s](const detail::WindowRecord& w) -> WinResult<Image> {
    const Rect r = s.window_rect(w);
    // A window kept out of captures gives an opaque black picture of its usual size, not an error.
    if (w.settings.display_affinity != kWdaNone) return Image::filled(r.width(), r.height(), Rgba{0, 0, 0, 255});
    // The picture is built in layers: the fill colour, then the stored content, then the pixels
    // read from the source. Where a layer is smaller than the window, the one below stays visible.
    Image picture = Image::filled(r.width(), r.height(), w.settings.fill);
    if (w.settings.content) picture.blit(*w.settings.content, 0, 0);
    if (w.settings.pixels) {
      auto read = w.settings.pixels->read(Rect{0, 0, r.width(), r.height()});
      if (!read) return win_error(kErrorInvalidWindowHandle);
      picture.blit(*read, 0, 0);
    }
    return picture;
  });
}

std::shared_ptr<void> hold_window_capture(Machine& machine, Hwnd window) {
  auto info = machine.window(window);
  // Null means that there is nothing to hold, either because the window is unknown or because it
  // has no pixel source. Such a window can still be captured from its fill and content.
  if (!info || !info->settings.pixels) return nullptr;
  // Outside the machine's lock: the source may ask its display server.
  return info->settings.pixels->hold();
}

WinResult<std::string> query_process_image_name(Machine& machine, std::uint32_t process_id) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::QueryProcessImageName)) return *failed;
  auto found = s.processes.find(process_id);
  // A window can carry a process id that is not in this table; window_app_name then passes this
  // error on.
  if (found == s.processes.end()) return win_error(kErrorInvalidParameter);
  return found->second;
}

}  // namespace pexolan::win
