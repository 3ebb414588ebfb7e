/*
 * Tells which window labels and native windows count as a stream window, and holds the
 * process-wide clip flag.
 */
#include "remote_control/remote_control_stream_window.h"

#include "platform/win/desktop/window.h"

namespace pexolan::remote_control {

bool is_stream_window_label(std::string_view label) {
  return label == "main" || (label.size() >= 4 && label.starts_with("pip-"));
}

bool window_belongs_to(win::Machine& machine, win::Hwnd target, win::Hwnd window) {
  if (window == target) return true;
  if (win::is_child(machine, target, window)) return true;
  // An owned popup is its own root, so only the root-owner test links it to `target`.
  if (win::get_ancestor(machine, window, win::kGaRootOwner) == target) return true;
  return win::get_ancestor(machine, window, win::kGaRoot) == target;
}

std::atomic<bool>& clip_applied() {
  static std::atomic<bool> applied{false};
  return applied;
}

}  // namespace pexolan::remote_control
