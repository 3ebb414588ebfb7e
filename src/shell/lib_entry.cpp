/*
 * Picks the role this process plays from its arguments and reports panics. app_main installs the
 * crash hook first, so that a panic inside a role reaches it, then asks the roles in a fixed order
 * and stops at the first that has done its work. The hook tries to append a block to the crash
 * file, then ends in a service-log line or a message box. The role callbacks arrive through Roles,
 * which default_roles fills with the real functions.
 */
#include "shell/lib_entry.h"

#include "common/unique_fd.h"
#include "platform/win/system/environment.h"
#include "platform/webview/chromium_shell_x11.h"
#include "platform/win/desktop/message_box.h"
#include "platform/win/system/user_runtime_dir.h"
#include "remote_control/remote_control_helper.h"
#include "shell/lib_session_log.h"
#include "shell/lib_startup.h"
#include "shell/single_instance.h"
#include "system/windows_service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace pexolan::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCrashFileName = "pexolan-crash.log";
constexpr const char* kUnknownPayload = "Erro fatal desconhecido";

}  // namespace

// Needs an argument equal to the whole switch, at any position; "--service=1" does not count.
bool has_service_switch(const Args& args) {
  return std::find(args.begin(), args.end(), "--service") != args.end();
}

std::optional<fs::path> crash_report_path() {
  auto folder = win::user_runtime_dir();
  if (!folder) return std::nullopt;
  return *folder / kCrashFileName;
}

// The folder is checked as well because O_NOFOLLOW covers just the last path component. Mode 0600
// applies on creation; an existing file keeps its own mode.
int open_crash_report(const fs::path& path, bool truncate) {
  if (!win::is_private_folder(path.parent_path())) return -1;
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  return ::open(path.c_str(), flags, 0600);
}

std::string crash_report_block(const PanicInfo& info) {
  return fmt::format("=== Pexolan Crash Report ===\nMotivo: {}\nLocal: {}\nBacktrace:\n{}\n\n",
                     info.message.value_or(kUnknownPayload), info.location.text(), info.backtrace.display());
}

// The hook owns args and the log callback but holds message_box by reference, so the sink must
// outlive the installed hook.
PanicHook make_crash_hook(Args args, std::function<void(std::string_view)> append_service_log,
                          win::MessageBoxSink& message_box) {
  return [args = std::move(args), append_service_log = std::move(append_service_log),
          &message_box](const PanicInfo& info) {
    const std::string payload = info.message.value_or(kUnknownPayload);
    const std::string location = info.location.text();
    // Written only into this user's private folder; without one the report is lost
    // and the box names the session log (which holds the panic entry) instead.
    const std::optional<fs::path> path = crash_report_path();
    bool written = false;
    if (UniqueFd fd(path ? open_crash_report(*path, false) : -1); fd) {
      std::string block = crash_report_block(info);
      std::string_view rest = block;
      // write may take fewer bytes than asked, so the loop goes on with the remainder. Stopping
      // early leaves `written` false even if part of the block reached the file.
      while (!rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      written = rest.empty();
    }
    if (has_service_switch(args)) {
      append_service_log(fmt::format("PANIC: {} at {}", payload, location));
      return;
    }
    std::string text = fmt::format(
        "O Pexolan encontrou um erro inesperado e precisou ser encerrado.\n\nMotivo: {}\nLocal: {}", payload, location);
    // The session log's path is empty when no log was opened; the box then leaves out the "Log
    // salvo em" part.
    const std::string saved = written ? win::path_text(*path) : get_log_file_path();
    if (!saved.empty()) text += "\n\nLog salvo em:\n" + saved;
    message_box.show({"Pexolan - Erro Fatal na Inicialização", std::move(text), win::MessageBoxIcon::Error});
  };
}

// The helper and service roles come before the single-instance check, so a process that ran as one
// of them returns 0 without reaching it.
int app_main(const Args& args, const Roles& roles, win::MessageBoxSink& message_box) {
  set_panic_hook(make_crash_hook(args, roles.append_service_log, message_box));
  if (roles.run_remote_control_helper_mode(args)) return 0;
  if (roles.run_service_mode(args)) return 0;
  if (roles.ensure_single_instance(args)) return roles.run_app(args);
  return 0;
}

Roles default_roles() {
  return Roles{[](const Args& args) { return remote_control::run_remote_control_helper_mode(args, init_session_log); },
               [](const Args& args) { return system::run_service_mode(args); },
               [](const Args& args) {
                 return ensure_single_instance(args, [](std::string_view title) {
                   return webview::x11::raise_window_by_title(title);
                 });
               },
               [](const Args& args) { return run_app(args); },
               system::append_service_log};
}

}  // namespace pexolan::shell
