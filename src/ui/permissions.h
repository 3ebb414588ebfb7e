// The web UI's permission set: which window may call which shell-plugin command
// ("plugin:<plugin>|<command>"), and which URLs the opener may open. Built once with
// the configuration record and immutable afterwards.
//
// Three grants, resolved per command:
//   A  windows "main", "pip-*", "privacy-*": every listed command except deep-link
//      get_current and window close, destroy, set_title;
//   B  window "main": deep-link get_current, window close, destroy, set_title,
//      minimize, toggle_maximize;
//   C  windows "stream-pointer", "stream-pointer-*": event listen, unlisten.
// Application commands (names without the "plugin:" prefix) are not governed here.
#pragma once

#include "common/result.h"
#include "platform/webview/shell.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::ui {

// Who may be granted a command: only pages the application serves itself.
enum class ExecutionContext { Local, Remote };

struct Grant {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> windows;   // glob patterns over window labels ("*": any run)
  std::vector<std::string> webviews;  // empty in every grant here
  bool operator==(const Grant&) const = default;
};

// A plugin's global URL scope: patterns as {"url": pattern} objects would hold them.
struct UrlScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;  // command key -> grants
  std::map<std::string, std::vector<Grant>, std::less<>> denied;   // none here
  std::map<std::string, UrlScope, std::less<>> global_scopes;      // plugin name -> scope

  // Whether `window_label`, in a page of the given context, may call `command`:
  // application commands pass; a shell-plugin command needs a matching grant and no
  // matching denial, else "Command <key> not allowed by ACL".
  Result<void> check(std::string_view window_label, std::string_view command,
                     ExecutionContext caller = ExecutionContext::Local) const;

  // Whether the opener's global scope lets it open `url`.
  bool opener_allows(std::string_view url) const;
};

inline constexpr std::string_view kOpenerPlugin = "opener";

// The application's permission set. Fails only if a built-in pattern is malformed.
Result<PermissionSet> build_permission_set();

// Glob match over the whole text; "*" matches any run of characters, even none.
bool glob_match(std::string_view pattern, std::string_view text);

// A pattern the matcher accepts: not empty, no control characters.
Result<void> validate_glob(std::string_view pattern);

// The refusal texts a shell gives for plugin calls.
std::string not_allowed_text(std::string_view key);  // "Command <key> not allowed by ACL"
std::string not_found_text(std::string_view key);    // "Command <key> not found"

// The shell's permission check over this set; callers are the shell's own pages.
webview::PluginPermissionCheck make_plugin_permission_check(std::shared_ptr<const PermissionSet> set);

}  // namespace pexolan::ui
