/*
 * Decides which window may call which shell-plugin command and which URLs the opener may open.
 * build_permission_set expands the constant tables into one map entry per command, each holding
 * full copies of the grants its mask names. make_plugin_permission_check wraps a finished set in a
 * callable that passes calls on to PermissionSet::check as local ones. Both checks read denials
 * before allowances, and window labels and URLs go through the same glob_match.
 */
#include "ui/permissions.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace pexolan::ui {

namespace {

// Must agree with the "plugin:{}|{}" keys built in build_permission_set. If the two differed,
// check would let plugin calls through as application commands.
constexpr std::string_view kPluginPrefix = "plugin:";

// Which of the three grants name a command.
enum GrantMask : unsigned { kA = 1, kB = 2, kC = 4 };

struct CommandEntry {
  std::string_view plugin;
  std::string_view command;
  // GrantMask bits joined with |: kA | kC is 5 and yields two grants. A mask of 0 would leave the
  // command listed but refused to every window.
  unsigned grants;
};

// The shell-plugin commands granted to the application's windows (111).
constexpr std::array<CommandEntry, 111> kCommands = {{
    {"app", "bundle_type", kA},
    {"app", "identifier", kA},
    {"app", "name", kA},
    {"app", "register_listener", kA},
    {"app", "remove_listener", kA},
    {"app", "shell_version", kA},
    {"app", "supports_multiple_windows", kA},
    {"app", "version", kA},
    {"deep-link", "get_current", kB},
    {"event", "emit", kA},
    {"event", "emit_to", kA},
    {"event", "listen", kA | kC},
    {"event", "unlisten", kA | kC},
    {"image", "from_bytes", kA},
    {"image", "from_path", kA},
    {"image", "new", kA},
    {"image", "rgba", kA},
    {"image", "size", kA},
    {"menu", "append", kA},
    {"menu", "create_default", kA},
    {"menu", "get", kA},
    {"menu", "insert", kA},
    {"menu", "is_checked", kA},
    {"menu", "is_enabled", kA},
    {"menu", "items", kA},
    {"menu", "new", kA},
    {"menu", "popup", kA},
    {"menu", "prepend", kA},
    {"menu", "remove", kA},
    {"menu", "remove_at", kA},
    {"menu", "set_accelerator", kA},
    {"menu", "set_as_app_menu", kA},
    {"menu", "set_as_help_menu_for_nsapp", kA},
    {"menu", "set_as_window_menu", kA},
    {"menu", "set_as_windows_menu_for_nsapp", kA},
    {"menu", "set_checked", kA},
    {"menu", "set_enabled", kA},
    {"menu", "set_icon", kA},
    {"menu", "set_text", kA},
    {"menu", "text", kA},
    {"opener", "open_url", kA},
    {"opener", "reveal_item_in_dir", kA},
    {"path", "basename", kA},
    {"path", "dirname", kA},
    {"path", "extname", kA},
    {"path", "is_absolute", kA},
    {"path", "join", kA},
    {"path", "normalize", kA},
    {"path", "resolve", kA},
    {"path", "resolve_directory", kA},
    {"resources", "close", kA},
    {"tray", "get_by_id", kA},
    {"tray", "new", kA},
    {"tray", "remove_by_id", kA},
    {"tray", "set_icon", kA},
    {"tray", "set_icon_as_template", kA},
    {"tray", "set_icon_with_as_template", kA},
    {"tray", "set_menu", kA},
    {"tray", "set_show_menu_on_left_click", kA},
    {"tray", "set_temp_dir_path", kA},
    {"tray", "set_title", kA},
    {"tray", "set_tooltip", kA},
    {"tray", "set_visible", kA},
    {"webview", "get_all_webviews", kA},
    {"webview", "internal_toggle_devtools", kA},
    {"webview", "webview_position", kA},
    {"webview", "webview_size", kA},
    {"window", "activity_name", kA},
    {"window", "available_monitors", kA},
    {"window", "close", kB},
    {"window", "current_monitor", kA},
    {"window", "cursor_position", kA},
    {"window", "destroy", kB},
    {"window", "get_all_windows", kA},
    {"window", "hide", kA},
    {"window", "inner_position", kA},
    {"window", "inner_size", kA},
    {"window", "internal_toggle_maximize", kA},
    {"window", "is_always_on_top", kA},
    {"window", "is_closable", kA},
    {"window", "is_decorated", kA},
    {"window", "is_enabled", kA},
    {"window", "is_focused", kA},
    {"window", "is_fullscreen", kA},
    {"window", "is_maximizable", kA},
    {"window", "is_maximized", kA},
    {"window", "is_minimizable", kA},
    {"window", "is_minimized", kA},
    {"window", "is_resizable", kA},
    {"window", "is_visible", kA},
    {"window", "maximize", kA},
    {"window", "minimize", kA | kB},
    {"window", "monitor_from_point", kA},
    {"window", "outer_position", kA},
    {"window", "outer_size", kA},
    {"window", "primary_monitor", kA},
    {"window", "scale_factor", kA},
    {"window", "scene_identifier", kA},
    {"window", "set_always_on_top", kA},
    {"window", "set_focus", kA},
    {"window", "set_fullscreen", kA},
    {"window", "set_position", kA},
    {"window", "set_size", kA},
    {"window", "set_title", kB},
    {"window", "show", kA},
    {"window", "start_dragging", kA},
    {"window", "theme", kA},
    {"window", "title", kA},
    {"window", "toggle_maximize", kA | kB},
    {"window", "unmaximize", kA},
    {"window", "unminimize", kA},
}};

// The hyphen is part of the pattern: "pip-*" matches "pip-1" and "pip-", but not "pip".
constexpr std::array<std::string_view, 3> kGrantAWindows = {"main", "pip-*", "privacy-*"};
constexpr std::array<std::string_view, 1> kGrantBWindows = {"main"};
// The bare label needs its own entry because "stream-pointer-*" requires the second hyphen.
constexpr std::array<std::string_view, 2> kGrantCWindows = {"stream-pointer", "stream-pointer-*"};
constexpr std::array<std::string_view, 4> kOpenerUrls = {"mailto:*", "tel:*", "http://*", "https://*"};

template <std::size_t N>
Result<Grant> local_grant(const std::array<std::string_view, N>& windows) {
  // The context keeps its default, Local, so the grant never matches a Remote caller.
  Grant grant;
  for (std::string_view pattern : windows) {
    if (auto valid = validate_glob(pattern); !valid) return valid.error();
    grant.windows.emplace_back(pattern);
  }
  return grant;
}

// A grant with no window patterns matches nothing.
bool grant_matches(const Grant& grant, std::string_view label, ExecutionContext caller) {
  if (grant.context != caller) return false;
  for (const std::string& pattern : grant.windows) {
    if (glob_match(pattern, label)) return true;
  }
  return false;
}

// A missing key and an empty grant list give the same answer, false. The std::less<> comparator
// lets the lookup take a string_view without building a string.
bool any_grant_matches(const std::map<std::string, std::vector<Grant>, std::less<>>& table, std::string_view key,
                       std::string_view label, ExecutionContext caller) {
  auto found = table.find(key);
  if (found == table.end()) return false;
  for (const Grant& grant : found->second) {
    if (grant_matches(grant, label, caller)) return true;
  }
  return false;
}

}  // namespace

// Compares bytes exactly, so case matters. Example: "*ab" against "aab" first pairs "a" with the
// first "a", fails on "b", lets the star take one character and then matches "ab" to the end.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with back-tracking to the last "*": linear in practice, never
  // exponential.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // Tested before the literal comparison so that a "*" in the pattern stays a wildcard even when
    // the text holds a "*" at the same place.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      // The star starts as an empty run; resume marks where the text after that run begins.
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and the rest of the pattern is
      // retried. Earlier stars need no retry, since their shortest match already leaves the most
      // text for what follows.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Text is used up here, so the match holds only if nothing but stars was left in the pattern.
  return p == pattern.size();
}

Result<void> validate_glob(std::string_view pattern) {
  if (pattern.empty()) return fail("empty window pattern");
  // Unsigned, because with a signed char the bytes of non-ASCII UTF-8 would be negative and fall
  // below 0x20.
  for (unsigned char c : pattern) {
    if (c < 0x20 || c == 0x7f) return fail(fmt::format("window pattern `{}` holds a control character", pattern));
  }
  return ok();
}

std::string not_allowed_text(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

std::string not_found_text(std::string_view key) { return fmt::format("Command {} not found", key); }

Result<void> PermissionSet::check(std::string_view window_label, std::string_view command,
                                  ExecutionContext caller) const {
  if (!command.starts_with(kPluginPrefix)) return ok();
  // Denials come first, so a matching denial wins over any grant.
  if (any_grant_matches(denied, command, window_label, caller)) return fail(not_allowed_text(command));
  if (any_grant_matches(allowed, command, window_label, caller)) return ok();
  // An unlisted command and a listed one called from the wrong window get the same text.
  return fail(not_allowed_text(command));
}

// Refuses by default: a URL needs an allow pattern, and a matching deny pattern overrides it.
// Without an opener scope nothing may be opened.
bool PermissionSet::opener_allows(std::string_view url) const {
  auto scope = global_scopes.find(kOpenerPlugin);
  if (scope == global_scopes.end()) return false;
  for (const std::string& pattern : scope->second.deny) {
    if (glob_match(pattern, url)) return false;
  }
  for (const std::string& pattern : scope->second.allow) {
    if (glob_match(pattern, url)) return true;
  }
  return false;
}

Result<PermissionSet> build_permission_set() {
  // All three grants are validated before the set is filled, so a bad pattern returns an error and
  // never a partial set.
  auto a = local_grant(kGrantAWindows);
  if (!a) return a.error();
  auto b = local_grant(kGrantBWindows);
  if (!b) return b.error();
  auto c = local_grant(kGrantCWindows);
  if (!c) return c.error();

  PermissionSet set;
  for (const CommandEntry& entry : kCommands) {
    // For example, "plugin:event|listen" receives grant A, then grant C. A repeated table row
    // would append to the same list.
    std::vector<Grant>& grants = set.allowed[fmt::format("plugin:{}|{}", entry.plugin, entry.command)];
    if (entry.grants & kA) grants.push_back(*a);
    if (entry.grants & kB) grants.push_back(*b);
    if (entry.grants & kC) grants.push_back(*c);
  }
  UrlScope& opener = set.global_scopes[std::string(kOpenerPlugin)];
  for (std::string_view pattern : kOpenerUrls) opener.allow.emplace_back(pattern);
  return set;
}

// The callable shares ownership of the set, so the set lives as long as any copy of the callable.
webview::PluginPermissionCheck make_plugin_permission_check(std::shared_ptr<const PermissionSet> set) {
  return [set = std::move(set)](std::string_view window_label, std::string_view plugin_command) -> Result<void> {
    // A null set acts as an empty one: plugin commands are refused, while application commands
    // still pass.
    if (!set) return PermissionSet{}.check(window_label, plugin_command, ExecutionContext::Local);
    return set->check(window_label, plugin_command, ExecutionContext::Local);
  };
}

}  // namespace pexolan::ui
