/*
 * Works out where the program and the user's folders are from /proc, environment variables and the
 * user-dirs.dirs file. Each variable is read through env_var(), so one with invalid UTF-8 falls
 * through to the next source just like a missing one. known_folder() hands the desktop, downloads
 * and documents folders to user_dir() and resolves the profile and application data folders
 * itself. Nothing is cached, and no folder is created or checked to exist.
 */
#include "platform/win/system/environment.h"

#include "common/utf8.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>

namespace pexolan::win {

std::optional<std::filesystem::path> executable_path() {
  std::array<char, 4096> buffer{};
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink() cuts a long target silently and adds no terminator. A result that fills all 4096
  // bytes may therefore be cut, and counts as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

std::optional<std::string> env_var(std::string_view name) {
  // getenv() needs a terminated string, which a string_view does not promise, hence the copy.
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

namespace {

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_var("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  return std::nullopt;
}

// A value of user-dirs.dirs or of the variable: an absolute path, or one starting
// with "$HOME/" (also "$HOME" alone).
std::optional<std::filesystem::path> user_dir_value(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  constexpr std::string_view kHome = "$HOME";
  // The character after "$HOME" must be a slash or the end, so "$HOMEX/a" does not match and is
  // refused below as not absolute.
  if (value.substr(0, kHome.size()) == kHome && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    // Leading slashes must go because joining an absolute path would replace the home folder. With
    // HOME=/home/u, "$HOME/Music" leaves "/Music", then "Music", and gives /home/u/Music.
    std::string rest(value.substr(kHome.size()));
    while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
    return rest.empty() ? *home : *home / rest;
  }
  if (value.empty() || value.front() != '/') return std::nullopt;
  return std::filesystem::path(std::string(value));
}

std::optional<std::filesystem::path> user_dir(std::string_view key, std::string_view english) {
  if (auto value = env_var(key); value && !value->empty()) {
    // A variable that is set but holds a relative path does not end the search; the configuration
    // file is tried next.
    if (auto dir = user_dir_value(*value)) return dir;
  }
  std::optional<std::filesystem::path> config;
  if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    config = std::filesystem::path(*xdg);
  } else if (auto home = home_dir()) {
    config = *home / ".config";
  }
  if (config) {
    // When the file cannot be opened, the first getline() fails and the English name is used.
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line.front() == '#') continue;
      const auto equals = line.find('=');
      // The text before "=" must equal the key exactly, so a line with leading spaces is passed
      // over.
      if (equals == std::string::npos || std::string_view(line).substr(0, equals) != key) continue;
      if (!is_valid_utf8(line)) continue;
      // The first line with a usable value wins; an unusable one lets a later line for the same
      // key count.
      if (auto dir = user_dir_value(std::string_view(line).substr(equals + 1))) return dir;
    }
  }
  if (auto home = home_dir()) return *home / std::string(english);
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::Desktop:
      return user_dir("XDG_DESKTOP_DIR", "Desktop");
    case KnownFolder::Downloads:
      return user_dir("XDG_DOWNLOAD_DIR", "Downloads");
    case KnownFolder::Documents:
      return user_dir("XDG_DOCUMENTS_DIR", "Documents");
    case KnownFolder::Profile:
      if (auto profile = env_var("USERPROFILE"); profile && !profile->empty()) return std::filesystem::path(*profile);
      return home_dir();
    case KnownFolder::RoamingAppData:
    case KnownFolder::LocalAppData:
      break;
  }
  // Only the two application data folders get here, and they differ just in variable names and in
  // the last fallback.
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
