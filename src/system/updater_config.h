// The updater's settings ("updater.json" in the data directory), the updater log and
// the text of the temporary folder.
#pragma once

#include "common/json.h"
#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pexolan::system {

// "https://<release host>/pexolan-releases/version.json"; the host is a build setting.
std::string default_release_manifest_url();

struct UpdaterConfig {
  std::string update_dir;
  std::string host_url;
  std::string external_url;
  bool host_server_enabled = true;
  bool auto_check = true;
  bool auto_install = false;
  bool operator==(const UpdaterConfig&) const = default;
};
// Keys in field order: updateDir, hostUrl, externalUrl, hostServerEnabled, autoCheck,
// autoInstall.
OrderedJson to_json(const UpdaterConfig& config);

// Where the settings live and what the defaults depend on.
struct UpdaterPlaces {
  // The data directory, created; its error text is what a save reports.
  std::function<Result<std::filesystem::path>()> data_dir;
  // The running executable (nothing when unknown).
  std::optional<std::filesystem::path> executable;
};
// The process's: the data directory the application hands down (looked up at each
// use) and /proc/self/exe.
UpdaterPlaces process_updater_places(std::function<Result<std::filesystem::path>()> data_dir);

// Used as the update folder when the executable's folder is unknown.
inline constexpr std::string_view kFallbackUpdateDir = "/opt/pexolan/updates";

UpdaterConfig default_updater_config(const UpdaterPlaces& places);

// The file's bytes as settings: updateDir, autoCheck and autoInstall required,
// hostUrl and externalUrl "" and hostServerEnabled true when absent; strings and
// booleans only (null refused); a repeated key, a byte-order mark or anything but
// white space after the object refused; unknown keys skipped; or an array of the
// six values in field order. Nothing is changed (a blank externalUrl included).
Result<UpdaterConfig> parse_updater_config(std::string_view text);
// The file's bytes for settings: two-space indentation, keys in field order.
std::string updater_config_text(const UpdaterConfig& config);

// Never fails: the defaults when there is no data directory or no file. A file that
// is there but cannot be loaded (bad content, a link, a FIFO, a device, over 1 MiB) is
// moved aside as "updater.json.corrupt" and replaced by the defaults with the LAN
// update server off, so damage never switches a listener on; a file that cannot be
// read for now (permissions) stays, and this load has the server off. A blank
// externalUrl becomes the default release manifest URL. Not cached.
UpdaterConfig load_updater_config(const UpdaterPlaces& places);

// The merging save: folder and URLs trimmed, a blank folder the default one, absent
// optional values the stored ones, a blank externalUrl the default URL. Written
// whole through "updater.json.tmp" and a rename, so a torn write never turns the
// settings (a switched-off LAN server among them) back into the defaults. Does not
// restart the LAN update server: the caller does, after a successful save.
struct UpdaterConfigUpdate {
  std::string update_dir;
  std::optional<std::string> host_url;
  std::optional<std::string> external_url;
  std::optional<bool> host_server_enabled;
  bool auto_check = true;
  bool auto_install = false;
};
Result<UpdaterConfig> save_updater_config(const UpdaterPlaces& places, const UpdaterConfigUpdate& update);

// "[<seconds>] <message>\n"
std::string updater_log_line(std::int64_t unix_seconds, std::string_view message);
// Appends one line to "pexolan-updater.log" in this user's private runtime folder
// (never a shared temporary folder, where a planted link could redirect the
// appends). Failures are dropped.
void append_updater_log(std::string_view message);
// The log file append_updater_log writes to, or nothing when the folder fails.
std::optional<std::filesystem::path> updater_log_path();

// The system temporary folder as text (invalid UTF-8 replaced).
std::string temp_update_dir();

}  // namespace pexolan::system
