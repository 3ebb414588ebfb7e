// The application configuration record: identity, the window "main", the two
// policies, development endpoints, icons, plugin settings, package information, and
// the shell configuration made from it.
#include "ui/app_config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace pexolan::ui {
namespace {

// Built on first use and shared by the tests, hence const. A test that needs a changed record
// works on a copy.
const AppContext& context() {
  static const AppContext built = build_app_config().value();
  return built;
}

TEST(AppConfigRecord, IdentityAndBuildSettings) {
  const AppConfig& config = context().config;
  EXPECT_EQ(config.product_name, "Pexolan");
  EXPECT_EQ(config.version, "1.2.3");
  EXPECT_EQ(config.identifier, "com.pexolan.desktop");
  EXPECT_EQ(config.dev_url, "http://localhost:1420/");
  EXPECT_EQ(config.frontend_dist, "../dist");
  EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png", "icons/icon.icns",
                                                           "icons/icon.ico"}));
  // `dump` without arguments writes compact JSON, so the settings are compared as one exact text.
  EXPECT_EQ(config.plugins.dump(), R"({"deep-link":{"desktop":{"schemes":["pexolan"]}}})");
  EXPECT_EQ(deep_link_schemes(config), std::vector<std::string>{"pexolan"});
  EXPECT_TRUE(config.with_global_script_interface);
  // The vectors are compared element by element, so the order of the names counts as well.
  EXPECT_EQ(context().global_interface_scripts,
            (std::vector<std::string>{"shell", "deep-link", "opener", "process", "updater"}));
}

TEST(AppConfigRecord, PackageInformation) {
  const PackageInfo& package = context().package;
  EXPECT_EQ(package.name, "Pexolan");
  // The same version that the configuration holds as the text "1.2.3", here split into numbers.
  EXPECT_EQ(package.version, (SemanticVersion{1, 2, 3}));
  EXPECT_FALSE(package.authors.empty());
  EXPECT_EQ(package.description, "Pexolan - Acesso Remoto P2P de Baixa Latência");
  EXPECT_EQ(package.package_name, "pexolan");
}

TEST(AppConfigRecord, OneMainWindowWithEveryKey) {
  // An assertion that stops the test, because `front()` on an empty vector is undefined.
  ASSERT_EQ(context().config.windows.size(), 1u);
  const WindowRecord& w = context().config.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Pexolan - Acesso Remoto");
  EXPECT_EQ(w.width, 1220.0);
  EXPECT_EQ(w.height, 780.0);
  EXPECT_EQ(w.min_width, 900.0);
  EXPECT_EQ(w.min_height, 580.0);
  // No upper limit is stated by leaving the value empty, which is different from a limit of 0.
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.max_height.has_value());
  EXPECT_FALSE(w.x.has_value());
  EXPECT_FALSE(w.y.has_value());
  EXPECT_EQ(w.background_color, (Rgba{17, 19, 24, 255}));
  EXPECT_FALSE(w.theme.has_value());
  EXPECT_FALSE(w.devtools.has_value());
  for (const auto& unset : {w.user_agent, w.additional_browser_args, w.window_classname, w.proxy_url, w.parent,
                            w.data_directory}) {
    EXPECT_FALSE(unset.has_value());
  }

  // The key serves only the failure message, so that a wrong flag is named and not just shown as
  // true or false.
  struct Flag {
    const char* key;
    bool value;
    bool expected;
  };
  const Flag flags[] = {
      {"visible", w.visible, false},
      {"decorations", w.decorations, false},
      {"create", w.create, true},
      {"dragDropEnabled", w.drag_drop_enabled, true},
      {"center", w.center, false},
      {"resizable", w.resizable, true},
      {"maximizable", w.maximizable, true},
      {"minimizable", w.minimizable, true},
      {"closable", w.closable, true},
      {"fullscreen", w.fullscreen, false},
      {"maximized", w.maximized, false},
      {"transparent", w.transparent, false},
      {"focus", w.focus, true},
      {"focusable", w.focusable, true},
      {"alwaysOnTop", w.always_on_top, false},
      {"alwaysOnBottom", w.always_on_bottom, false},
      {"visibleOnAllWorkspaces", w.visible_on_all_workspaces, false},
      {"contentProtected", w.content_protected, false},
      {"skipTaskbar", w.skip_taskbar, false},
      {"shadow", w.shadow, true},
      {"incognito", w.incognito, false},
      {"zoomHotkeysEnabled", w.zoom_hotkeys_enabled, false},
      {"useHttpsScheme", w.use_https_scheme, false},
  };
  for (const Flag& flag : flags) EXPECT_EQ(flag.value, flag.expected) << flag.key;
}

TEST(AppConfigPolicies, ProductionPolicyExactly) {
  const std::string expected =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost ws://127.0.0.1:* wss: https://*; "
      "media-src 'self' blob:; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'";
  EXPECT_EQ(context().config.content_security_policy, expected);
  // The length pins the text a second time: an edit made both in the configuration and in the
  // literal above still fails until this number is changed too.
  EXPECT_EQ(expected.size(), 305u);
}

TEST(AppConfigPolicies, DevelopmentPolicyDiffersInScriptAndConnectSources) {
  const std::string& dev = context().config.dev_content_security_policy;
  EXPECT_EQ(dev.size(), 361u);
  std::string expected = context().config.content_security_policy;
  // Changes the first match only. A failed assertion leaves just this lambda, not the test; the
  // text then stays as it was and the final comparison fails too.
  auto replace = [&](const std::string& from, const std::string& to) {
    auto at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  // The pattern runs to the semicolon, so it matches only if 'self' is the whole source list. Any
  // further source in production makes the search fail.
  replace("script-src 'self';", "script-src 'self' 'unsafe-eval';");
  replace("connect-src 'self' ipc: http://ipc.localhost ws://127.0.0.1:* wss: https://*;",
          "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:3000 ws://127.0.0.1:* "
          "ws://localhost:1420 wss: https://*;");
  EXPECT_EQ(dev, expected);
}

TEST(AppConfigShell, MainWindowBecomesTheShellsWindowConfig) {
  webview::ShellConfig shell = make_shell_config(context());
  EXPECT_EQ(shell.product_name, "Pexolan");
  EXPECT_EQ(shell.identifier, "com.pexolan.desktop");
  // Stops here when the count is wrong, since the next line refers to the first element.
  ASSERT_EQ(shell.windows.size(), 1u);
  const webview::WindowConfig& w = shell.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Pexolan - Acesso Remoto");
  EXPECT_EQ(w.width, 1220.0);
  EXPECT_EQ(w.height, 780.0);
  EXPECT_EQ(w.min_width, 900.0);
  EXPECT_EQ(w.min_height, 580.0);
  EXPECT_FALSE(w.x || w.y);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable);
  // Eight flags in one check, all expected false. The window starts hidden and without
  // decorations, as its record says.
  EXPECT_FALSE(w.maximized || w.fullscreen || w.decorations || w.transparent || w.always_on_top ||
               w.skip_taskbar || w.visible || w.ignore_cursor);
  EXPECT_TRUE(w.focus);
  // The record's colour 17, 19, 24 written in hexadecimal: 11, 13, 18. The opaque alpha of 255
  // does not appear.
  EXPECT_EQ(w.background_color, "#111318");
  EXPECT_TRUE(shell.browser_arguments.empty());
}

TEST(AppConfigShell, ResolverAndPermissionCheckAreWired) {
  webview::ShellConfig shell = make_shell_config(context());
  // Checked before the call, because an unset callback cannot be called.
  ASSERT_TRUE(shell.assets);
  auto page = shell.assets("/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->mime_type, "text/html");
  ASSERT_TRUE(page->content_security_policy.has_value());
  // The configured policy has only 'self' in script-src. The hash that follows is added when the
  // page is served, so this prefix shows that the resolver, not the bare configuration, supplies
  // the policy.
  EXPECT_TRUE(page->content_security_policy->starts_with("default-src 'self'; script-src 'self' 'sha256-"));

  ASSERT_TRUE(shell.plugin_permissions);
  EXPECT_TRUE(shell.plugin_permissions("main", "plugin:window|close"));
  // The same command that "main" may use is refused for another window label, so the decision
  // depends on the window as well as on the command.
  auto refused = shell.plugin_permissions("pip-1", "plugin:window|close");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Command plugin:window|close not allowed by ACL");
}

TEST(AppConfigShell, WindowsNotCreatedAtStartAreLeftOut) {
  // The shared context must stay as it is for the other tests, so the extra window goes into a
  // copy.
  AppContext copy = context();
  // A copy and not a reference: `push_back` may move the vector's elements and would leave a
  // reference dangling.
  WindowRecord later = copy.config.windows.front();
  later.label = "later";
  later.create = false;
  copy.config.windows.push_back(later);
  // The record now holds two windows, and the one with `create` false is skipped.
  EXPECT_EQ(make_shell_config(copy).windows.size(), 1u);
}

TEST(AppConfigIcons, DefaultWindowIconIsTheEmbedded32PixelPng) {
  const std::vector<std::uint8_t>& png = context().default_window_icon_png;
  // 24 bytes reach to the end of the height: 8 of signature, 4 of chunk length, 4 of chunk type,
  // then 4 each for width and height. The reads at 16 and 20 below rely on it.
  ASSERT_GE(png.size(), 24u);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
  // PNG stores numbers with the highest byte first: 00 00 00 20 gives 32. The bytes are widened
  // before the shift so that the top one cannot overflow an int.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(png[at]) << 24) | (std::uint32_t(png[at + 1]) << 16) | (std::uint32_t(png[at + 2]) << 8) |
           png[at + 3];
  };
  EXPECT_EQ(be32(16), 32u);
  EXPECT_EQ(be32(20), 32u);
}

TEST(AppConfigIcons, TableWithoutTheIconFailsToBuild) {
  // An empty table makes the build return an error that names the absent icon, so no context
  // without an icon comes into being.
  auto built = build_app_config(AssetTable{});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(), "the embedded assets hold no /favicon.png");
}

TEST(SemanticVersionText, Parsing) {
  struct Case {
    const char* text;
    std::optional<SemanticVersion> expected;
  };
  // Exactly three plain decimal numbers are accepted. 18446744073709551615 is the largest 64-bit
  // value and passes, while one more is refused and does not wrap to 0. Leading zeros, signs,
  // empty parts, a "v" in front and a pre-release suffix are refused as well.
  const Case cases[] = {
      {"1.2.3", SemanticVersion{1, 2, 3}},
      {"0.0.0", SemanticVersion{0, 0, 0}},
      {"10.20.30", SemanticVersion{10, 20, 30}},
      {"18446744073709551615.0.1", SemanticVersion{18446744073709551615ull, 0, 1}},
      {"18446744073709551616.0.1", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2.3-rc1", std::nullopt},
      {"", std::nullopt},
      {"1.2.-3", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_semantic_version(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      // The message repeats the input unchanged between backquotes, so an empty input leaves two
      // backquotes side by side.
      EXPECT_EQ(parsed.error().text(), std::string("invalid semantic version `") + c.text + "`");
    }
  }
}

}  // namespace
}  // namespace pexolan::ui
