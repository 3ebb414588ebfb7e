// The stream pointer overlay: the remote participants' pointers and drawings shown
// over the shared source in a click-through window that capture does not see.
//
// StreamPointerOverlays holds what every overlay shares; each set has its own lock,
// held for one lookup, insertion or removal and never across a window or system call.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "remote_control/stream_pointer_records.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>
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

class RemoteControl;

inline constexpr std::string_view kDefaultOverlayLabel = "stream-pointer";
inline constexpr std::string_view kOverlayLabelPrefix = "stream-pointer-";
inline constexpr std::string_view kOverlayPage = "index.html?pointerOverlay=1";
inline constexpr std::string_view kOverlayTitle = "Kimbrask pointers";
inline constexpr std::string_view kOverlayEvent = "stream-pointer-visuals";
// How long a drawing kept by an update without drawings lives on.
inline constexpr std::uint64_t kKeptDrawingLifeMs = 3000;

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

  // Overlays whose page asked for its visuals since the overlay was last torn down.
  LabelSet ready_overlays;
  // Overlays whose last window-state step ended without error.
  LabelSet excluded_overlays;
  // Overlays whose failed capture exclusion has been logged.
  LabelSet exclusion_warned_overlays;

  // Worked out once, by the first caller: the system's true version is above 10, or
  // 10 with build 19041 or later. A failed version read counts as no support.
  bool capture_exclusion_supported();

  // The last accepted list of each overlay. The default overlay's list counts as
  // removed once the pointer capture source was set after it was stored.
  std::optional<std::vector<PointerVisual>> stored_visuals(std::string_view label);
  void store_visuals(std::string_view label, std::vector<PointerVisual> visuals);
  void remove_visuals(std::string_view label);

 private:
  struct StoredList {
    std::vector<PointerVisual> visuals;
    std::uint64_t source_generation = 0;
  };
  win::Machine& machine_;
  std::mutex visuals_mutex_;
  std::map<std::string, StoredList, std::less<>> overlay_visuals_;
  std::once_flag support_once_;
  bool supported_ = false;
};

// The overlay window's state step, run on the shell's UI thread (webview::run_ui_step):
// click-through, native handle, capture exclusion (applied and read back), then shown
// when `show`. A failed exclusion is logged once per label and leaves the window in use;
// a failed click-through, handle or show removes the label from `excluded_overlays`,
// hides the window and is returned as the shell's text.
Result<void> apply_pointer_overlay_window_state(webview::Shell& shell, StreamPointerOverlays& overlays,
                                                std::string_view label, bool show);

// The source the default overlay follows, process-wide: the capture subsystem sets
// it (set_pointer_capture_source, remote_control_helper.h) when its session
// "default" starts, when its last session stops and when it is selected; every
// setting empties the default overlay's stored list.
std::optional<std::string> pointer_capture_source();

struct PointerOverlayUpdateArgs {
  std::vector<PointerVisual> visuals;
  std::optional<std::string> session_id;
  std::optional<bool> drawings_included;  // none: true
};

// The main window's update: accepted visuals stored and sent to the overlay, whose
// window is made, moved over its source, hidden or torn down as the source allows.
boost::asio::awaitable<Result<void>> update_stream_pointer_overlay(RemoteControl& host, webview::Shell& shell,
                                                                   PointerOverlayUpdateArgs args);
// An overlay page's request: marks it ready, shows a confirmed window, and answers
// the stored list (writing form of the records).
boost::asio::awaitable<Result<OrderedJson>> get_stream_pointer_visuals(RemoteControl& host, webview::Shell& shell,
                                                                       std::string label);

}  // namespace pexolan::remote_control
