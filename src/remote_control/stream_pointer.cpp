// The stream pointer overlay over a shared screen: its tables, its window and its two commands.
#include "remote_control/stream_pointer.h"

#include "common/log.h"
#include "platform/webview/shell.h"
#include "platform/webview/desktop_shell_link.h"
#include "platform/win/desktop/window.h"
#include "platform/win/system/system_info.h"
#include "remote_control/remote_control_capture.h"
#include "remote_control/remote_control_helper.h"
#include "remote_control/remote_control_state.h"
#include "platform/webview/ui_step.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace pexolan::remote_control {

namespace {

constexpr std::string_view kLogTarget = "stream.pointer";

void log_warn(const std::string& message) { log_line(LogLevel::Warn, kLogTarget, message); }

// Applies and verifies the exclusion; the reason it did not hold, if any.
std::optional<std::string> exclude_from_capture(win::Machine& machine, win::Hwnd hwnd, bool registered) {
  bool already = false;
  // A registered label says only that its last window-state step ended without error, which a
  // refused exclusion does not prevent. The affinity is therefore read first and set again unless
  // it already holds the wanted value; a failed read counts as not set.
  if (registered) {
    auto affinity = win::get_window_display_affinity(machine, hwnd);
    already = affinity && *affinity == win::kWdaExcludeFromCapture;
  }
  if (!already) {
    if (auto set = win::set_window_display_affinity(machine, hwnd, win::kWdaExcludeFromCapture); !set) {
      return std::string(kCaptureExclusionFailed) + set.error().text();
    }
  }
  // Read back even after a successful set, because the answer must be what the window holds, not
  // what was asked of it.
  auto kept = win::get_window_display_affinity(machine, hwnd);
  if (!kept) return std::string(kCaptureExclusionVerifyFailed) + kept.error().text();
  if (*kept != win::kWdaExcludeFromCapture) return std::string(kCaptureExclusionNotRetained);
  return std::nullopt;
}

// The process-wide source of the default overlay, with a count of its settings so
// that a stored default list older than the last setting counts as removed.
struct PointerCaptureSource {
  std::mutex mutex;
  std::optional<std::string> source;
  // A list stored at generation 3 no longer matches once a setting makes the count 4, so it is
  // treated as gone without the setter having to reach the overlay tables.
  std::uint64_t generation = 0;
};

PointerCaptureSource& capture_source_state() {
  static PointerCaptureSource state;
  return state;
}

std::uint64_t source_generation() {
  PointerCaptureSource& state = capture_source_state();
  std::lock_guard lock(state.mutex);
  return state.generation;
}

std::uint64_t unix_now_ms(RemoteControl& host) { return host.now_ms(); }

webview::WindowConfig overlay_window_config(std::string_view label, const SourceRect& rect) {
  webview::WindowConfig config;
  config.label = std::string(label);
  config.url = std::string(kOverlayPage);
  config.title = std::string(kOverlayTitle);
  config.x = rect.left;
  config.y = rect.top;
  config.width = rect.width;
  config.height = rect.height;
  // Created hidden: apply_pointer_overlay_window_state shows it, once click-through and the
  // exclusion attempt are behind it.
  config.visible = false;
  config.resizable = false;
  config.decorations = false;
  config.transparent = true;
  config.always_on_top = true;
  config.skip_taskbar = true;
  config.focus = false;
  return config;
}

// Sent to the one overlay it is for: an overlay page applies every update it gets, so
// an update sent to all windows would draw one overlay's pointers in every other, and
// one overlay's clear would wipe them all.
Result<void> emit_overlay(webview::Shell& shell, std::string_view label, const OrderedJson& payload) {
  return shell.emit_to(label, kOverlayEvent, payload);
}

boost::asio::awaitable<Result<void>> run_window_state(webview::Shell& shell, StreamPointerOverlays& overlays,
                                                      std::string label, bool show) {
  std::function<Result<void>()> step = [&shell, &overlays, label, show] {
    return apply_pointer_overlay_window_state(shell, overlays, label, show);
  };
  co_return co_await webview::run_ui_step<void>(shell, std::move(step));
}

}  // namespace

bool LabelSet::contains(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return labels_.contains(label);
}

bool LabelSet::insert(std::string_view label) {
  std::lock_guard lock(mutex_);
  return labels_.emplace(label).second;
}

void LabelSet::erase(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = labels_.find(label); it != labels_.end()) labels_.erase(it);
}

bool StreamPointerOverlays::capture_exclusion_supported() {
  // The answer is kept for the object's life, a failed read included. For example 10 with build
  // 19041 gives true, 10 with build 19040 gives false, and major 11 gives true whatever its build.
  std::call_once(support_once_, [this] {
    auto version = win::rtl_get_version(machine_);
    supported_ = version && (version->major > 10 ||
                             (version->major == 10 && version->build >= kCaptureExclusionFirstBuild));
  });
  return supported_;
}

std::optional<std::vector<PointerVisual>> StreamPointerOverlays::stored_visuals(std::string_view label) {
  const std::uint64_t generation = label == kDefaultOverlayLabel ? source_generation() : 0;
  std::lock_guard lock(visuals_mutex_);
  auto it = overlay_visuals_.find(label);
  if (it == overlay_visuals_.end() || it->second.source_generation != generation) return std::nullopt;
  return it->second.visuals;
}

void StreamPointerOverlays::store_visuals(std::string_view label, std::vector<PointerVisual> visuals) {
  // Read before visuals_mutex_ is taken, so the two locks are never nested. If the source is set
  // in between, the list carries the older number and stored_visuals rejects it instead of
  // offering it for the new source. Other labels use 0 on both sides and are not affected by
  // source changes.
  const std::uint64_t generation = label == kDefaultOverlayLabel ? source_generation() : 0;
  std::lock_guard lock(visuals_mutex_);
  overlay_visuals_.insert_or_assign(std::string(label), StoredList{std::move(visuals), generation});
}

void StreamPointerOverlays::remove_visuals(std::string_view label) {
  std::lock_guard lock(visuals_mutex_);
  if (auto it = overlay_visuals_.find(label); it != overlay_visuals_.end()) overlay_visuals_.erase(it);
}

Result<void> apply_pointer_overlay_window_state(webview::Shell& shell, StreamPointerOverlays& overlays,
                                                std::string_view label, bool show) {
  // The way out for errors that make the window unusable. Dropping the label keeps
  // get_stream_pointer_visuals from showing the window before a later update succeeds. The result
  // of hiding is ignored so that the first error is the one returned.
  auto hard_failure = [&](const Error& error) -> Result<void> {
    overlays.excluded_overlays.erase(label);
    (void)shell.hide(label);
    log_warn(error.text());
    return error;
  };
  // Comes before any showing, because a window that still took the mouse would block input to the
  // shared source beneath it.
  if (auto through = shell.set_ignore_cursor(label, true); !through) return hard_failure(through.error());
  win::NativeWindows* windows = win::native_windows_of(shell);
  if (windows == nullptr) return hard_failure(fail(std::string(win::kNoNativeWindowsText)));
  auto hwnd = windows->native_handle(label);
  if (!hwnd) return hard_failure(hwnd.error());

  std::optional<std::string> reason;
  if (!overlays.capture_exclusion_supported()) {
    reason = std::string(kCaptureExclusionUnsupported);
  } else {
    reason = exclude_from_capture(windows->machine(), *hwnd, overlays.excluded_overlays.contains(label));
  }
  if (reason) {
    // insert is true only for a label not yet present, so repeated updates with a failing
    // exclusion log one line; a success clears the label, and a new failure is then logged again.
    if (overlays.exclusion_warned_overlays.insert(label)) log_warn(*reason + std::string(kCaptureExclusionWarningTail));
  } else {
    overlays.exclusion_warned_overlays.erase(label);
  }

  // False leaves visibility as it is; it does not hide a window already shown.
  if (show) {
    if (auto shown = shell.show(label); !shown) return hard_failure(shown.error());
  }
  return ok();
}

void set_pointer_capture_source(const std::optional<std::string>& source_id) {
  PointerCaptureSource& state = capture_source_state();
  std::lock_guard lock(state.mutex);
  state.source = source_id;
  ++state.generation;
}

std::optional<std::string> pointer_capture_source() {
  PointerCaptureSource& state = capture_source_state();
  std::lock_guard lock(state.mutex);
  return state.source;
}

boost::asio::awaitable<Result<void>> update_stream_pointer_overlay(RemoteControl& host, webview::Shell& shell,
                                                                   PointerOverlayUpdateArgs args) {
  StreamPointerOverlays& overlays = host.pointer_overlays();
  std::optional<std::string> source;
  std::string label;
  if (args.session_id) {
    source = host.options().session_source ? host.options().session_source(*args.session_id) : std::nullopt;
    label = std::string(kOverlayLabelPrefix) + *args.session_id;
  } else {
    source = pointer_capture_source();
    label = std::string(kDefaultOverlayLabel);
  }
  const std::uint64_t now = unix_now_ms(host);
  std::vector<PointerVisual> list = accept_pointer_visuals(std::move(args.visuals), now);
  const bool drawings_included = args.drawings_included.value_or(true);
  // Entries with a drawing go before the payload is built, so the page is sent bare pointers with
  // a false flag, while the stored list gets the earlier drawings added back afterwards.
  if (!drawings_included) std::erase_if(list, [](const PointerVisual& v) { return v.drawing != nullptr; });
  const OrderedJson payload = pointer_overlay_update_json(list, drawings_included);
  if (!drawings_included) {
    if (auto stored = overlays.stored_visuals(label)) {
      for (PointerVisual& kept : *stored) {
        if (!kept.drawing) continue;
        // Renewed by each such update, replacing whatever life was left: with now at 10000 the
        // drawing gets 13000.
        kept.expires = now + kKeptDrawingLifeMs;
        list.push_back(std::move(kept));
      }
    }
  }

  if (!source) {
    // The label's entries are cleared before the shell calls, so a failed send or close leaves
    // none behind. A window made later for this label starts unready and stays hidden until its
    // page asks.
    overlays.ready_overlays.erase(label);
    overlays.excluded_overlays.erase(label);
    overlays.exclusion_warned_overlays.erase(label);
    overlays.remove_visuals(label);
    if (shell.has_window(label)) {
      if (auto sent = emit_overlay(shell, label, OrderedJson::array()); !sent) co_return sent.error();
      if (auto closed = shell.close(label); !closed) co_return closed.error();
    }
    co_return ok();
  }
  // With a source but nothing to draw, the window and its ready mark stay, which spares the next
  // update a new window. A list holding only kept drawings is not empty and goes on.
  if (list.empty()) {
    overlays.remove_visuals(label);
    if (shell.has_window(label)) {
      if (auto sent = emit_overlay(shell, label, OrderedJson::array()); !sent) co_return sent.error();
    }
    co_return ok();
  }
  // Stored before the geometry is known, so a page asking while the source has no rectangle still
  // gets the current list.
  overlays.store_visuals(label, std::move(list));
  const std::optional<SourceRect> rect = capture_source_geometry(host.machine(), *source);
  if (!rect) {
    if (shell.has_window(label)) {
      // The window is hidden but not closed. Removing the label stops a page request from showing
      // it at its old place; the next update with a rectangle places it and runs the state step
      // anew.
      overlays.excluded_overlays.erase(label);
      if (auto sent = emit_overlay(shell, label, payload); !sent) co_return sent.error();
      if (auto hidden = shell.hide(label); !hidden) co_return hidden.error();
    }
    co_return ok();
  }

  if (!shell.has_window(label)) {
    if (auto made = shell.create_window(overlay_window_config(label, *rect)); !made) co_return made.error();
    // A refused exclusion leaves the window in use unprotected: the window-state step
    // below finds the exclusion missing and warns. Only a window gone is a failure.
    if (auto protect = shell.set_content_protected(label, overlays.capture_exclusion_supported());
        !protect && !shell.has_window(label)) {
      co_return protect.error();
    }
  }
  const webview::WindowRect wanted{rect->left, rect->top, rect->width, rect->height};
  auto outer = shell.outer_rect(label);
  // An unreadable rectangle counts as a wrong one; an unchanged one skips the placement call.
  if (!outer || *outer != wanted) {
    webview::WindowPlacement placement;
    placement.normal = wanted;
    placement.state = webview::WindowState::Normal;
    if (auto placed = shell.set_placement(label, placement); !placed) co_return placed.error();
  }
  if (auto sent = emit_overlay(shell, label, payload); !sent) co_return sent.error();

  // Not ready means the page has not asked for its visuals yet, so this step leaves a new window
  // hidden.
  const bool ready = overlays.ready_overlays.contains(label);
  if (auto state = co_await run_window_state(shell, overlays, label, ready); !state) co_return state.error();
  // Added only after a step without error, since this mark allows a page request to show the
  // window.
  overlays.excluded_overlays.insert(label);
  co_return ok();
}

boost::asio::awaitable<Result<OrderedJson>> get_stream_pointer_visuals(RemoteControl& host, webview::Shell& shell,
                                                                       std::string label) {
  StreamPointerOverlays& overlays = host.pointer_overlays();
  // Marked even when the window may not be shown yet: the next update that reaches its
  // window-state step then finds the label ready and shows it.
  overlays.ready_overlays.insert(label);
  if (overlays.excluded_overlays.contains(label)) {
    if (auto state = co_await run_window_state(shell, overlays, label, true); !state) co_return state.error();
  }
  co_return pointer_visuals_json(overlays.stored_visuals(label).value_or(std::vector<PointerVisual>{}));
}

}  // namespace pexolan::remote_control
