/*
 * Answers the commands for the main window, autostart, opening folders and locking the session.
 * The handlers take their arguments from the CommandCall, act through the application handle
 * (shell, registry, launcher) and turn the outcome into a JSON reply or an error. The autostart
 * commands go through read_autostart and write_autostart, so they report what the registry holds,
 * not what was asked for. A path passes folder_to_open before the launcher sees it.
 */
#include "shell/lib_commands.h"

#include "common/file_replace.h"
#include "platform/webview/shell.h"
#include "platform/win/system/environment.h"
#include "platform/win/system/launcher.h"
#include "platform/win/system/registry.h"
#include "platform/win/system/session.h"
#include "shell/lib_session_log.h"
#include "shell/lib_startup.h"
#include "shell/single_instance.h"
#include "vault/pexolan_host.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace pexolan::shell {

namespace fs = std::filesystem;

Result<CommandReply> quit_application(CommandCall& call) {
  // Set before exit is called, so code that the exit sets off already finds the flag true.
  quitting_flag().store(true);
  call.app()->shell.exit(0);
  return CommandReply(Json());
}

Result<CommandReply> show_main_window(CommandCall& call) {
  show_main_window_now(call.app()->shell);
  return CommandReply(Json());
}

Result<CommandReply> hide_main_window(CommandCall& call) {
  hide_main_window_now(call.app()->shell);
  return CommandReply(Json());
}

Result<CommandReply> show_window_menu(CommandCall& call) {
  if (auto guard = call.require_window(); !guard) return guard.error();
  if (auto r = call.app()->shell.show_window_menu(call.window()); !r) return r.error();
  return CommandReply(Json());
}

Result<CommandReply> disable_browser_shortcuts(CommandCall& call) {
  // Label and handle are copied into the task, which may run after this call has ended. The reply
  // only says that the shell took the task; a later failure appears in the session log alone.
  const std::string label = call.window();
  const AppHandle app = call.app();
  bool accepted = app->shell.post([app, label] {
    if (auto r = app->shell.disable_browser_shortcuts(label); !r) {
      log_line(LogLevel::Error, "webview.shortcuts", "Browser shortcut configuration failed: " + r.error().text());
    }
  });
  if (!accepted) return fail("the shell no longer runs");
  return CommandReply(Json());
}

bool read_autostart(const win::Registry& registry) {
  auto value = registry.query_value(kRunKey, kRunValue);
  // A failed query, a missing value and an empty text all read as off: empty UTF-16 text is just
  // its terminator, 2 bytes.
  return value && *value && (*value)->data.size() > 2;
}

Result<bool> write_autostart(win::Registry& registry, bool enabled, const std::optional<fs::path>& executable) {
  // The key is needed for both branches, so switching autostart off also fails when the key cannot
  // be opened or created.
  if (auto key = registry.create_key(kRunKey); !key) {
    return fail("Não foi possível abrir registro de inicialização: " + key.error().text());
  }
  if (enabled) {
    if (!executable) return fail(os_error_text(ENOENT));
    // The quotes keep a path with spaces in one piece: C:\My Apps\p.exe is stored as "C:\My
    // Apps\p.exe" --minimized.
    std::string data = "\"" + win::path_text(*executable) + "\" --minimized";
    if (auto r = registry.set_value(kRunKey, kRunValue, {win::RegistryType::Sz, win::reg_sz_data(data)}); !r) {
      return fail("Falha ao registrar inicialização com o Windows: " + r.error().text());
    }
  } else {
    (void)registry.delete_value(kRunKey, kRunValue);
  }
  // The reading back also covers the delete, whose result is dropped: a value that was already
  // absent gives false, one that could not be removed still gives true.
  return read_autostart(registry);
}

Result<CommandReply> get_app_startup_state(CommandCall& call) {
  OrderedJson state;
  state["launchedMinimized"] = launched_minimized_flag().load();
  state["autostartEnabled"] = read_autostart(call.app()->registry);
  state["minimizeToTray"] = vault::minimize_to_tray_flag().load();
  state["isElevated"] = win::is_process_elevated();
  return CommandReply(std::move(state));
}

Result<CommandReply> get_autostart_enabled(CommandCall& call) {
  return CommandReply(Json(read_autostart(call.app()->registry)));
}

Result<CommandReply> set_autostart_enabled(CommandCall& call) {
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) return enabled.error();
  auto r = write_autostart(call.app()->registry, *enabled, win::executable_path());
  if (!r) return r.error();
  return CommandReply(Json(*r));
}

// Only an existing folder, or the folder of an existing file, reaches the opener: the
// opener would launch whatever else it is given (addresses, mail links, programs).
Result<fs::path> folder_to_open(std::string_view path) {
  const fs::path given(path);
  std::error_code ec;
  // A relative path counts as not found without a look at the disk, so its meaning never depends
  // on the working directory.
  const auto status = given.is_absolute() ? fs::status(given, ec) : fs::file_status(fs::file_type::not_found);
  if (!ec && fs::is_directory(status)) return given;
  // The second status call writes to `ec` again, hence the check at the end. For an existing file
  // /home/a/x.txt the folder /home/a is returned; for a missing one the error is, even if /home/a
  // exists.
  if (!ec && fs::exists(status) && fs::is_directory(fs::status(given.parent_path(), ec)) && !ec) {
    return given.parent_path();
  }
  return fail(std::string(kFolderNotFound) + std::string(path));
}

Result<CommandReply> open_folder_in_explorer(CommandCall& call) {
  auto path = call.arg<std::string>("path");
  if (!path) return path.error();
  auto target = folder_to_open(*path);
  if (!target) return target.error();
  if (auto r = call.app()->launcher.launch_detached({"explorer", {win::path_text(*target)}}); !r) return r.error();
  return CommandReply(Json());
}

Result<CommandReply> lock_windows_workstation(CommandCall& call) {
  if (auto r = win::lock_workstation(call.app()->launcher); !r) {
    return fail("Falha ao bloquear sessão do Windows: " + r.error().text());
  }
  return CommandReply(Json());
}

Result<CommandReply> write_media_diagnostics(CommandCall& call) {
  // The record must be present and convert, or the call fails; it is then dropped, in line with
  // media_diagnostics_enabled answering false.
  auto record = call.arg<JsonNode>("record");
  if (!record) return record.error();
  return CommandReply(Json());
}

Result<CommandReply> media_diagnostics_enabled(CommandCall&) { return CommandReply(Json(false)); }

}  // namespace pexolan::shell
