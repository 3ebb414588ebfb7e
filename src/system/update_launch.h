// The last step of every update: the staged package's signature is checked, remote
// control, capture and audio stop, and the package takes over (a silent installer, or
// the relaunch script that swaps the portable executable and starts the new one).
#pragma once

#include "common/result.h"
#include "platform/win/system/process.h"
#include "platform/win/system/trust.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::win {
class Machine;
class ProcessLauncher;
}  // namespace pexolan::win

namespace pexolan::system {

inline constexpr std::string_view kStoppingForUpdateText =
    "Encerrando captura de tela, áudio e controle remoto antes da atualização...";
inline constexpr std::string_view kInstallerRefusedText = "Elevação UAC recusada ou falha ao iniciar o instalador.";
inline constexpr std::string_view kExecutableFolderInvalidText = "Diretório do executável atual inválido";
inline constexpr std::string_view kScriptWriteFailedText = "Falha ao gravar script auxiliar de atualização: ";
inline constexpr std::string_view kHelperStartFailedText = "Falha ao iniciar processo auxiliar de atualização: ";
// Why a helper started inside the kill-on-close job is not kept: it would end with
// the application and the update would never happen.
inline constexpr std::string_view kHelperInJobText =
    "o processo auxiliar ficou no job da aplicação e seria encerrado junto com ela";

// Why an installer that would start inside the kill-on-close job is not started.
inline constexpr std::string_view kInstallerStartFailedText = "Falha ao iniciar o instalador: ";
inline constexpr std::string_view kInstallerInJobText =
    "o instalador ficaria no job da aplicação e seria encerrado junto com ela";

// The script host's creation flags: first with breakaway from the job, then without.
std::uint32_t first_helper_creation_flags();
std::uint32_t second_helper_creation_flags();

// What launch_update reaches outside itself. Empty members are the production ones:
// the loopback audio stop, the job policy with true, the updater log, this user's
// private temporary folder, this process's id, the running version, the configured
// keys, a machine and the system launcher of their own. The remote-control and
// capture stops belong to the application's states; the application fills them
// (nothing is stopped where they are empty).
struct UpdateLaunchHooks {
  std::function<void()> shutdown_remote_control;
  std::function<void()> stop_native_screen_capture;
  std::function<void()> stop_loopback_capture;
  std::function<void()> set_updater_process_policy;  // with true; its result is not looked at
  win::Machine* machine = nullptr;                   // for ShellExecuteW
  win::ProcessLauncher* launcher = nullptr;          // for run_powershell_file
  std::function<void(std::string_view)> log;         // one updater-log line
  std::optional<std::filesystem::path> temp_dir;     // where the scripts go
  std::optional<std::filesystem::path> log_file;     // the log the script appends to
  std::optional<std::uint32_t> process_id;           // the parent the script waits for
  std::optional<std::string> running_version;
  std::optional<std::vector<win::UpdatePublicKey>> keys;
};

// Checks and starts the staged package. On success the caller releases the
// single-instance mutex and ends the process with exit code 0; on failure the text
// goes back to the page unchanged. A package that fails the signature check stops
// nothing; after a later failure the stops have happened.
Result<void> launch_update(const std::filesystem::path& executable, const std::filesystem::path& package,
                           bool is_installer, const UpdateLaunchHooks& hooks);
// The same with the production hooks, which have no remote-control or capture stop:
// those live in the application's states, and the update commands pass
// shell::app_update_launch_hooks(states) to the form above.
Result<void> launch_update(const std::filesystem::path& executable, const std::filesystem::path& package,
                           bool is_installer);

// Starts "powershell" with "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
// "Bypass", "-File", the script and the three texts, with the creation flags, and
// does not wait; the started process or the start's error text.
Result<win::ProcessHandle> run_powershell_file(win::ProcessLauncher& launcher, const std::filesystem::path& script,
                                               const std::vector<std::string>& args, std::uint32_t creation_flags);

// Deletes the stale update files in `folder` (names beginning, in ASCII lower case,
// with "pexolan.update", "pexolan-setup-update" or "pexolan-p2p-setup"); errors are
// ignored.
void remove_stale_update_files(const std::filesystem::path& folder);

}  // namespace pexolan::system
