/*
 * Changes to the service go through a generated script: it is written to the tools' temporary
 * folder, run elevated, and judged by its exit code. An elevated process started through the shell
 * hands back no output, so the install script leaves its error text in a file that is read
 * afterwards. Exit code 0 from the install script only means that the start was accepted, so the
 * install then polls sc until the service runs. Queries call sc directly and need no elevation.
 * Nothing is kept between calls; each status is read anew.
 */
#include "system/windows_service_install.h"

#include "common/file_replace.h"
#include "common/white_space.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "platform/win/machine/hresult_text.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/launcher.h"
#include "platform/win/system/process.h"
#include "system/powershell_text.h"
#include "system/windows_service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

namespace pexolan::system {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallScript = "pexolan-service-install.ps1";
constexpr std::string_view kInstallErrors = "pexolan-service-install.err";
constexpr std::string_view kUninstallScript = "pexolan-service-uninstall.ps1";
// Used where the arguments must be one string, so it ends in a space for the script path. The
// already elevated route in run_elevated_powershell passes the same switches as a list; change
// both together.
constexpr std::string_view kPowerShellArgs = "-NoProfile -NonInteractive -ExecutionPolicy Bypass -File ";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The views are copied into the text before the return, so they need to live only as long as the
// call.
std::string script_of(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

// Writes a whole file through no link, replacing an old one.
Result<void> write_text(const fs::path& path, std::string_view text) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_TRUNC drops
  // the old content, so a shorter script keeps no tail of a longer one.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(os_error_text(errno));
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as EIO rather than tried again without
    // end.
    if (n <= 0) return fail(os_error_text(n < 0 ? errno : EIO));
    // A write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// No value means that the file could not be opened or read; an existing empty file gives an empty
// string.
std::optional<std::string> read_text(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

// The file is often not there, as after an install that wrote no error, so the result is ignored.
void remove_quietly(const fs::path& path) { (void)::unlink(path.c_str()); }

Result<win::RunOutput> run_sc(const ServiceTools& tools, std::string_view command) {
  return tools.runner.run(win::RunRequest{"sc", {std::string(command), std::string(kServiceName)}});
}

// Judged by the token's integrity level, whose last element is the level's RID: high and anything
// above it, such as system, count as elevated. Each failure gives false, which leads to a consent
// prompt instead of a run without the needed rights.
bool process_is_elevated(win::Machine& machine) {
  auto token = win::open_process_token(machine, win::get_current_process(machine), win::kTokenQuery);
  if (!token) return false;
  bool elevated = false;
  if (auto size = win::get_token_integrity_size(machine, *token)) {
    if (auto level = win::get_token_integrity_level(machine, *token, *size); level && !level->empty()) {
      elevated = level->back() >= win::kSecurityMandatoryHighRid;
    }
  }
  (void)win::close_handle(machine, *token);
  return elevated;
}

void pause(const ServiceTools& tools, std::chrono::milliseconds length) {
  if (tools.sleep) tools.sleep(length);
  else std::this_thread::sleep_for(length);
}

}  // namespace

nlohmann::ordered_json ServiceStatus::to_json() const {
  nlohmann::ordered_json json;
  json["installed"] = installed;
  json["running"] = running;
  json["startType"] = start_type;
  json["account"] = account;
  json["exePath"] = exe_path;
  json["message"] = message;
  return json;
}

// Both paths go into single-quoted PowerShell strings, where $ and backticks are plain text and
// only the quote needs escaping. $binPath then puts double quotes around the program, so a path
// with spaces stays one argument: "C:\My Apps\p.exe" --service.
std::string install_script_text(const std::string& exe_path, const std::string& error_file) {
  const std::string err_line = "$errFile = '" + escape_single_quotes(error_file) + "'";
  const std::string exe_line = "$exe = '" + escape_single_quotes(exe_path) + "'";
  // The old service is removed first, and the loop waits up to 15 times 200 ms, 3 seconds, until
  // sc no longer finds it, because a name still being deleted cannot be created again. $startCode
  // is saved at once since the later queryex overwrites $LASTEXITCODE. A start code of 1056 passes
  // like 0.
  return script_of({
      err_line,
      exe_line,
      R"($binPath = '"' + $exe + '" --service')",
      "sc.exe stop PexolanService | Out-Null",
      "sc.exe delete PexolanService | Out-Null",
      "for ($i = 0; $i -lt 15; $i++) {",
      "$q = sc.exe query PexolanService 2>&1",
      "if ($LASTEXITCODE -ne 0) { break }",
      "Start-Sleep -Milliseconds 200",
      "}",
      R"($createOut = sc.exe create PexolanService binPath= $binPath start= auto obj= LocalSystem DisplayName= "Pexolan Remote Access Service" 2>&1)",
      "if ($LASTEXITCODE -ne 0) {",
      R"("sc create falhou ($LASTEXITCODE): $createOut" | Out-File -FilePath $errFile -Encoding utf8)",
      "exit $LASTEXITCODE",
      "}",
      R"(sc.exe description PexolanService "Serviço de acesso remoto Pexolan com suporte a tela de login (Winlogon) e UAC." | Out-Null)",
      "$startOut = sc.exe start PexolanService 2>&1",
      "$startCode = $LASTEXITCODE",
      "if ($startCode -ne 0 -and $startCode -ne 1056) {",
      "$qex = sc.exe queryex PexolanService 2>&1",
      R"("sc start falhou ($startCode): $startOut`n$qex" | Out-File -FilePath $errFile -Encoding utf8)",
      "exit $startCode",
      "}",
      "exit 0",
  });
}

// Ends with 0 whatever sc answers, so removing a service that does not exist also succeeds. The
// caller learns the real outcome from the status.
std::string uninstall_script_text() {
  return script_of({"sc.exe stop PexolanService | Out-Null", "sc.exe delete PexolanService | Out-Null", "exit 0"});
}

ServiceStatus query_windows_service_status(const ServiceTools& tools) {
  ServiceStatus status;
  // This is the running program's own path, not the one registered with the service.
  if (auto exe = win::get_module_file_name(tools.machine)) status.exe_path = utf8_lossy(*exe);
  std::string config;
  if (auto qc = run_sc(tools, "qc")) {
    status.installed = qc->exit_code == 0;
    config = qc->out;
  }
  if (auto query = run_sc(tools, "queryex")) {
    // A service that is still starting shows START_PENDING, which does not contain RUNNING, and so
    // counts as not running.
    status.running = query->exit_code == 0 && query->out.find("RUNNING") != std::string::npos;
  }
  // MANUAL stands for every installed service whose configuration lacks AUTO_START, a disabled one
  // included.
  if (config.find("AUTO_START") != std::string::npos) status.start_type = "AUTO_START";
  else status.start_type = status.installed ? "MANUAL" : "NOT_INSTALLED";
  if (config.find("LocalSystem") != std::string::npos) status.account = "LocalSystem";
  if (status.installed && status.running) {
    status.message = "Em execução (LocalSystem · acesso pré-login Winlogon e UAC habilitado).";
  } else if (status.installed) {
    status.message = "Serviço instalado, mas parado no momento.";
  } else {
    status.message = "Serviço do Windows ainda não instalado (necessário para acesso na tela de login).";
  }
  return status;
}

Result<std::uint32_t> run_elevated_powershell(const ServiceTools& tools, const fs::path& script) {
  if (process_is_elevated(tools.machine)) {
    auto run = tools.runner.run(win::RunRequest{
        "powershell", {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script.string()}});
    if (!run) return fail(fmt::format("Falha ao executar PowerShell elevado: {}", run.error().text()));
    return static_cast<std::uint32_t>(run->exit_code);
  }
  win::ShellExecuteInfo info;
  // Asks the shell to hand back the process handle; without it there would be nothing to wait for
  // and no exit code.
  info.mask = win::kSeeMaskNoCloseProcess;
  info.verb = "runas";
  info.file = "powershell.exe";
  info.parameters = fmt::format("{}\"{}\"", kPowerShellArgs, script.string());
  info.show = 0;  // SW_HIDE
  auto process = win::shell_execute_ex(tools.machine, info);
  if (!process) return fail(fmt::format("Elevação UAC recusada ou falhou ({}).", win::hresult_text(process.error())));
  // Started, but with no handle to wait on: reported as 0, which leaves the verdict to the status
  // the callers query next.
  if (!process->valid()) return 0u;
  // A timeout only starts another 24-hour wait, so this has no time limit of its own; any other
  // result ends the loop.
  while (win::wait_for_single_object(*process, std::chrono::hours(24)) == win::kWaitTimeout) {
  }
  // An exit code that cannot be read counts as 1, a failure.
  const std::uint32_t code = static_cast<std::uint32_t>(process->exit_code().value_or(1));
  process->close();
  return code;
}

Result<ServiceStatus> install_windows_service(const ServiceTools& tools) {
  auto exe = win::get_module_file_name(tools.machine);
  if (!exe) return fail(exe.error().text());
  const fs::path script = tools.temp_dir / kInstallScript;
  const fs::path errors = tools.temp_dir / kInstallErrors;
  // Clears the text of an earlier run, which would otherwise be shown as the reason for a failure
  // that wrote none.
  remove_quietly(errors);
  if (auto written = write_text(script, install_script_text(*exe, errors.string())); !written) {
    return fail(fmt::format("Falha ao gravar script de instalação do serviço: {}", written.error().text()));
  }
  auto code = run_elevated_powershell(tools, script);
  if (!code) return code.error();
  remove_quietly(script);
  if (*code != 0) {
    std::string text = read_text(errors).value_or(fmt::format("Código de saída {}", *code));
    // PowerShell's UTF-8 output starts with a byte-order mark.
    if (text.starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
    remove_quietly(errors);
    return fail(fmt::format("Falha ao iniciar PexolanService: {}", trim_unicode_white_space(text)));
  }
  remove_quietly(errors);
  // 33 polls with 300 ms pauses make 9.9 seconds, the 10 s of the message below, plus the time sc
  // itself takes.
  for (int attempt = 0; attempt < kInstallPolls; ++attempt) {
    ServiceStatus status = query_windows_service_status(tools);
    if (status.running) return status;
    pause(tools, kInstallPollPause);
  }
  std::string details;
  if (auto query = run_sc(tools, "queryex")) details = std::string(trim_unicode_white_space(query->out));
  return fail(fmt::format("PexolanService não atingiu o estado RUNNING em 10s. Verifique {}. Detalhes:\n{}",
                          service_log_path().string(), details));
}

Result<ServiceStatus> uninstall_windows_service(const ServiceTools& tools) {
  const fs::path script = tools.temp_dir / kUninstallScript;
  if (auto written = write_text(script, uninstall_script_text()); !written) {
    return fail(fmt::format("Falha ao gravar script de remoção: {}", written.error().text()));
  }
  auto code = run_elevated_powershell(tools, script);
  if (!code) return code.error();
  remove_quietly(script);
  if (*code != 0) return fail("Remoção do serviço cancelada ou falhou.");
  // Read once, without polling: it shows what sc reports at this moment.
  return query_windows_service_status(tools);
}

}  // namespace pexolan::system
