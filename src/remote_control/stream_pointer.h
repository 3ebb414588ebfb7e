// The stream pointer overlay: the remote participants' pointers and drawings shown
// over the shared source in a click-through window that capture does not see.
//
// StreamPointerOverlays holds what every overlay shares; each set has its own lock,
// held for one lookup, insertion or removal and never across a window or system call.
#pragma once

#include "common/result.h"

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace pexolan::webview {
class Shell;
}
namespace pexolan::win {
class Machine;
}

namespace pexolan::remote_control {

// Windows 10 version 2004 (build 19041) is the first that keeps a window out of capture.
inline constexpr std::uint32_t kCaptureExclusionFirstBuild = 19041;

inline constexpr std::string_view kCaptureExclusionUnsupported =
    "Capture exclusion requires Windows 10 version 2004 or newer";
inline constexpr std::string_view kCaptureExclusionFailed = "Pointer overlay capture exclusion failed: ";
inline constexpr std::string_view kCaptureExclusionVerifyFailed =
    "Pointer overlay capture exclusion verification failed: ";
inline constexpr std::string_view kCaptureExclusionNotRetained = "Pointer overlay capture exclusion was not retained";
inline constexpr std::string_view kCaptureExclusionWarningTail =
    "; broadcaster annotations remain visible; capture may include them";

// Window labels under one lock.
class LabelSet {
 public:
  bool contains(std::string_view label) const;
  // True when the label was not there yet.
  bool insert(std::string_view label);
  void erase(std::string_view label);

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> labels_;
};

class StreamPointerOverlays {
 public:
  explicit StreamPointerOverlays(win::Machine& machine) : machine_(machine) {}

  // Overlays whose last window-state step ended without error.
  LabelSet excluded_overlays;
  // Overlays whose failed capture exclusion has been logged.
  LabelSet exclusion_warned_overlays;

  // Worked out once, by the first caller: the system's true version is above 10, or
  // 10 with build 19041 or later. A failed version read counts as no support.
  bool capture_exclusion_supported();

 private:
  win::Machine& machine_;
  std::once_flag support_once_;
  bool supported_ = false;
};

// The overlay window's state step, run on the shell's UI thread (shell::run_ui_step):
// click-through, native handle, capture exclusion (applied and read back), then shown
// when `show`. A failed exclusion is logged once per label and leaves the window in use;
// a failed click-through, handle or show removes the label from `excluded_overlays`,
// hides the window and is returned as the shell's text.
Result<void> apply_pointer_overlay_window_state(webview::Shell& shell, StreamPointerOverlays& overlays,
                                                std::string_view label, bool show);

}  // namespace pexolan::remote_control
