// The stream pointer overlay over a shared screen.
#include "remote_control/stream_pointer.h"

#include "common/log.h"
#include "platform/webview/shell.h"
#include "platform/win/desktop/desktop_shell_link.h"
#include "platform/win/desktop/window.h"
#include "platform/win/system/system_info.h"
#include "remote_control/remote_control_helper.h"

#include <fmt/format.h>

namespace pexolan::remote_control {

namespace {

constexpr std::string_view kLogTarget = "stream.pointer";

void log_warn(const std::string& message) { log_line(LogLevel::Warn, kLogTarget, message); }

// Applies and verifies the exclusion; the reason it did not hold, if any.
std::optional<std::string> exclude_from_capture(win::Machine& machine, win::Hwnd hwnd, bool registered) {
  bool already = false;
  if (registered) {
    auto affinity = win::get_window_display_affinity(machine, hwnd);
    already = affinity && *affinity == win::kWdaExcludeFromCapture;
  }
  if (!already) {
    if (auto set = win::set_window_display_affinity(machine, hwnd, win::kWdaExcludeFromCapture); !set) {
      return std::string(kCaptureExclusionFailed) + set.error().text();
    }
  }
  auto kept = win::get_window_display_affinity(machine, hwnd);
  if (!kept) return std::string(kCaptureExclusionVerifyFailed) + kept.error().text();
  if (*kept != win::kWdaExcludeFromCapture) return std::string(kCaptureExclusionNotRetained);
  return std::nullopt;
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
  std::call_once(support_once_, [this] {
    auto version = win::rtl_get_version(machine_);
    supported_ = version && (version->major > 10 ||
                             (version->major == 10 && version->build >= kCaptureExclusionFirstBuild));
  });
  return supported_;
}

Result<void> apply_pointer_overlay_window_state(webview::Shell& shell, StreamPointerOverlays& overlays,
                                                std::string_view label, bool show) {
  auto hard_failure = [&](const Error& error) -> Result<void> {
    overlays.excluded_overlays.erase(label);
    (void)shell.hide(label);
    log_warn(error.text());
    return error;
  };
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
    if (overlays.exclusion_warned_overlays.insert(label)) log_warn(*reason + std::string(kCaptureExclusionWarningTail));
  } else {
    overlays.exclusion_warned_overlays.erase(label);
  }

  if (show) {
    if (auto shown = shell.show(label); !shown) return hard_failure(shown.error());
  }
  return ok();
}

void set_pointer_capture_source(const std::optional<std::string>&) {
  static std::once_flag once;
  log_stub_once(once, "stream.pointer", "set_pointer_capture_source");
}

}  // namespace pexolan::remote_control
