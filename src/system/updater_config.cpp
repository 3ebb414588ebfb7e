#include "system/updater_config.h"

#include "common/file_replace.h"
#include "common/utf8.h"
#include "common/white_space.h"
#include "platform/win/system/environment.h"
#include "platform/win/system/user_runtime_dir.h"
#include "shell/lib_data_dir.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace pexolan::system {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigFile = "updater.json";
constexpr std::string_view kConfigTemp = "updater.json.tmp";
constexpr std::string_view kLogFile = "pexolan-updater.log";
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

}  // namespace

UpdaterPlaces process_updater_places() {
  return UpdaterPlaces{[] { return shell::app_data_dir(); }, win::executable_path()};
}

UpdaterConfig default_updater_config(const UpdaterPlaces& places) {
  UpdaterConfig config;
  if (places.executable && places.executable->has_parent_path()) {
    config.update_dir = utf8_lossy((places.executable->parent_path() / "updates").string());
  } else {
    config.update_dir = kFallbackUpdateDir;
  }
  config.external_url = default_release_manifest_url();
  return config;
}

UpdaterConfig load_updater_config(const UpdaterPlaces& places) {
  auto dir = places.data_dir();
  if (!dir) return default_updater_config(places);
  auto bytes = read_regular_file(*dir / kConfigFile, kMaxConfigBytes);
  if (!bytes) return default_updater_config(places);
  auto config = parse_updater_config(*bytes);
  if (!config) return default_updater_config(places);
  if (trim_unicode_white_space(config->external_url).empty()) config->external_url = default_release_manifest_url();
  return std::move(*config);
}

Result<UpdaterConfig> save_updater_config(const UpdaterPlaces& places, const UpdaterConfigUpdate& update) {
  const UpdaterConfig current = load_updater_config(places);
  UpdaterConfig saved;
  saved.update_dir = trimmed(update.update_dir);
  if (saved.update_dir.empty()) saved.update_dir = default_updater_config(places).update_dir;
  saved.host_url = trimmed(update.host_url.value_or(current.host_url));
  saved.external_url = trimmed(update.external_url.value_or(current.external_url));
  if (saved.external_url.empty()) saved.external_url = default_release_manifest_url();
  saved.host_server_enabled = update.host_server_enabled.value_or(current.host_server_enabled);
  saved.auto_check = update.auto_check;
  saved.auto_install = update.auto_install;
  auto dir = places.data_dir();
  if (!dir) return dir.error();
  if (auto written = replace_file(*dir / kConfigFile, *dir / kConfigTemp, updater_config_text(saved)); !written) {
    return written.error();
  }
  return saved;
}

std::string updater_log_line(std::int64_t unix_seconds, std::string_view message) {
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
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string temp_update_dir() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  return utf8_lossy((ec ? fs::path("/tmp") : temp).string());
}

}  // namespace pexolan::system
