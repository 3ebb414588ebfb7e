// The shell's own commands: the main window (quit, show, hide, caption menu, browser
// shortcuts) and the start-up and system commands (autostart, start-up state,
// Explorer, workstation lock, media diagnostics).
#pragma once

#include "shell/lib_dispatch.h"

#include <filesystem>
#include <string_view>

namespace pexolan::win {
class Registry;
}

namespace pexolan::shell {

inline constexpr std::string_view kRunKey = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValue = "Pexolan";
// The error of open_folder_in_explorer for a path that names no existing folder or file.
inline constexpr std::string_view kFolderNotFound = "Pasta não encontrada: ";

Result<CommandReply> quit_application(CommandCall& call);
Result<CommandReply> show_main_window(CommandCall& call);
Result<CommandReply> hide_main_window(CommandCall& call);
Result<CommandReply> show_window_menu(CommandCall& call);
Result<CommandReply> disable_browser_shortcuts(CommandCall& call);

Result<CommandReply> get_app_startup_state(CommandCall& call);
Result<CommandReply> get_autostart_enabled(CommandCall& call);
Result<CommandReply> set_autostart_enabled(CommandCall& call);
// The folder open_folder_in_explorer hands to the opener: the absolute path itself when
// it is a folder, the folder of an existing file, or the error kFolderNotFound + path.
Result<std::filesystem::path> folder_to_open(std::string_view path);
Result<CommandReply> open_folder_in_explorer(CommandCall& call);
Result<CommandReply> lock_windows_workstation(CommandCall& call);
Result<CommandReply> write_media_diagnostics(CommandCall& call);
Result<CommandReply> media_diagnostics_enabled(CommandCall& call);

// On when the Run value exists with more than 2 bytes of data.
bool read_autostart(const win::Registry& registry);
// Writes or deletes the Run value for `executable`, then reads it back.
Result<bool> write_autostart(win::Registry& registry, bool enabled,
                             const std::optional<std::filesystem::path>& executable);

}  // namespace pexolan::shell
