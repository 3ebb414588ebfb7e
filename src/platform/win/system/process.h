// Processes: integrity levels of the machine's processes, this program's image path,
// process handles, and starting this program elevated ("runas").
//
// Integrity levels live in the machine's process table (Machine::set_process_integrity);
// this process starts at high integrity when it runs as root, else at medium.
//
// "runas" starts a real child process after the consent step, which the machine
// answers as scripted (Machine::set_elevation_consent): approved, or refused with
// ERROR_CANCELLED. The child gets the parameters split at blanks as its arguments
// and, on its standard input, the bytes of `private_input` (then end of file), for
// what must not appear on a command line, which every local user can read here.
#pragma once

#include "common/mutex.h"
#include "platform/win/machine/machine.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/win/system/wait_codes.h"

namespace pexolan::win {

inline constexpr std::uint32_t kSecurityMandatoryMediumRid = 0x2000;
inline constexpr std::uint32_t kSecurityMandatoryHighRid = 0x3000;
inline constexpr std::uint32_t kSecurityMandatorySystemRid = 0x4000;
inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;
inline constexpr std::uint32_t kTokenQuery = 0x0008;
inline constexpr std::uint32_t kErrorCancelled = 1223;
inline constexpr std::uint32_t kErrorFileNotFound = 2;

enum class Hprocess : std::uint64_t {};
enum class Htoken : std::uint64_t {};

// OpenProcess: ERROR_INVALID_PARAMETER for a process the machine does not know,
// ERROR_ACCESS_DENIED for one it protects (Machine::protect_process).
WinResult<Hprocess> open_process(Machine& machine, std::uint32_t access, bool inherit, std::uint32_t process_id);
// GetCurrentProcess: the pseudo handle of this process (needs no closing).
Hprocess get_current_process(Machine& machine);
WinResult<Htoken> open_process_token(Machine& machine, Hprocess process, std::uint32_t access);
// GetTokenInformation(TokenIntegrityLevel): the label's size in bytes, then the
// label itself as its SID's sub-authorities (the last one is the integrity RID).
WinResult<std::uint32_t> get_token_integrity_size(Machine& machine, Htoken token);
WinResult<std::vector<std::uint32_t>> get_token_integrity_level(Machine& machine, Htoken token, std::uint32_t size);
// CloseHandle for process and token handles.
WinResult<void> close_handle(Machine& machine, Hprocess process);
WinResult<void> close_handle(Machine& machine, Htoken token);

// GetModuleFileNameW(NULL): the path of this program's executable.
WinResult<std::string> get_module_file_name(Machine& machine);

// Reaps the children whose handles were closed while they ran, each once it ends, on
// one thread of its own (started with the first such child): here a child that ends
// stays a zombie until its parent waits for it, where the system forgets a process
// once its last handle is closed. The thread is joined when the reaper goes; a child
// still running then is left to the process that adopts it when this one ends.
class ChildReaper {
 public:
  ChildReaper();
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  void adopt(pid_t pid);
  // Children taken and not reaped yet.
  std::size_t pending();

 private:
  struct Child {
    pid_t pid;
    int pidfd;  // -1 where the system offers none: then looked at every 50 ms
  };
  void run();
  Mutex mutex_;
  std::vector<Child> children_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  int wake_fd_ = -1;  // an eventfd: a new child or the end
  std::thread thread_;
};

// A started child process. Closing it does not end the process (as on the system);
// a child still running then is left to `reaper`, which reaps it when it ends.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(pid_t pid, std::shared_ptr<ChildReaper> reaper) : pid_(pid), reaper_(std::move(reaper)) {}
  // A process the machine only pretends to run (ScriptedLaunch): ended with
  // `exit_code`, or, without one, running until the end of time.
  static ProcessHandle scripted(std::optional<std::uint32_t> exit_code);
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  bool valid() const { return pid_ > 0 || scripted_ != Scripted::None; }
  pid_t pid() const { return pid_; }
  // The exit code once the process has ended (kept after the first look).
  std::optional<int> exit_code() const { return exited_ ? std::optional<int>(exit_code_) : std::nullopt; }
  void close();

 private:
  friend std::uint32_t wait_for_single_object(ProcessHandle& process, std::chrono::milliseconds timeout);
  enum class Scripted : std::uint8_t { None, Ended, Hangs };
  pid_t pid_ = 0;
  std::shared_ptr<ChildReaper> reaper_;
  Scripted scripted_ = Scripted::None;
  bool exited_ = false;
  int exit_code_ = 0;
};

// WaitForSingleObject on a process: kWaitObject0 once it has ended, kWaitTimeout while
// it runs after `timeout`, kWaitFailed for a closed handle.
std::uint32_t wait_for_single_object(ProcessHandle& process, std::chrono::milliseconds timeout);

inline constexpr std::uint32_t kSeeMaskNoCloseProcess = 0x00000040;
inline constexpr std::uint32_t kSeeMaskNoAsync = 0x00000100;
inline constexpr std::uint32_t kSeeMaskFlagNoUi = 0x00000400;


// The most private input a started process can be given (it must fit a pipe's buffer).
inline constexpr std::size_t kPrivateInputLimit = 4096;

struct ShellExecuteInfo {
  std::uint32_t size = 112;
  std::uint32_t mask = 0;
  std::string verb;
  std::string file;
  std::string parameters;
  std::uint32_t show = 0;  // SW_HIDE
  std::string private_input;  // given to the child on its standard input
};

// What "runas" of a file of a given name does instead of starting it: `effect` runs
// (what the program would do to the machine, such as putting a driver in place), then
// the process it returns has ended with `exit_code`, runs on without end (`hangs`),
// or no process handle comes back at all (`no_handle`). Installers are scripted this
// way: nothing the program downloaded is ever executed here.
struct ScriptedLaunch {
  std::uint32_t exit_code = 0;
  bool hangs = false;
  bool no_handle = false;
  std::function<void()> effect;
};

// ShellExecuteW: the older form, built on ShellExecuteExW without a process handle.
// Its result is the instance value: above 32 on success, else an SE_ERR code (a
// refused consent is SE_ERR_ACCESSDENIED, 5; a missing program SE_ERR_FNF, 2).
inline constexpr std::intptr_t kSeErrFileNotFound = 2;
inline constexpr std::intptr_t kSeErrAccessDenied = 5;
inline constexpr std::intptr_t kSeErrOutOfMemory = 8;
inline constexpr std::intptr_t kSeErrNoAssociation = 31;
std::intptr_t shell_execute(Machine& machine, std::string_view verb, std::string_view file,
                            std::string_view parameters, std::string_view directory, std::uint32_t show);

// TerminateProcess: ends the process at once (its exit code is `exit_code` on the
// system; here the process ends by SIGKILL).
WinResult<void> terminate_process(ProcessHandle& process, std::uint32_t exit_code);

// ShellExecuteExW: with the verb "runas", asks for consent and starts `file` (or
// carries out its ScriptedLaunch, Machine::script_launch); the
// process handle comes back when SEE_MASK_NOCLOSEPROCESS is set (else an invalid
// one). Other verbs fail with ERROR_NOT_SUPPORTED; a missing program with
// ERROR_FILE_NOT_FOUND.
WinResult<ProcessHandle> shell_execute_ex(Machine& machine, const ShellExecuteInfo& info);

}  // namespace pexolan::win
