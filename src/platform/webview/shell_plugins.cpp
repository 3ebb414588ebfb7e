/*
 * Serves the plugin commands a page may call, turning each outcome into one answer on the
 * invocation's reply. serve_plugin_command runs the permission check first, then compares the full
 * command key; event commands go to the host's callbacks, window commands to the shell and
 * open_url to the launcher. The two answer() overloads translate a Result into resolve or reject,
 * so the helpers only return values or errors.
 */
#include "platform/webview/shell_plugins.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "platform/webview/invocation_support.h"

namespace pexolan::webview {

namespace {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// A required string argument, or the dispatcher-style refusal.
Result<std::string> string_arg(const Invocation& inv, std::string_view key) {
  if (inv.args.is_object()) {
    auto found = inv.args.find(std::string(key));
    if (found != inv.args.end() && !found->is_null()) {
      if (found->is_string()) return found->get<std::string>();
      return fail(invalid_args(inv.command, key, "invalid type, expected a string"));
    }
  }
  return fail(invalid_args(inv.command, key, fmt::format("command {} missing required key {}", inv.command, key)));
}

// The window a window command acts on: `label` when given, else the caller.
std::string target_window(const Invocation& inv) {
  if (inv.args.is_object()) {
    auto found = inv.args.find("label");
    if (found != inv.args.end() && found->is_string()) return found->get<std::string>();
  }
  return inv.window_label;
}

void answer(Reply& reply, const Result<void>& result) {
  if (result) {
    // A default-constructed OrderedJson is JSON null, the value the page receives when a command
    // has nothing to return.
    reply.resolve(OrderedJson());
  } else {
    reply.reject(result.error().text());
  }
}

void answer(Reply& reply, const Result<Json>& result) {
  if (result) {
    reply.resolve(OrderedJson(*result));
  } else {
    reply.reject(result.error().text());
  }
}

// Reads the state first and picks the opposite operation. If the state cannot be read, that error
// is returned and the window is left as it is.
Result<void> toggle_maximize(Shell& shell, const std::string& label) {
  auto maximized = shell.is_maximized(label);
  if (!maximized) return maximized.error();
  return *maximized ? shell.unmaximize(label) : shell.maximize(label);
}

Result<void> open_url(const PluginHost& host, const Invocation& inv) {
  auto url = string_arg(inv, "url");
  if (!url) return url.error();
  // The address is tested before the launcher, so a refused address gets the same text whether or
  // not a launcher exists.
  if (!opener_allows(*url)) return fail(fmt::format("Not allowed to open url {}", *url));
  if (host.launcher == nullptr) return fail("no program opener is available");
  return host.launcher->launch_detached(win::LaunchRequest{"explorer.exe", {*url}});
}

}  // namespace

bool is_plugin_command(std::string_view command) { return command.starts_with(kPluginPrefix); }

bool opener_allows(std::string_view url) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"mailto:", "tel:", "http://", "https://"};
  for (std::string_view prefix : kPrefixes) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

void serve_plugin_command(const PluginPermissionCheck& check, const PluginHost& host, Invocation inv) {
  // Without a reply there is nobody to answer, so the command is not carried out either.
  if (!inv.reply) return;
  Reply& reply = *inv.reply;
  if (!check) {
    reply.reject(fmt::format("Command {} not allowed by ACL", inv.command));
    return;
  }
  // Runs before the key is looked at, so a page without permission gets the check's text even for
  // a key that is not served.
  if (auto allowed = check(inv.window_label, inv.command); !allowed) {
    reply.reject(allowed.error().text());
    return;
  }
  const std::string& key = inv.command;
  if (key == "plugin:event|listen") {
    if (!host.listen) return reply.reject(command_not_found_text(key));
    return answer(reply, host.listen(inv));
  }
  if (key == "plugin:event|unlisten") {
    if (!host.unlisten) return reply.reject(command_not_found_text(key));
    return answer(reply, host.unlisten(inv));
  }
  if (key == "plugin:opener|open_url") return answer(reply, open_url(host, inv));
  // With no shell, window commands drop to the final line and are answered as not found.
  if (host.shell != nullptr) {
    Shell& shell = *host.shell;
    if (key == "plugin:window|minimize") return answer(reply, shell.minimize(target_window(inv)));
    if (key == "plugin:window|toggle_maximize" || key == "plugin:window|internal_toggle_maximize") {
      return answer(reply, toggle_maximize(shell, target_window(inv)));
    }
    if (key == "plugin:window|start_dragging") return answer(reply, shell.start_dragging(target_window(inv)));
    if (key == "plugin:window|close") return answer(reply, shell.close(target_window(inv)));
  }
  reply.reject(command_not_found_text(key));
}

}  // namespace pexolan::webview
