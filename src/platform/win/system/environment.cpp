#include "platform/win/system/environment.h"

#include "common/utf8.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

namespace pexolan::win {

std::optional<std::filesystem::path> executable_path() {
  std::array<char, 4096> buffer{};
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

std::optional<std::string> env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::filesystem::path temp_dir() {
  if (auto dir = env_var("TMPDIR"); dir && !dir->empty()) return *dir;
  return "/tmp";
}

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
  const bool roaming = folder == KnownFolder::RoamingAppData;
  if (auto value = env_var(roaming ? "APPDATA" : "LOCALAPPDATA")) return std::filesystem::path(*value);
  if (auto xdg = env_var(roaming ? "XDG_CONFIG_HOME" : "XDG_DATA_HOME"); xdg && !xdg->empty()) {
    return std::filesystem::path(*xdg);
  }
  if (auto home = env_var("HOME"); home && !home->empty()) {
    return roaming ? std::filesystem::path(*home) / ".config"
                   : std::filesystem::path(*home) / ".local" / "share";
  }
  return std::nullopt;
}

std::string windows_path_text(const std::filesystem::path& path) {
  std::string text = utf8_lossy(path.native());
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace pexolan::win
