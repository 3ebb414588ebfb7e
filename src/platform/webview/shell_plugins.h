// The shell-plugin commands ("plugin:<plugin>|<command>") that pages call, served the
// same way by every shell: the permission check first, then the few commands the page
// uses; every other plugin key is refused with "Command <key> not found".
//
//   key                                   JSON arguments            answer
//   plugin:event|listen                   event: string,            the subscription id
//                                         handler: integer          (= handler)
//   plugin:event|unlisten                 event: string,            null
//                                         eventId: integer
//   plugin:window|minimize                label?: string            null
//   plugin:window|toggle_maximize         label?: string            null
//   plugin:window|internal_toggle_maximize label?: string           null
//   plugin:window|start_dragging          label?: string            null
//   plugin:window|close                   label?: string            null (a close request)
//   plugin:opener|open_url                url: string               null
//
// Window commands act on `label` when given, else on the calling window. open_url
// opens only mailto:, tel:, http:// and https:// addresses, through the process
// launcher as "explorer.exe <url>"; any other address is refused with
// "Not allowed to open url <url>".
#pragma once

#include <functional>
#include <string_view>

#include "platform/webview/shell.h"
#include "platform/win/system/launcher.h"

namespace pexolan::webview {

inline constexpr std::string_view kPluginPrefix = "plugin:";

// The web view's file drag-and-drop, as events to the window concerned. Payloads:
// enter {paths: [], position: {x, y}}, over {position: {x, y}}, drop {paths: [string],
// position: {x, y}}, leave null. Paths are known only on drop.
inline constexpr std::string_view kDragEnterEvent = "shell://drag-enter";
inline constexpr std::string_view kDragOverEvent = "shell://drag-over";
inline constexpr std::string_view kDragDropEvent = "shell://drag-drop";
inline constexpr std::string_view kDragLeaveEvent = "shell://drag-leave";

bool is_plugin_command(std::string_view command);

// The opener's scope: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_allows(std::string_view url);

// What the plugin commands need of the shell serving them.
struct PluginHost {
  Shell* shell = nullptr;
  win::ProcessLauncher* launcher = nullptr;  // null: open_url fails
  // Subscribe / unsubscribe the calling page; the answer is the command's reply value.
  std::function<Result<Json>(const Invocation&)> listen;
  std::function<Result<Json>(const Invocation&)> unlisten;
};

// Checks the call against the permission set (no set refuses every call with
// "Command <key> not allowed by ACL"), then serves or refuses it through its reply.
void serve_plugin_command(const PluginPermissionCheck& check, const PluginHost& host, Invocation invocation);

}  // namespace pexolan::webview
