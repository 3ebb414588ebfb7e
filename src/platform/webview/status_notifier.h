// The tray icon a Linux desktop shows: a StatusNotifierItem on the session D-Bus
// with a com.canonical.dbusmenu menu, registered with the desktop's
// org.kde.StatusNotifierWatcher. It is shown only where a tray host is present (the
// watcher owns its name and says a host is registered); elsewhere start() fails and
// the shell keeps its tray as a model only.
//
// Written on libdbus-1 rather than sd-bus or an indicator library: it is the
// low-level reference client, needs no main loop of its own (the indicator library
// would bring GTK and its loop), and lets one thread of ours own the connection
// and be joined when the item goes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "platform/webview/tray_model.h"

struct DBusConnection;

namespace pexolan::webview {

struct StatusNotifierHandlers {
  // The host activated the item (a primary click on the icon).
  std::function<void()> activate;
  // A menu entry was clicked; its TrayMenuItem id.
  std::function<void(const std::string& item_id)> menu_clicked;
};

class StatusNotifierItem {
 public:
  // Connects to the bus at `bus_address` (the session bus's address), checks that a
  // tray host is there, publishes the item and registers it with the watcher. Fails
  // with "no session bus", "cannot connect to the session bus: <text>", "no tray
  // host on the session bus" or "the tray host refused the icon: <text>". The
  // handlers run on the item's own thread.
  static Result<std::unique_ptr<StatusNotifierItem>> start(const std::string& bus_address, const TraySnapshot& tray,
                                                           StatusNotifierHandlers handlers);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // The bus name the item is published under ("org.kde.StatusNotifierItem-<pid>-<n>").
  const std::string& bus_name() const { return bus_name_; }
  // True while the item is registered and its bus connection lasts.
  bool shown() const { return shown_.load(); }

  // What the host reads; public for the message handlers.
  struct Published {
    std::string id;
    std::string title;
    std::string tooltip;
    int icon_width = 0;
    int icon_height = 0;
    std::vector<std::uint8_t> icon_argb;  // ARGB32, network byte order
    std::vector<TrayMenuItem> menu;       // entry i has the menu id i + 1
  };
  const Published& published() const { return published_; }
  const StatusNotifierHandlers& handlers() const { return handlers_; }

 private:
  StatusNotifierItem() = default;
  void serve();

  Published published_;
  StatusNotifierHandlers handlers_;
  std::string bus_name_;
  DBusConnection* connection_ = nullptr;
  UniqueFd wake_;  // an eventfd: written to stop the thread
  std::atomic<bool> shown_{false};
  std::thread thread_;
};

}  // namespace pexolan::webview
