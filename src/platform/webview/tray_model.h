// The tray icon as a model. These machines have no system tray (no StatusNotifier
// host under Xvfb), so the shells keep the icon, tooltip and menu here and deliver
// clicks that a test or a diagnostics hook makes, exactly as a tray host would.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/webview/shell.h"

namespace pexolan::webview {

// What the tray shows.
struct TraySnapshot {
  std::string tooltip;
  std::vector<std::uint8_t> icon_png;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
};

class TrayModel {
 public:
  // Fails when a tray icon exists already ("tray icon already exists").
  Result<void> create(TrayConfig config);
  bool exists() const;
  std::optional<TraySnapshot> snapshot() const;

  // The callback a click on the icon calls (empty when there is no icon or no callback).
  std::function<void()> icon_event(const TrayIconEvent& event) const;
  // The callback choosing a menu item calls; fails with "no tray icon", "no menu item
  // <id>" or "menu item <id> is disabled".
  Result<std::function<void()>> menu_event(const std::string& item_id) const;

 private:
  mutable std::mutex mutex_;
  std::optional<TrayConfig> config_;
};

}  // namespace pexolan::webview
