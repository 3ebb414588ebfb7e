/*
 * Loads and saves the updater's settings and appends to its log, with paths and defaults taken
 * from an UpdaterPlaces the caller supplies. A load turns each outcome of reading the file into
 * usable settings, and rewrites the file only when its entry or content is beyond loading. A save
 * starts with such a load, lays the update over the result and replaces the file whole. The log
 * functions share none of this: they use the user's runtime folder and drop failures.
 */
#include "system/updater_config.h"

#include "common/file_replace.h"
#include "common/log.h"
#include "common/utf8.h"
#include "common/white_space.h"
#include "platform/win/system/environment.h"
#include "platform/win/system/user_runtime_dir.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace pexolan::system {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigFile = "updater.json";
// Sits in the same directory as the settings file, so the rename that ends a write stays within
// one file system.
constexpr std::string_view kConfigTemp = "updater.json.tmp";
constexpr std::string_view kLogFile = "pexolan-updater.log";
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;
constexpr std::string_view kLogTarget = "updater";

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

}  // namespace

// The executable's path is looked up once, here, while `data_dir` is kept as a function and called
// by each load and save.
UpdaterPlaces process_updater_places(std::function<Result<std::filesystem::path>()> data_dir) {
  return UpdaterPlaces{std::move(data_dir), win::executable_path()};
}

UpdaterConfig default_updater_config(const UpdaterPlaces& places) {
  UpdaterConfig config;
  // An executable at /opt/app/pexolan gives /opt/app/updates; a bare file name has no parent
  // folder and takes the fallback, as an unknown path does.
  if (places.executable && places.executable->has_parent_path()) {
    config.update_dir = utf8_lossy((places.executable->parent_path() / "updates").string());
  } else {
    config.update_dir = kFallbackUpdateDir;
  }
  config.external_url = default_release_manifest_url();
  return config;
}

namespace {

// The settings that replace a damaged file: the defaults, with the LAN update server
// off. A file that cannot be read no longer says whether the user had switched the
// server off, and a listener is never turned on by damage; it stays off until the
// user sets it again.
UpdaterConfig repaired_updater_config(const UpdaterPlaces& places, const fs::path& dir, std::string_view why) {
  UpdaterConfig config = default_updater_config(places);
  config.host_server_enabled = false;
  const fs::path file = dir / kConfigFile;
  auto moved = quarantine_file(file);
  if (!moved) {
    // Kept where it is: nothing is written over a file that could not be moved aside.
    log_line(LogLevel::Warn, kLogTarget,
             fmt::format("{} não pôde ser lido ({}) nem movido: {}", kConfigFile, why, moved.error().text()));
    return config;
  }
  // Reached only once the damaged file has been moved away, so its bytes survive under the name
  // logged below. A failed write only adds its error to that log line; the caller gets the same
  // settings either way.
  auto written = replace_file(file, dir / kConfigTemp, updater_config_text(config));
  log_line(LogLevel::Warn, kLogTarget,
           fmt::format("{} não pôde ser lido ({}); movido para {} e substituído, servidor de atualizações LAN "
                       "desligado{}",
                       kConfigFile, why, moved->filename().string(),
                       written ? "" : "; falha ao gravar: " + written.error().text()));
  return config;
}

}  // namespace

UpdaterConfig load_updater_config(const UpdaterPlaces& places) {
  auto dir = places.data_dir();
  if (!dir) return default_updater_config(places);
  const fs::path file = *dir / kConfigFile;
  auto bytes = read_regular_file_if_present(file, kMaxConfigBytes);
  if (!bytes) {
    // A failed read has two meanings: an entry that can never load, such as a link or an oversized
    // file, is repaired, while a passing failure must leave the user's file untouched.
    if (names_unloadable_entry(file, kMaxConfigBytes)) return repaired_updater_config(places, *dir, bytes.error().text());
    // Unreadable for now (permissions, descriptors): the file stays, and the listener
    // it gates stays off for this one load.
    UpdaterConfig config = default_updater_config(places);
    config.host_server_enabled = false;
    return config;
  }
  // The read succeeded but found no file, as on a first run: plain defaults, with the LAN server
  // on and nothing written.
  if (!*bytes) return default_updater_config(places);
  auto config = parse_updater_config(**bytes);
  if (!config) return repaired_updater_config(places, *dir, config.error().text());
  if (trim_unicode_white_space(config->external_url).empty()) config->external_url = default_release_manifest_url();
  return std::move(*config);
}

Result<UpdaterConfig> save_updater_config(const UpdaterPlaces& places, const UpdaterConfigUpdate& update) {
  // This load can itself move a damaged file aside. The stored values are then the repaired ones,
  // so an update that leaves host_server_enabled out keeps the server off.
  const UpdaterConfig current = load_updater_config(places);
  UpdaterConfig saved;
  saved.update_dir = trimmed(update.update_dir);
  if (saved.update_dir.empty()) saved.update_dir = default_updater_config(places).update_dir;
  // An absent value keeps the stored one, but a present empty string replaces it: host_url can be
  // cleared this way, whereas an emptied external_url falls back to the default below.
  saved.host_url = trimmed(update.host_url.value_or(current.host_url));
  saved.external_url = trimmed(update.external_url.value_or(current.external_url));
  if (saved.external_url.empty()) saved.external_url = default_release_manifest_url();
  saved.host_server_enabled = update.host_server_enabled.value_or(current.host_server_enabled);
  saved.auto_check = update.auto_check;
  saved.auto_install = update.auto_install;
  // The load above hides a missing data directory behind defaults; asking again here lets the save
  // report that error.
  auto dir = places.data_dir();
  if (!dir) return dir.error();
  if (auto written = replace_file(*dir / kConfigFile, *dir / kConfigTemp, updater_config_text(saved)); !written) {
    return written.error();
  }
  return saved;
}

std::string updater_log_line(std::int64_t unix_seconds, std::string_view message) {
  // Times before 1970 are clamped, so -5 is written as "[0] ".
  std::string line = "[" + std::to_string(unix_seconds < 0 ? 0 : unix_seconds) + "] ";
  line.append(message);
  line.push_back('\n');
  return line;
}

std::optional<fs::path> updater_log_path() {
  auto folder = win::user_runtime_dir();
  if (!folder) return std::nullopt;
  return *folder / kLogFile;
}

void append_updater_log(std::string_view message) {
  const auto path = updater_log_path();
  if (!path) return;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string line = updater_log_line(seconds, message);
  // O_APPEND puts each write at the file's current end, even with several writers. The 0600 mode
  // applies only when this call creates the file.
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t written = 0;
  // write may take fewer bytes than asked, so the loop goes on from the first unwritten one; a
  // signal retries, any other failure leaves the line cut short.
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string temp_update_dir() {
  // The error_code overload keeps a missing or invalid temporary folder from throwing; /tmp stands
  // in for it.
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  return utf8_lossy((ec ? fs::path("/tmp") : temp).string());
}

}  // namespace pexolan::system
