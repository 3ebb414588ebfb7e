// Process environment, executable path and the known folders of the user.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pexolan::win {

// The running executable's full path; empty when the system cannot tell.
std::optional<std::filesystem::path> executable_path();

// An environment variable that counts: present and valid UTF-8. A value that is not
// valid Unicode counts as absent.
std::optional<std::string> env_var(std::string_view name);

// The system's temporary folder: TMPDIR when it counts, else /tmp.
std::filesystem::path temp_dir();

enum class KnownFolder {
  RoamingAppData,  // APPDATA, else $XDG_CONFIG_HOME, else ~/.config
  LocalAppData,    // LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share
  // The user's folders: the XDG user directory (the variable XDG_DESKTOP_DIR and so
  // on, else its line in $XDG_CONFIG_HOME/user-dirs.dirs), else ~/<English name>.
  Desktop,    // XDG_DESKTOP_DIR, else ~/Desktop
  Downloads,  // XDG_DOWNLOAD_DIR, else ~/Downloads
  Documents,  // XDG_DOCUMENTS_DIR, else ~/Documents
  Profile,    // USERPROFILE, else HOME
};

// The folder, or empty when neither the Windows variable nor the XDG fallback counts.
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

// A path as text, the way the path rules compare it: "/" shown as "\", invalid
// UTF-8 replaced by U+FFFD.
std::string windows_path_text(const std::filesystem::path& path);

// A path as display text (invalid UTF-8 replaced by U+FFFD).
std::string path_text(const std::filesystem::path& path);

}  // namespace pexolan::win
