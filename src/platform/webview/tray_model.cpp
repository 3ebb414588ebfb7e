/*
 * Holds at most one tray configuration behind a mutex and turns clicks into functions to call. The
 * event methods run no callback themselves: each returned closure owns a copy of the callback and
 * its argument, so it can run after the lock is released and may call back into the model.
 */
#include "platform/webview/tray_model.h"

#include <fmt/format.h>

#include <algorithm>

namespace pexolan::webview {

Result<void> TrayModel::create(TrayConfig config) {
  std::lock_guard lock(mutex_);
  if (config_) return fail("tray icon already exists");
  config_ = std::move(config);
  return ok();
}

bool TrayModel::exists() const {
  std::lock_guard lock(mutex_);
  return config_.has_value();
}

std::optional<TraySnapshot> TrayModel::snapshot() const {
  std::lock_guard lock(mutex_);
  if (!config_) return std::nullopt;
  return TraySnapshot{config_->tooltip, config_->icon_png, config_->menu, config_->menu_on_left_click};
}

std::function<void()> TrayModel::icon_event(const TrayIconEvent& event) const {
  std::lock_guard lock(mutex_);
  if (!config_ || !config_->on_icon_event) return {};
  return [handler = config_->on_icon_event, event] { handler(event); };
}

Result<std::function<void()>> TrayModel::menu_event(const std::string& item_id) const {
  std::lock_guard lock(mutex_);
  if (!config_) return fail("no tray icon");
  auto item =
      std::find_if(config_->menu.begin(), config_->menu.end(), [&](const TrayMenuItem& i) { return i.id == item_id; });
  if (item == config_->menu.end()) return fail(fmt::format("no menu item {}", item_id));
  if (!item->enabled) return fail(fmt::format("menu item {} is disabled", item_id));
  // With no callback set, choosing an enabled item still succeeds with a callable that does
  // nothing, whereas icon_event returns an empty function.
  if (!config_->on_menu_event) return std::function<void()>([] {});
  return std::function<void()>([handler = config_->on_menu_event, item_id] { handler(item_id); });
}

}  // namespace pexolan::webview
