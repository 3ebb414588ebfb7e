// The application configuration record: the built-in description of the application
// that the desktop web-view shell is built from (identity, the window "main", the
// content security policies, development endpoints, bundle icons, plugin settings,
// package information), together with the web UI's permission set and its embedded
// assets. Fixed at build time; nothing is read from disk.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "platform/webview/shell.h"
#include "ui/assets.h"
#include "ui/permissions.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::ui {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH", each a decimal number without leading zeros.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  bool operator==(const Rgba&) const = default;
};

// "#rrggbb" (lower case; alpha is not written).
std::string hex_colour(Rgba colour);

// One window record; the comments give the key the shell's window configuration
// uses. Unset optionals take the shell's defaults.
struct WindowRecord {
  std::string label;                              // label
  std::string url;                                // url (an application page)
  std::string title;                              // title
  double width = 800, height = 600;               // width, height (logical pixels)
  std::optional<double> min_width, min_height;    // minWidth, minHeight
  std::optional<double> max_width, max_height;    // maxWidth, maxHeight
  std::optional<double> x, y;                     // x, y
  bool visible = true;                            // visible
  bool decorations = true;                        // decorations
  std::optional<Rgba> background_color;           // backgroundColor
  bool create = true;                             // create
  bool drag_drop_enabled = true;                  // dragDropEnabled
  bool center = false;                            // center
  bool resizable = true;                          // resizable
  bool maximizable = true;                        // maximizable
  bool minimizable = true;                        // minimizable
  bool closable = true;                           // closable
  bool fullscreen = false;                        // fullscreen
  bool maximized = false;                         // maximized
  bool transparent = false;                       // transparent
  bool focus = true;                              // focus
  bool focusable = true;                          // focusable
  bool always_on_top = false;                     // alwaysOnTop
  bool always_on_bottom = false;                  // alwaysOnBottom
  bool visible_on_all_workspaces = false;         // visibleOnAllWorkspaces
  bool content_protected = false;                 // contentProtected
  bool skip_taskbar = false;                      // skipTaskbar
  bool shadow = true;                             // shadow
  std::optional<std::string> theme;               // theme
  bool incognito = false;                         // incognito
  bool zoom_hotkeys_enabled = false;              // zoomHotkeysEnabled
  bool use_https_scheme = false;                  // useHttpsScheme
  std::optional<bool> devtools;                   // devtools
  std::optional<std::string> user_agent;          // userAgent
  std::optional<std::string> additional_browser_args;  // additionalBrowserArgs
  std::optional<std::string> window_classname;    // windowClassname
  std::optional<std::string> proxy_url;           // proxyUrl
  std::optional<std::string> parent;              // parent
  std::optional<std::string> data_directory;      // dataDirectory
};

// The creation attributes the shell opens a window with.
webview::WindowConfig to_window_config(const WindowRecord& record);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowRecord> windows;  // created by the shell at start
  std::string content_security_policy;
  std::string dev_content_security_policy;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  OrderedJson plugins;  // per plugin name, its settings
  // The shell injects its global script interface (and its plugins' ones) into
  // every page.
  bool with_global_script_interface = false;
};

// Everything the shell is built from.
struct AppContext {
  AppConfig config;
  PackageInfo package;
  std::shared_ptr<const PermissionSet> permissions;
  AssetTable assets;
  // The global script interfaces injected into every page: the shell's own and those
  // of its deep-link, opener, process and updater plugins.
  std::vector<std::string> global_interface_scripts;
  // The default window icon (also the tray icon): the embedded 32 x 32 PNG.
  std::vector<std::uint8_t> default_window_icon_png;
};

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kDefaultWindowIconAsset = "/favicon.png";

// The production content security policy (305 characters).
std::string_view production_content_security_policy();
// The development policy (361 characters): 'unsafe-eval' for scripts, and the
// development server's endpoints for connections.
std::string_view development_content_security_policy();

// Builds the record with the built-in asset table. Called once per process by the
// start-up, before any window exists; fails only on damaged built-in data.
Result<AppContext> build_app_config();
// The same with another asset table (tests).
Result<AppContext> build_app_config(const AssetTable& assets);

// The URL schemes of the deep-link plugin's desktop settings ("pexolan").
std::vector<std::string> deep_link_schemes(const AppConfig& config);

// The shell configuration: identity, the windows to create at start, the asset
// resolver with the production policy, and the permission check. Browser arguments
// are left to the start-up.
webview::ShellConfig make_shell_config(const AppContext& context);

}  // namespace pexolan::ui
