// The script the shell injects into every document of a window before the page's own
// scripts run. In the application's own pages (the asset origin, top frame, not the
// shell's /__shell/ pages) it defines window.__SHELL__:
//
//   label                       the window's label
//   isDesktopShell              true
//   ready                       a promise that settles when the connection is open
//   invoke(cmd, args, {headers}) → Promise<JSON | ArrayBuffer>; args is a JSON value or
//                               an ArrayBuffer / typed array (a raw-body call; header
//                               names are sent in lower case); rejects with the
//                               native error text
//   listen(event, handler)      → Promise<unlisten>; handler({event, id, payload})
//   onDragDropEvent(handler)    → Promise<unlisten>; handler({event, id, payload:
//                               {type: "enter"|"over"|"drop"|"leave", paths, position}})
//   Channel                     new Channel(onmessage?): passed in args, it carries
//                               the native side's messages (JSON or ArrayBuffer) in order
//
// It also keeps every close cancellable (beforeunload), swallows reloads (F5,
// Ctrl+R), reports focus changes and file drags, and sends links that would open a
// new window (target _blank, Ctrl, Shift or middle click) with an http, https, mailto
// or tel address of another origin to the system's handler through
// plugin:opener|open_url. With disable_browser_shortcuts it also swallows the
// engine's shortcuts a page can see (find, print, save, zoom, history, devtools).
#pragma once

#include <string>

namespace pexolan::webview {

struct PageScriptConfig {
  std::string label;
  std::string origin;   // "http://127.0.0.1:<port>"
  std::string ipc_url;  // the window's WebSocket address, token included
};

std::string page_script(const PageScriptConfig& config);

}  // namespace pexolan::webview
