/*
 * Decides where the application keeps its data. The path of the executable determines portable or
 * installed mode, and that mode selects the folder, with fallbacks when one cannot be used. The
 * functions ending in _for hold the rules; the short ones at the end apply them to the running
 * executable.
 */
#include "shell/lib_data_dir.h"

#include "common/ascii.h"

#include "platform/win/system/environment.h"

#include <fmt/format.h>

#include <string>
#include <system_error>

namespace pexolan::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPortableFlag = "portable.flag";
constexpr const char* kPortableFolder = "data";
constexpr const char* kProductFolder = "Pexolan";
constexpr const char* kLogsFolder = "logs";
constexpr const char* kUninstaller = "uninstall.exe";

// A file or folder of that name whose metadata can be read.
bool exists_any(const fs::path& path) {
  // The error code keeps status from throwing; a failed lookup counts as absent.
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// A bare file name has an empty parent and a root is its own parent; neither gives a folder to
// look in.
bool has_parent(const fs::path& path) { return path.has_parent_path() && path.parent_path() != path; }

}  // namespace

bool is_installed_location(const fs::path& executable) {
  // Lowering both sides makes the comparison independent of case: "C:\Program Files\X\a.exe"
  // becomes "c:\program files\x\a.exe" and contains the first marker.
  const std::string text = ascii_lower(win::windows_path_text(executable));
  if (text.find("\\program files\\") != std::string::npos) return true;
  if (text.find("\\program files (x86)\\") != std::string::npos) return true;
  if (auto local = win::env_var("LOCALAPPDATA")) {
    std::string prefix = ascii_lower(win::windows_path_text(fs::path(*local) / kProductFolder));
    if (text.starts_with(prefix)) return true;
  }
  if (has_parent(executable) && exists_any(executable.parent_path() / kUninstaller)) return true;
  return false;
}

// The flag file wins over the location, so even a copy under Program Files becomes portable with
// it. Without the flag, any place not recognised as installed is portable; an unknown executable
// is not.
bool is_portable_mode_for(const std::optional<fs::path>& executable) {
  if (!executable) return false;
  if (!has_parent(*executable)) return !is_installed_location(*executable);
  if (exists_any(executable->parent_path() / kPortableFlag)) return true;
  return !is_installed_location(*executable);
}

// Creates the folder as a side effect. No value means it could not be made, for instance in a
// read-only place, and the caller then falls back.
std::optional<fs::path> portable_data_path_for(const std::optional<fs::path>& executable) {
  if (!executable || !has_parent(*executable)) return std::nullopt;
  fs::path data = executable->parent_path() / kPortableFolder;
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec || !fs::is_directory(data, ec)) return std::nullopt;
  return data;
}

fs::path resolve_data_dir_for(const std::optional<fs::path>& executable) {
  if (is_portable_mode_for(executable)) {
    if (auto portable = portable_data_path_for(executable)) return *portable;
  }
  fs::path base;
  if (auto roaming = win::env_var("APPDATA")) {
    base = *roaming;
  } else if (auto local = win::env_var("LOCALAPPDATA")) {
    base = *local;
  } else {
    base = win::temp_dir();
  }
  fs::path dir = base / kProductFolder;
  std::error_code ec;
  // The error is dropped here; app_data_dir_for tries again and reports it.
  fs::create_directories(dir, ec);
  return dir;
}

Result<fs::path> app_data_dir_for(const std::optional<fs::path>& executable) {
  fs::path dir = resolve_data_dir_for(executable);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Covers a path that exists but is no directory. The last test keeps an error set by
  // is_directory itself from being overwritten.
  if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
  if (ec) {
    return fail(fmt::format("Falha ao criar diretório de dados {}: {} (os error {})", win::path_text(dir),
                            ec.message(), ec.value()));
  }
  return dir;
}

fs::path logs_dir_for(const std::optional<fs::path>& executable) {
  fs::path dir = resolve_data_dir_for(executable) / kLogsFolder;
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

Result<fs::path> app_data_dir() { return app_data_dir_for(win::executable_path()); }
fs::path logs_dir() { return logs_dir_for(win::executable_path()); }
bool is_portable_mode() { return is_portable_mode_for(win::executable_path()); }
fs::path resolve_data_dir() { return resolve_data_dir_for(win::executable_path()); }
std::optional<fs::path> portable_data_path() { return portable_data_path_for(win::executable_path()); }

}  // namespace pexolan::shell
