/*
 * Builds the application's fixed description in memory and translates it into the types the
 * web-view shell takes. build_app_config checks the built-in version, development URL and
 * permission set before it fills anything, then adds the asset table and unpacks the window icon,
 * so a caller gets either a complete AppContext or the first error. make_shell_config works from
 * such a finished context: it turns window records into window configurations and wraps the assets
 * and permissions for the shell. No state is kept between calls.
 */
#include "ui/app_config.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>

namespace pexolan::ui {

namespace {

// script-src has no 'unsafe-inline', so an inline script runs only if its hash is in the policy;
// extend_script_src adds the hashes when a page is served. The pieces are joined as they stand, so
// each one needs its trailing space.
constexpr std::string_view kProductionPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost ws://127.0.0.1:* wss: https://*; "
    "media-src 'self' blob:; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'";

// Only recorded in the configuration: make_shell_config hands the production policy to the asset
// server.
constexpr std::string_view kDevelopmentPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost "
    "http://127.0.0.1:3000 ws://127.0.0.1:* ws://localhost:1420 wss: https://*; media-src 'self' blob:; "
    "worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'";

// The macro must give text of the form "1.2.3", or build_app_config fails before a window exists.
constexpr std::string_view kVersionText = PEXOLAN_VERSION;
constexpr std::string_view kDevUrl = "http://localhost:1420/";

// Reads one of the three numbers; `whole` serves only the error message. "0" is accepted, while
// "", "07" and "1a" are refused.
Result<std::uint64_t> parse_version_number(std::string_view part, std::string_view whole) {
  std::uint64_t value = 0;
  bool digits_only = !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  bool leading_zero = part.size() > 1 && part.front() == '0';
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // An overflow is reported through `ec`, so 18446744073709551616 (2^64) is refused and does not
  // wrap to 0.
  if (!digits_only || leading_zero || ec != std::errc() || end != part.data() + part.size()) {
    return fail(fmt::format("invalid semantic version `{}`", whole));
  }
  return value;
}

// "http://host:port/" with a numeric port: the development server address.
Result<void> check_http_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return fail(fmt::format("invalid development server URL `{}`", url));
  std::string_view rest = url.substr(kScheme.size());
  // Without a slash, find gives npos and substr takes all that is left, so the final "/" may be
  // missing. Text after the slash is not checked.
  std::string_view authority = rest.substr(0, rest.find('/'));
  // Without a colon the whole authority becomes the host and the port stays empty, which is
  // refused below.
  auto colon = authority.rfind(':');
  std::string_view host = authority.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Comparing `end` refuses trailing characters, as in "1420x", which from_chars alone would read
  // as 1420.
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return fail(fmt::format("invalid development server URL `{}`", url));
  }
  return ok();
}

WindowRecord main_window() {
  WindowRecord w;
  w.label = std::string(kMainWindowLabel);
  w.url = "index.html";
  w.title = "Pexolan - Acesso Remoto";
  w.width = 1220;
  w.height = 780;
  w.min_width = 900;
  w.min_height = 580;
  // Created hidden: the window stays off the screen until other code shows it.
  w.visible = false;
  w.decorations = false;
  // Reaches the shell as "#111318" by way of hex_colour.
  w.background_color = Rgba{17, 19, 24, 255};
  w.create = true;
  w.drag_drop_enabled = true;
  w.center = false;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.fullscreen = w.maximized = w.transparent = false;
  w.focus = w.focusable = true;
  w.always_on_top = w.always_on_bottom = w.visible_on_all_workspaces = w.content_protected = w.skip_taskbar = false;
  w.shadow = true;
  w.incognito = w.zoom_hotkeys_enabled = w.use_https_scheme = false;
  return w;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  auto first = text.find('.');
  // A missing first dot makes `second` npos too, so the one test below covers both cases.
  auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return fail(fmt::format("invalid semantic version `{}`", text));
  auto major = parse_version_number(text.substr(0, first), text);
  if (!major) return major.error();
  // For "1.20.3" the dots are at 1 and 4, so this takes 4 - 1 - 1 = 2 characters, "20".
  auto minor = parse_version_number(text.substr(first + 1, second - first - 1), text);
  if (!minor) return minor.error();
  auto patch = parse_version_number(text.substr(second + 1), text);
  if (!patch) return patch.error();
  return SemanticVersion{*major, *minor, *patch};
}

std::string hex_colour(Rgba colour) {
  return fmt::format("#{:02x}{:02x}{:02x}", colour.red, colour.green, colour.blue);
}

// Copies field by field, so a new record field has no effect on a window until it is copied here
// as well.
webview::WindowConfig to_window_config(const WindowRecord& record) {
  webview::WindowConfig config;
  config.label = record.label;
  config.url = record.url;
  config.title = record.title;
  config.width = record.width;
  config.height = record.height;
  config.min_width = record.min_width;
  config.min_height = record.min_height;
  config.x = record.x;
  config.y = record.y;
  config.center = record.center;
  config.resizable = record.resizable;
  config.maximized = record.maximized;
  config.fullscreen = record.fullscreen;
  config.decorations = record.decorations;
  config.transparent = record.transparent;
  config.always_on_top = record.always_on_top;
  config.skip_taskbar = record.skip_taskbar;
  config.visible = record.visible;
  config.focus = record.focus;
  config.ignore_cursor = false;
  // An unset colour leaves the default of WindowConfig in place.
  if (record.background_color) config.background_color = hex_colour(*record.background_color);
  return config;
}

std::string_view production_content_security_policy() { return kProductionPolicy; }

std::string_view development_content_security_policy() { return kDevelopmentPolicy; }

Result<AppContext> build_app_config() { return build_app_config(embedded_assets()); }

Result<AppContext> build_app_config(const AssetTable& assets) {
  auto version = parse_semantic_version(kVersionText);
  if (!version) return version.error();
  if (auto url = check_http_url(kDevUrl); !url) return url.error();
  auto permissions = build_permission_set();
  if (!permissions) return permissions.error();

  AppContext context;
  // A reference into `context`, so the assignments below fill the record that is returned.
  AppConfig& config = context.config;
  config.product_name = "Pexolan";
  config.version = std::string(kVersionText);
  config.identifier = "com.pexolan.desktop";
  config.windows.push_back(main_window());
  config.content_security_policy = std::string(kProductionPolicy);
  config.dev_content_security_policy = std::string(kDevelopmentPolicy);
  config.dev_url = std::string(kDevUrl);
  config.frontend_dist = "../dist";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  // The nested keys are created on first use. deep_link_schemes reads the same path back, so the
  // two must change together.
  config.plugins = OrderedJson::object();
  config.plugins["deep-link"]["desktop"]["schemes"] = OrderedJson::array({"pexolan"});
  config.with_global_script_interface = true;

  context.package = PackageInfo{"Pexolan", *version, "Equipe Pexolan", "Pexolan - Acesso Remoto P2P de Baixa Latência",
                                "pexolan"};
  // Shared and const, so the context and the permission check can use one set without either
  // changing it.
  context.permissions = std::make_shared<const PermissionSet>(std::move(*permissions));
  context.assets = assets;
  context.global_interface_scripts = {"shell", "deep-link", "opener", "process", "updater"};

  // The web UI's build output must contain this file: without it the whole configuration fails,
  // not just the icon.
  const EmbeddedFile* icon = assets.find(kDefaultWindowIconAsset);
  if (icon == nullptr) return fail(fmt::format("the embedded assets hold no {}", kDefaultWindowIconAsset));
  auto icon_png = decompress(*icon);
  if (!icon_png) return icon_png.error();
  context.default_window_icon_png = std::move(*icon_png);
  return context;
}

// Walks the settings level by level; a missing level or one of the wrong type gives an empty list,
// not an error.
std::vector<std::string> deep_link_schemes(const AppConfig& config) {
  std::vector<std::string> schemes;
  auto plugin = config.plugins.find("deep-link");
  if (plugin == config.plugins.end() || !plugin->is_object()) return schemes;
  auto desktop = plugin->find("desktop");
  if (desktop == plugin->end() || !desktop->is_object()) return schemes;
  auto list = desktop->find("schemes");
  if (list == desktop->end() || !list->is_array()) return schemes;
  for (const auto& scheme : *list) {
    // get<std::string> throws on a value of another type, so such entries are skipped.
    if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
  }
  return schemes;
}

webview::ShellConfig make_shell_config(const AppContext& context) {
  webview::ShellConfig shell;
  shell.product_name = context.config.product_name;
  shell.identifier = context.config.identifier;
  for (const WindowRecord& record : context.config.windows) {
    // A record with `create` off stays in the configuration but is not opened at start.
    if (record.create) shell.windows.push_back(to_window_config(record));
  }
  shell.assets = make_asset_resolver(AssetServer(context.assets, context.config.content_security_policy));
  shell.plugin_permissions = make_plugin_permission_check(context.permissions);
  return shell;
}

}  // namespace pexolan::ui
