/*
 * Hands a staged update package over to the program that installs it and reports whether that
 * start worked. launch_update verifies the package first, then fills in the hooks left empty, runs
 * the stops and the job policy, and ends in one of two branches: an elevated installer, or a
 * script host that gets this process's id and both paths. Neither branch accepts a child that
 * would stay in the application's job: the installer branch asks before the start, the script
 * branch looks at the process it has started. The policy call has to come before either start,
 * since it changes what a new child inherits.
 */
#include "system/update_launch.h"

#include "audio/audio_loopback.h"
#include "audio/process_manager.h"
#include "common/file_replace.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/job_object.h"
#include "platform/win/system/launcher.h"
#include "platform/win/system/process.h"
#include "platform/win/system/user_runtime_dir.h"
#include "system/update_manifest.h"
#include "system/update_relaunch_script.h"
#include "system/updater_config.h"

#include <unistd.h>

#include <array>
#include <string>
#include <string_view>
#include <system_error>

namespace pexolan::system {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUpdaterLogName = "pexolan-updater.log";
constexpr std::uint32_t kSwHide = 0;

// Calling an empty std::function throws std::bad_function_call, so the optional stops go through
// this test.
void call(const std::function<void()>& stop) {
  if (stop) stop();
}

// The production members of the hooks where the caller left them empty.
struct Resolved {
  std::function<void(std::string_view)> log;
  // The two raw pointers are what the launch code uses. Each points either at the hook's object,
  // which the caller must keep alive for the call, or at the matching own_ member below.
  win::Machine* machine;
  win::ProcessLauncher* launcher;
  // Filled where the hook was null. Returning or moving a Resolved leaves the raw pointers valid,
  // because the objects stay where they are on the heap.
  std::unique_ptr<win::Machine> own_machine;
  std::unique_ptr<win::SystemLauncher> own_launcher;
};

Resolved resolve(const UpdateLaunchHooks& hooks) {
  Resolved r;
  // A caller's log takes the place of the updater log; a line does not go to both.
  r.log = hooks.log ? hooks.log : [](std::string_view line) { append_updater_log(line); };
  r.machine = hooks.machine;
  if (!r.machine) {
    r.own_machine = std::make_unique<win::Machine>();
    r.machine = r.own_machine.get();
  }
  r.launcher = hooks.launcher;
  if (!r.launcher) {
    r.own_launcher = std::make_unique<win::SystemLauncher>();
    r.launcher = r.own_launcher.get();
  }
  return r;
}

// Turns the caller's choices into one request: the kind named by the flag, a version test bound to
// the running version, and the keys. The verdict is verify_trust's alone.
Result<void> check_signature(const fs::path& package, bool is_installer, const UpdateLaunchHooks& hooks) {
  win::TrustRequest request;
  request.kind = is_installer ? win::PackageKind::Installer : win::PackageKind::Portable;
  const std::string running = hooks.running_version.value_or(PEXOLAN_VERSION);
  // Equal triples are not newer: with 1.4.0 running, 1.4.0 and 1.3.9 give false and 1.4.1 gives
  // true. The running version is captured by copy, so the stored test does not depend on a local
  // variable.
  request.is_newer = [running](std::string_view signed_version) { return is_newer_version(signed_version, running); };
  // A list that is present but empty is passed on as it is; the configured keys stand in only for
  // an absent one.
  request.keys = hooks.keys ? *hooks.keys : win::configured_update_public_keys();
  return win::verify_trust(package, request);
}

// The installer starts without a process handle coming back, so whether it leaves
// the kill-on-close job is asked before: a child started now must not join it (the
// job policy set just before lets it out), or the installer would be ended with
// this process half way through replacing the installation.
Result<void> launch_installer(const fs::path& package, Resolved& r) {
  const auto joins = win::child_joins_job();
  // An error counts like a yes: the installer starts only after a definite answer that the child
  // stays outside the job.
  if (!joins || *joins) {
    const std::string why = joins ? std::string(kInstallerInJobText) : joins.error().text();
    r.log(std::string(kInstallerStartFailedText) + why);
    return fail(std::string(kInstallerStartFailedText) + why);
  }
  r.log("Iniciando instalador NSIS silencioso com runas: " + package.string());
  // "runas" asks Windows for elevation, which can bring up the UAC prompt, and "/S" is the silent
  // switch of NSIS installers.
  const std::intptr_t code = win::shell_execute(*r.machine, "runas", package.string(), "/S", "", kSwHide);
  // ShellExecuteW signals success with a value above 32. Lower values are error codes, for example
  // 5 for access denied.
  if (code > 32) {
    r.log("ShellExecuteW iniciado com sucesso; encerrando processo principal.");
    return ok();
  }
  // The number goes to the log; the caller gets one fixed text for every refused start.
  r.log("ShellExecuteW falhou com código " + std::to_string(code));
  return fail(std::string(kInstallerRefusedText));
}

// Both renderings of the script: the PowerShell one under its fixed name and its sh
// twin beside it, which is what runs here.
Result<void> write_relaunch_scripts(const fs::path& folder, const std::string& log_path) {
  const fs::path script = folder / kRelaunchScriptName;
  // concat adds text to the file name itself, where operator/ would add a path component, so the
  // temporary file sits beside its target. It changes the path in place, hence the copy. If this
  // write fails, the sh twin is not attempted.
  if (auto written = replace_file(script, fs::path(script).concat(".tmp"), relaunch_powershell_script(log_path));
      !written) {
    return written;
  }
  const fs::path twin = folder / kRelaunchTwinName;
  return replace_file(twin, fs::path(twin).concat(".tmp"), relaunch_sh_script(log_path));
}

// Starts the script host: with breakaway, then without. A host that ends up inside
// the kill-on-close job would be killed as this process exits, with the old program
// half replaced or the update silently lost: it is ended, and the launch fails.
Result<void> start_relaunch_script(win::ProcessLauncher& launcher, const fs::path& script,
                                   const std::vector<std::string>& args, Resolved& r) {
  // CreateProcess refuses the breakaway flag when the job does not permit it, so a failed first
  // start is repeated without the flag. If both fail, the second error is the one reported.
  auto started = run_powershell_file(launcher, script, args, first_helper_creation_flags());
  if (!started) started = run_powershell_file(launcher, script, args, second_helper_creation_flags());
  if (!started) {
    r.log("Falha ao iniciar PowerShell auxiliar: " + started.error().text());
    return fail(std::string(kHelperStartFailedText) + started.error().text());
  }
  // Without a positive pid there is nothing to ask about, and the helper counts as outside the
  // job. A query that fails counts as inside, and the helper is ended.
  const auto in_job = started->pid() > 0 ? win::is_process_in_job(started->pid()) : win::WinResult<bool>(false);
  if (!in_job || *in_job) {
    (void)win::terminate_process(*started, 1);
    const std::string why = in_job ? std::string(kHelperInJobText) : in_job.error().text();
    r.log("Falha ao iniciar PowerShell auxiliar: " + why);
    return fail(std::string(kHelperStartFailedText) + why);
  }
  // The helper has to outlive this process, so the handle is given up and nothing waits for it.
  started->close();
  return ok();
}

// Cleans the executable's folder, writes both scripts to the temporary folder and starts the host
// on the first one. A failure at any step after the folder check returns with the old executable
// still in place, as swapping it is the script's work.
Result<void> launch_portable(const fs::path& executable, const fs::path& package, const UpdateLaunchHooks& hooks,
                             Resolved& r) {
  const std::uint32_t pid = hooks.process_id.value_or(static_cast<std::uint32_t>(::getpid()));
  const fs::path folder = executable.parent_path();
  // A bare file name such as "app.exe" has an empty parent_path, which names no folder to clean.
  if (folder.empty()) return fail(std::string(kExecutableFolderInvalidText));
  remove_stale_update_files(folder);
  r.log("Iniciando helper portátil dinâmico (PID=" + std::to_string(pid) + ", staged=" + package.string() +
        ", target=" + executable.string() + ")");

  fs::path temp;
  if (hooks.temp_dir) {
    temp = *hooks.temp_dir;
  } else {
    auto own = win::user_runtime_dir();
    if (!own) return fail(std::string(kScriptWriteFailedText) + own.error().text());
    temp = *own;
  }
  // The log is chosen in three steps: the hook's file, the updater's own log path, and last a file
  // in the folder of the scripts.
  const fs::path log_file = hooks.log_file ? *hooks.log_file : updater_log_path().value_or(temp / kUpdaterLogName);
  if (auto written = write_relaunch_scripts(temp, log_file.string()); !written) {
    return fail(std::string(kScriptWriteFailedText) + written.error().text());
  }
  // The script receives these texts by position: process id, target, staged package. Changing the
  // order here means changing both script renderings.
  return start_relaunch_script(*r.launcher, temp / kRelaunchScriptName,
                               {std::to_string(pid), executable.string(), package.string()}, r);
}

}  // namespace

std::uint32_t first_helper_creation_flags() {
  return win::kCreateNoWindow | win::kDetachedProcess | win::kCreateBreakawayFromJob;
}

std::uint32_t second_helper_creation_flags() { return win::kCreateNoWindow | win::kDetachedProcess; }

Result<win::ProcessHandle> run_powershell_file(win::ProcessLauncher& launcher, const fs::path& script,
                                               const std::vector<std::string>& args, std::uint32_t creation_flags) {
  win::LaunchRequest request{"powershell",
                             {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script.string()},
                             creation_flags};
  // PowerShell hands everything behind the -File path to the script, so its arguments go last; a
  // host option placed there would reach the script as an argument.
  request.args.insert(request.args.end(), args.begin(), args.end());
  return launcher.start_process(request);
}

Result<void> launch_update(const fs::path& executable, const fs::path& package, bool is_installer,
                           const UpdateLaunchHooks& hooks) {
  // Before anything stops: a package that is refused leaves the sessions running.
  if (auto trusted = check_signature(package, is_installer, hooks); !trusted) return trusted;
  // Lives until the function returns, so the pointers the two branches use stay valid during the
  // launch.
  Resolved r = resolve(hooks);
  r.log(kStoppingForUpdateText);
  call(hooks.shutdown_remote_control);
  call(hooks.stop_native_screen_capture);
  if (hooks.stop_loopback_capture) {
    hooks.stop_loopback_capture();
  } else {
    (void)audio::stop_loopback_capture();
  }
  // The policy's result is dropped, as is that of the audio stop above. If the policy did not take
  // effect, the job checks in the two branches still refuse a child that would be bound to this
  // process.
  if (hooks.set_updater_process_policy) {
    hooks.set_updater_process_policy();
  } else {
    (void)audio::set_updater_process_policy(true);
  }
  if (is_installer) return launch_installer(package, r);
  return launch_portable(executable, package, hooks, r);
}

Result<void> launch_update(const fs::path& executable, const fs::path& package, bool is_installer) {
  return launch_update(executable, package, is_installer, UpdateLaunchHooks{});
}

void remove_stale_update_files(const fs::path& folder) {
  static constexpr std::array<std::string_view, 3> prefixes{"pexolan.update", "pexolan-setup-update",
                                                            "pexolan-p2p-setup"};
  std::error_code error;
  // The error_code form reports a missing or unreadable folder instead of throwing, and the
  // cleanup then does nothing.
  fs::directory_iterator entries(folder, error);
  if (error) return;
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    // Folds ASCII letters only, independent of the locale: "Pexolan-Setup-Update.exe" becomes
    // "pexolan-setup-update.exe" and matches the second prefix.
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto prefix : prefixes) {
      if (name.starts_with(prefix)) {
        std::error_code ignored;
        // A directory with a matching name is left alone. A file that cannot be removed, for
        // example because it is in use, does not stop the loop.
        if (!entry.is_directory(ignored)) fs::remove(entry.path(), ignored);
        break;
      }
    }
  }
}

}  // namespace pexolan::system
