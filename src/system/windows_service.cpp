#include "system/windows_service.h"

#include "common/panic.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "platform/win/desktop/desktop.h"
#include "platform/win/desktop/thread_messages.h"
#include "platform/win/machine/hresult_text.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/environment.h"
#include "platform/win/system/process.h"
#include "platform/win/system/service_manager.h"
#include "platform/win/system/user_runtime_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace pexolan::system {

namespace fs = std::filesystem;

std::atomic<bool> service_stop_requested{false};

// ---- The service log ----

std::string service_log_line(std::chrono::system_clock::time_point now, std::string_view text) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("[{}] {}\n", std::max<std::int64_t>(seconds, 0), text);
}

fs::path service_log_path() {
  const auto log_in = [](const fs::path& base) -> std::optional<fs::path> {
    const fs::path folder = base / "Pexolan" / "logs";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (fs::is_directory(folder, ec)) return folder / "service.log";
    return std::nullopt;
  };
  // Unset or not valid Unicode (env_var gives none then): the temporary folder is the base.
  const auto program_data = win::env_var("PROGRAMDATA");
  if (program_data) {
    if (auto path = log_in(*program_data)) return *path;
  }
  // This user's private temporary folder: the system's one is shared here, and a
  // fixed name in it could be planted as a link before this process writes it.
  auto temporary = win::user_runtime_dir();
  if (!temporary) return {};
  if (!program_data) {
    if (auto path = log_in(*temporary)) return *path;
  }
  return *temporary / "pexolan-service.log";
}

void append_service_log(std::string_view text) {
  const fs::path path = service_log_path();
  if (path.empty()) return;
  const auto open_log = [&path] {
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  };
  UniqueFd fd = open_log();
  if (!fd) return;
  // Bounded: a full log becomes the one older copy and a new one is begun, so no
  // stream of lines (any local user can make some) fills the disk.
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && info.st_size >= static_cast<off_t>(kMaxServiceLogBytes)) {
    fs::path older = path;
    older += ".1";
    if (::rename(path.c_str(), older.c_str()) == 0) {
      fd = open_log();
      if (!fd) return;
    }
  }
  const std::string line = service_log_line(std::chrono::system_clock::now(), text);
  (void)!::write(fd.get(), line.data(), line.size());
}

// ---- Desktop ----

namespace {

// Every specific desktop right: read and write objects, create windows and menus,
// hook control, journal record and playback, enumerate, switch desktop.
constexpr std::uint32_t kAttachAccess = win::kDesktopAllSpecificRights;
// Desktop names are read into buffers of this size; a longer name fails the read.
constexpr std::size_t kDesktopNameBytes = 512;

}  // namespace

bool attach_input_desktop(win::Machine& machine) {
  auto input = win::open_input_desktop(machine, 0, false, kAttachAccess);
  if (!input) return false;
  // The handle is closed when `input` goes, whatever happened; a failed close is ignored.
  return win::set_thread_desktop(machine, input->get()).has_value();
}

bool is_thread_on_input_desktop(win::Machine& machine) {
  auto input = win::open_input_desktop(machine, 0, false, win::kDesktopReadObjects);
  if (!input) return false;
  // The thread's own desktop handle belongs to the system and is not closed.
  auto own = win::get_thread_desktop(machine, win::get_current_thread_id());
  if (!own) return false;
  std::array<std::uint8_t, kDesktopNameBytes> input_name{};
  std::array<std::uint8_t, kDesktopNameBytes> own_name{};
  if (!win::get_user_object_information(machine, input->get(), win::kUoiName, input_name)) return false;
  if (!win::get_user_object_information(machine, *own, win::kUoiName, own_name)) return false;
  return input_name == own_name;
}

// ---- The service role ----

namespace {

constexpr std::chrono::milliseconds kStopPoll{250};
constexpr std::string_view kVersion = PEXOLAN_VERSION;
// The pipe thread ends within its request limit once the flag is set; this is the
// margin beyond that for the join.
constexpr std::chrono::seconds kPipeJoinMargin{5};

const char* text_of(bool value) { return value ? "true" : "false"; }

// One run of the service role: owns the status handle and the pipe thread.
class ServiceRole {
 public:
  ServiceRole(win::Machine& machine, const ServiceRoleOptions& options) : machine_(machine), options_(options) {}

  ~ServiceRole() { join_pipe_thread(); }

  void service_main() {
    append_service_log("service_main iniciado pelo SCM.");
    service_stop_requested.store(false, std::memory_order_relaxed);
    auto handle = win::register_service_ctrl_handler_ex(
        machine_, kServiceName, [this](std::uint32_t control, std::uint32_t event_type) {
          return control_handler(control, event_type);
        });
    const auto raw = handle ? static_cast<std::uint64_t>(*handle) : 0;
    if (raw == 0 || raw == ~std::uint64_t{0}) {
      const win::WinError error = handle ? win::win_error(win::kErrorInvalidHandle) : handle.error();
      append_service_log(fmt::format("RegisterServiceCtrlHandlerExW falhou: {}", win::hresult_text(error)));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      handle_ = *handle;
    }
    report_status(win::kServiceStartPending);
    start_pipe_thread();
    const bool attached = attach_input_desktop(machine_);
    append_service_log(fmt::format("Reportando SERVICE_RUNNING ao SCM (v{}, input_desktop_attached={}).", kVersion,
                                   text_of(attached)));
    report_status(win::kServiceRunning);
    while (!service_stop_requested.load(std::memory_order_relaxed)) sleep(kStopPoll);
    append_service_log("Loop do serviço encerrado; reportando SERVICE_STOPPED.");
    report_status(win::kServiceStopped);
  }

  // Waits for the pipe thread, which ends on its own once the stop flag is set.
  void join_pipe_thread() {
    std::unique_lock lock(mutex_);
    if (!pipe_thread_.joinable()) return;
    const bool ended = pipe_ended_changed_.wait_for(lock, options_.request_limit + kPipeJoinMargin,
                                                    [this] { return pipe_ended_; });
    if (!ended) panic("the ServiceIPC thread did not end after the stop");
    std::thread thread = std::move(pipe_thread_);
    lock.unlock();
    thread.join();
  }

 private:
  std::uint32_t control_handler(std::uint32_t control, std::uint32_t event_type) {
    switch (control) {
      case win::kServiceControlStop:
      case win::kServiceControlShutdown:
        append_service_log(fmt::format("Recebido controle SCM stop/shutdown ({})", control));
        service_stop_requested.store(true, std::memory_order_relaxed);
        report_status(win::kServiceStopPending);
        break;
      case win::kServiceControlSessionChange: {
        const bool attached = attach_input_desktop(machine_);
        append_service_log(
            fmt::format("SCM SessionChange event_type={}, input_desktop_attached={}", event_type, text_of(attached)));
        break;
      }
      default:
        break;
    }
    return win::kNoError;
  }

  void report_status(std::uint32_t state) {
    std::optional<win::ServiceStatusHandle> handle;
    {
      std::lock_guard lock(mutex_);
      handle = handle_;
    }
    if (!handle) return;
    win::ServiceStatusRecord status;
    status.current_state = state;
    if (state == win::kServiceStartPending) {
      status.check_point = 1;
      status.wait_hint = 5000;
    } else if (state == win::kServiceRunning) {
      status.controls_accepted =
          win::kServiceAcceptStop | win::kServiceAcceptShutdown | win::kServiceAcceptSessionChange;
    }
    if (auto sent = win::set_service_status(machine_, *handle, status); !sent) {
      append_service_log(fmt::format("SetServiceStatus(SERVICE_STATUS_CURRENT_STATE({})) falhou: {}", state,
                                     win::hresult_text(sent.error())));
    }
  }

  void start_pipe_thread() {
    std::lock_guard lock(mutex_);
    // A thread that cannot be made panics inside spawn_thread (the crash report).
    pipe_thread_ = spawn_thread("service-ipc", [this] {
      // Marked as ended also when the server panics.
      struct Ended {
        ServiceRole& role;
        ~Ended() {
          std::lock_guard done(role.mutex_);
          role.pipe_ended_ = true;
          role.pipe_ended_changed_.notify_all();
        }
      } ended{*this};
      run_service_ipc_thread(machine_, options_);
    });
  }

  void sleep(std::chrono::milliseconds pause) {
    if (options_.sleep) options_.sleep(pause);
    else std::this_thread::sleep_for(pause);
  }

  win::Machine& machine_;
  const ServiceRoleOptions& options_;
  std::mutex mutex_;
  std::condition_variable pipe_ended_changed_;
  std::optional<win::ServiceStatusHandle> handle_;
  std::thread pipe_thread_;
  bool pipe_ended_ = false;
};

}  // namespace

bool run_service_mode(const std::vector<std::string>& args, win::Machine& machine, const ServiceRoleOptions& options) {
  if (std::find(args.begin(), args.end(), "--service") == args.end()) return false;
  auto exe = win::get_module_file_name(machine);
  append_service_log(
      fmt::format("Processo iniciado com --service (PID={}, exe={}).", ::getpid(), exe ? *exe : std::string()));
  ServiceRole role(machine, options);
  auto dispatched = win::start_service_ctrl_dispatcher(
      machine, {win::ServiceTableEntry{std::string(kServiceName), [&role](const auto&) { role.service_main(); }}});
  if (!dispatched) {
    append_service_log(fmt::format(
        "StartServiceCtrlDispatcherW falhou (erro={}). Se executado manualmente fora do SCM, isso é esperado.",
        win::hresult_text(dispatched.error())));
  }
  role.join_pipe_thread();
  return true;
}

bool run_service_mode(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--service") == args.end()) return false;
  win::Machine machine;
  return run_service_mode(args, machine, ServiceRoleOptions{});
}

}  // namespace pexolan::system
