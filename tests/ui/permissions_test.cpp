// The web UI permission set: the 111 granted shell-plugin commands, which windows
// may call each, the refusal texts, and the opener's URL scope.
#include "ui/permissions.h"

#include "platform/webview/invocation_support.h"
#include "platform/webview/shell_plugins.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace pexolan::ui {
namespace {

// Builds the set once, on the first call, and hands every test the same object. It is const, so a
// test that needs a different set has to copy it first, as DenialOutranksGrant does.
const PermissionSet& permissions() {
  static const PermissionSet set = build_permission_set().value();
  return set;
}

// The tests compare these lists with whole vectors, so the order of the patterns counts as well as
// their content. "main" stands in both grant A and grant B, which is why a command can hold the
// two side by side.
const std::vector<std::string> kGrantA = {"main", "pip-*", "privacy-*"};
const std::vector<std::string> kGrantB = {"main"};
// Two patterns are needed because "stream-pointer-*" requires the hyphen and so misses the bare
// label "stream-pointer". A single "stream-pointer*" would cover both, but would also let in
// "stream-pointerx", which LabelsAgainstCommands expects to be refused.
const std::vector<std::string> kGrantC = {"stream-pointer", "stream-pointer-*"};

TEST(PermissionSetData, CommandsPerPlugin) {
  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : permissions().allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    auto bar = key.find('|');
    // Must stop the test here: with no bar found, the length computed for substr below would run
    // to the end of the key and count a nonsense plugin name.
    ASSERT_NE(bar, std::string::npos) << key;
    // The prefix "plugin:" is 7 characters long, so the name lies between index 7 and the bar. For
    // "plugin:app|version" the bar is at 10, and substr(7, 3) gives "app".
    ++per_plugin[key.substr(7, bar - 7)];
  }
  // The maps are compared whole, so a plugin that appears or vanishes fails the test just as a
  // changed count does. The counts add up to the 111 checked below; a command added to the set
  // needs both numbers changed, and the total in GrantsPerCommand too.
  const std::map<std::string, int> expected = {{"app", 8},   {"deep-link", 1}, {"event", 4},    {"image", 5},
                                               {"menu", 22}, {"opener", 2},    {"path", 8},     {"resources", 1},
                                               {"tray", 12}, {"webview", 4},   {"window", 44}};
  EXPECT_EQ(per_plugin, expected);
  EXPECT_EQ(permissions().allowed.size(), 111u);
  EXPECT_TRUE(permissions().denied.empty());
}

TEST(PermissionSetData, GrantsPerCommand) {
  // Every grant is local, with no webview patterns.
  for (const auto& [key, grants] : permissions().allowed) {
    // A key with an empty grant list would pass the loop below without a single check, so it is
    // ruled out first.
    ASSERT_FALSE(grants.empty()) << key;
    for (const Grant& grant : grants) {
      EXPECT_EQ(grant.context, ExecutionContext::Local) << key;
      EXPECT_TRUE(grant.webviews.empty()) << key;
    }
  }
  struct Case {
    const char* key;
    // One inner list per grant, in the order the set stores them. {kGrantA, kGrantB} therefore
    // means two separate grants, not one grant with the patterns merged.
    std::vector<std::vector<std::string>> windows;
  };
  const Case cases[] = {
      {"plugin:deep-link|get_current", {kGrantB}},
      {"plugin:window|close", {kGrantB}},
      {"plugin:window|destroy", {kGrantB}},
      {"plugin:window|set_title", {kGrantB}},
      {"plugin:window|minimize", {kGrantA, kGrantB}},
      {"plugin:window|toggle_maximize", {kGrantA, kGrantB}},
      {"plugin:event|listen", {kGrantA, kGrantC}},
      {"plugin:event|unlisten", {kGrantA, kGrantC}},
      {"plugin:window|start_dragging", {kGrantA}},
      {"plugin:window|internal_toggle_maximize", {kGrantA}},
      {"plugin:opener|open_url", {kGrantA}},
      {"plugin:menu|set_as_windows_menu_for_nsapp", {kGrantA}},
      {"plugin:app|shell_version", {kGrantA}},
  };
  for (const Case& c : cases) {
    auto found = permissions().allowed.find(c.key);
    ASSERT_NE(found, permissions().allowed.end()) << c.key;
    std::vector<std::vector<std::string>> windows;
    for (const Grant& grant : found->second) windows.push_back(grant.windows);
    EXPECT_EQ(windows, c.windows) << c.key;
  }
  // Everything not named above holds grant A alone.
  int grant_a_only = 0;
  for (const auto& [key, grants] : permissions().allowed) {
    if (grants.size() == 1 && grants.front().windows == kGrantA) ++grant_a_only;
  }
  // The 8 exceptions are the table's first eight rows: four commands with grant B alone, two with
  // A and B, two with A and C. The table's last five rows hold grant A alone and are counted here,
  // which leaves 103.
  EXPECT_EQ(grant_a_only, 111 - 8);
}

TEST(PermissionSetData, NotGrantedToAnyWindow) {
  for (const char* key : {"plugin:window|create", "plugin:webview|create_webview", "plugin:webview|webview_close",
                          "plugin:webview|webview_hide", "plugin:window|set_min_size", "plugin:window|set_decorations",
                          "plugin:window|set_cursor_icon", "plugin:window|set_icon", "plugin:window|set_effects",
                          "plugin:window|set_progress_bar", "plugin:window|set_ignore_cursor_events",
                          "plugin:process|exit", "plugin:process|restart", "plugin:updater|check",
                          "plugin:updater|download_and_install"}) {
    EXPECT_EQ(permissions().allowed.count(key), 0u) << key;
    // One label for each wildcard family of the grants, plus "main", so a command granted by
    // mistake under any of the three grants shows up here as well as in the count above.
    for (const char* label : {"main", "pip-1", "privacy-curtain", "stream-pointer-visuals"}) {
      auto result = permissions().check(label, key);
      ASSERT_FALSE(result) << label << " " << key;
      EXPECT_EQ(result.error().text(), std::string("Command ") + key + " not allowed by ACL");
    }
  }
}

TEST(PermissionCheck, LabelsAgainstCommands) {
  // Unscoped, so that the rows of the table can say Allow and Refuse without a qualifier.
  enum Expect { Allow, Refuse };
  struct Case {
    const char* label;
    const char* key;
    Expect expect;
  };
  const Case cases[] = {
      // The main window may close itself; a stream window may not, but may minimize.
      {"main", "plugin:window|close", Allow},
      {"main", "plugin:window|destroy", Allow},
      {"main", "plugin:window|set_title", Allow},
      {"main", "plugin:deep-link|get_current", Allow},
      {"main", "plugin:window|minimize", Allow},
      {"main", "plugin:event|listen", Allow},
      {"pip-1", "plugin:window|close", Refuse},
      {"pip-1", "plugin:window|destroy", Refuse},
      {"pip-1", "plugin:window|set_title", Refuse},
      {"pip-1", "plugin:deep-link|get_current", Refuse},
      {"pip-1", "plugin:window|minimize", Allow},
      {"pip-1", "plugin:window|toggle_maximize", Allow},
      {"pip-1", "plugin:tray|set_tooltip", Allow},
      {"pip-", "plugin:window|minimize", Allow},
      // The curtain has a stream window's rights.
      {"privacy-curtain", "plugin:window|minimize", Allow},
      {"privacy-curtain", "plugin:window|start_dragging", Allow},
      {"privacy-curtain", "plugin:window|close", Refuse},
      {"privacy-curtain", "plugin:deep-link|get_current", Refuse},
      // The pointer overlay may only subscribe and unsubscribe.
      {"stream-pointer-visuals", "plugin:event|listen", Allow},
      {"stream-pointer-visuals", "plugin:event|unlisten", Allow},
      {"stream-pointer-visuals", "plugin:event|emit", Refuse},
      {"stream-pointer-visuals", "plugin:window|minimize", Refuse},
      {"stream-pointer-visuals", "plugin:window|start_dragging", Refuse},
      {"stream-pointer-visuals", "plugin:app|version", Refuse},
      {"stream-pointer", "plugin:event|listen", Allow},
      {"stream-pointer", "plugin:window|hide", Refuse},
      // A letter straight after the prefix matches no pattern.
      {"pipx", "plugin:window|minimize", Refuse},
      {"pip", "plugin:event|listen", Refuse},
      {"stream-pointerx", "plugin:event|listen", Refuse},
      {"privacy", "plugin:window|minimize", Refuse},
      {"Main", "plugin:window|minimize", Refuse},
      {"main2", "plugin:window|minimize", Refuse},
      {"", "plugin:window|minimize", Refuse},
      // Unknown shell-plugin commands are refused the same way.
      {"main", "plugin:window|no_such_command", Refuse},
      {"main", "plugin:window|", Refuse},
      {"main", "plugin:", Refuse},
      // Application commands are not governed by the set.
      {"stream-pointer-visuals", "write_frontend_log", Allow},
      {"pipx", "set_privacy_curtain", Allow},
      {"", "get_app_startup_state", Allow},
  };
  // The refusal text repeats the key exactly as it was asked for, even when the key is incomplete:
  // "plugin:" gives "Command plugin: not allowed by ACL". The prefix alone is enough to bring a
  // key under the set, while a key without it passes for any label in the table, the empty one
  // included.
  for (const Case& c : cases) {
    auto result = permissions().check(c.label, c.key);
    if (c.expect == Allow) {
      EXPECT_TRUE(result) << c.label << " " << c.key;
    } else {
      ASSERT_FALSE(result) << c.label << " " << c.key;
      EXPECT_EQ(result.error().text(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST(PermissionCheck, RemotePagesAreGrantedNothing) {
  // The same label and command are allowed in the table above, where no context is passed, so the
  // context alone causes this refusal.
  auto result = permissions().check("main", "plugin:event|listen", ExecutionContext::Remote);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Command plugin:event|listen not allowed by ACL");
}

TEST(PermissionCheck, DenialOutranksGrant) {
  PermissionSet set = permissions();
  // The set starts with no denials, so operator[] creates the entry. Grant A covers both "main"
  // and "pip-2" for this command; only the second also matches the denial's "pip-*", and there the
  // denial wins.
  set.denied["plugin:window|minimize"].push_back(Grant{ExecutionContext::Local, {"pip-*"}, {}});
  EXPECT_TRUE(set.check("main", "plugin:window|minimize"));
  EXPECT_FALSE(set.check("pip-2", "plugin:window|minimize"));
}

// The shell's plugin path with this set: refused calls get the ACL text, permitted
// ones that no handler serves get "not found".
TEST(PermissionCheck, ThroughTheShellsPluginPath) {
  auto check = make_plugin_permission_check(std::make_shared<const PermissionSet>(permissions()));
  webview::PluginHost host;  // no shell, no listeners: nothing is served
  auto call = [&](const char* label, const char* key) {
    std::optional<webview::ReplyAnswer> answer;
    webview::Invocation inv;
    inv.command = key;
    inv.window_label = label;
    inv.args = Json::object();
    // The callback writes to a local of this lambda, so the answer has to arrive before
    // serve_plugin_command returns; the has_value check below holds the call to that.
    inv.reply = std::make_shared<webview::OnceReply>([&](webview::ReplyAnswer a) { answer = std::move(a); });
    webview::serve_plugin_command(check, host, std::move(inv));
    EXPECT_TRUE(answer.has_value());
    // std::get throws if the answer is anything but an error, so a call that was actually served
    // fails the test too. A missing answer becomes an empty text, which matches none of the
    // expected ones.
    return answer ? std::get<webview::InvokeError>(*answer).text : std::string();
  };
  // "Not found" proves that the permission check let the call through. The same command from the
  // pointer overlay gets the ACL text instead, so permission is decided before the lack of a
  // handler is reported.
  EXPECT_EQ(call("main", "plugin:app|version"), "Command plugin:app|version not found");
  EXPECT_EQ(call("stream-pointer-visuals", "plugin:app|version"), "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(call("pip-3", "plugin:window|close"), "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(call("stream-pointer-visuals", "plugin:event|listen"), "Command plugin:event|listen not found");
}

TEST(PermissionCheck, MissingSetRefusesPluginCommandsOnly) {
  // A null set is a valid argument: it closes the plugin commands and leaves the application's own
  // commands open.
  auto check = make_plugin_permission_check(nullptr);
  EXPECT_FALSE(check("main", "plugin:event|listen"));
  EXPECT_TRUE(check("main", "write_frontend_log"));
}

TEST(OpenerScope, AllowsFourKindsOfUrl) {
  const UrlScope& scope = permissions().global_scopes.at("opener");
  EXPECT_EQ(scope.allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(scope.deny.empty());
  EXPECT_EQ(permissions().global_scopes.size(), 1u);

  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/a?b=c", true},
      {"http://127.0.0.1:8080/", true},
      {"mailto:someone@example.com", true},
      {"tel:+5511999999999", true},
      {"https://", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"HTTPS://example.com", false},
      {"pexolan://open", false},
      {"http:/example.com", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(permissions().opener_allows(c.url), c.allowed) << c.url;
    // The shell's own opener applies the same scope.
    EXPECT_EQ(webview::opener_allows(c.url), c.allowed) << c.url;
  }
}

TEST(GlobMatch, WholeTextWithStars) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},       {"main", "main2", false},     {"main", "xmain", false},
      {"pip-*", "pip-", true},      {"pip-*", "pip-12", true},    {"pip-*", "pip", false},
      {"pip-*", "pipx-1", false},   {"*", "", true},              {"*", "anything", true},
      {"a*b*c", "abc", true},       {"a*b*c", "aXbYc", true},     {"a*b*c", "aXbY", false},
      {"a*b", "abab", true},        {"*-*", "-", true},           {"**", "x", true},
      {"", "", true},               {"", "x", false},             {"x*", "", false},
      {"http://*", "http://", true}, {"http://*", "https://x", false},
  };
  // "a*b" against "abab" needs the star to reach past the first "b" and take "ba", so a matcher
  // that settles for the earliest fit would fail. In "*-*" against "-" both stars are empty.
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(GlobMatch, LongTextsStayFast) {
  std::string text(4096, 'a');
  // The text has no "b", so a matcher that retries every placement of the five literal "a"s among
  // 4096 would face about 10^15 combinations. No time limit is asserted: a slow matcher shows up
  // as a test that does not finish.
  EXPECT_FALSE(glob_match("*a*a*a*a*a*b", text));
  EXPECT_TRUE(glob_match("*a*a*a*a*a*", text));
}

TEST(GlobPattern, Validation) {
  EXPECT_TRUE(validate_glob("pip-*"));
  // glob_match accepts an empty pattern and matches it to an empty text, so it is validation that
  // keeps such a pattern out.
  EXPECT_EQ(validate_glob("").error().text(), "empty window pattern");
  EXPECT_FALSE(validate_glob(std::string("ma\nin")));
}

}  // namespace
}  // namespace pexolan::ui
