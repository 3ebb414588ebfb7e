// Job objects with kill-on-close as this system can have them: a keeper process per
// job (this program started with kJobKeeperSwitch) listening on a Unix socket in the
// user's runtime folder. The job handle is a connection to the keeper (close-on-exec);
// peer credentials are checked both ways. Children this program starts get their own
// process group, registered with the keeper unless a breakaway applies; when the last
// member connection closes, however its process ended, the keeper kills those groups
// and ends. The first binder that finds no keeper starts one; the socket's bind
// settles a race between two. A member whose keeper has gone (killed by a kill by
// name, which reaches it as this same executable) starts a new one at its next
// request and hands it the limits it last set; the groups the dead keeper held are
// outside the job from then on. The keeper forgets a group once no process of it
// remains, so that a group id the system reuses later is never killed.
//
// Limits: a child that leaves its process group (setsid, setpgid) escapes the job.
#pragma once

#include "platform/win/machine/win_error.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <spawn.h>
#include <sys/types.h>

namespace pexolan::win {

inline constexpr std::string_view kJobKeeperSwitch = "--pexolan-job-keeper";
inline constexpr std::uint32_t kJobObjectLimitBreakawayOk = 0x00000800;
inline constexpr std::uint32_t kJobObjectLimitSilentBreakawayOk = 0x00001000;
inline constexpr std::uint32_t kJobObjectLimitKillOnJobClose = 0x00002000;
inline constexpr std::uint32_t kCreateBreakawayFromJob = 0x01000000;
inline constexpr std::uint32_t kDetachedProcess = 0x00000008;

// JOBOBJECT_EXTENDED_LIMIT_INFORMATION: 144 bytes; the basic limit flags are the
// 32-bit value at offset 16.
using ExtendedLimitInformation = std::array<std::uint8_t, 144>;
std::uint32_t limit_flags(const ExtendedLimitInformation& info);
void set_limit_flags(ExtendedLimitInformation& info, std::uint32_t flags);

class JobObject {
 public:
  JobObject(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~JobObject();
  JobObject(const JobObject&) = delete;
  JobObject& operator=(const JobObject&) = delete;

  // Sends one request and returns its reply. A keeper that has gone is replaced
  // first (a new keeper at the same socket, given the limits last set through this
  // handle); only a keeper that cannot be replaced, or one that does not answer,
  // fails the request.
  WinResult<std::vector<std::uint8_t>> request(const std::vector<std::uint8_t>& message);
  // The keeper process this handle is connected to (for tests), or -1.
  pid_t keeper_pid();

 private:
  bool reconnect();

  std::mutex mutex_;  // one request and its reply at a time
  int fd_;
  std::filesystem::path path_;
  std::optional<ExtendedLimitInformation> limits_;
};

// CreateJobObjectW: opens the named job (starting its keeper when none runs) or, with
// no name, a job of this process alone.
WinResult<std::shared_ptr<JobObject>> create_job_object(std::optional<std::string_view> name);
WinResult<void> set_information_job_object(JobObject& job, const ExtendedLimitInformation& info);
WinResult<ExtendedLimitInformation> query_information_job_object(JobObject& job);
// AssignProcessToJobObject with the current process: this process is a member for as
// long as its handle (the connection) lives.
WinResult<void> assign_current_process_to_job_object(JobObject& job);

// The job this process was bound to, for the launchers (one process-wide slot).
void set_process_job(std::shared_ptr<JobObject> job);
std::shared_ptr<JobObject> process_job();

// For a launcher about to start a child with the given creation flags, as the system
// decides it: CREATE_BREAKAWAY_FROM_JOB needs BREAKAWAY_OK (else ERROR_ACCESS_DENIED,
// also under SILENT_BREAKAWAY_OK) and then leaves the job; without it the child is
// outside the job under SILENT_BREAKAWAY_OK and in it otherwise (then it is started
// in its own process group and registered afterwards with register_job_child).
WinResult<bool> child_joins_job(std::uint32_t creation_flags = 0);
WinResult<void> register_job_child(pid_t process_group);
// IsProcessInJob with this process's job: whether the keeper holds the group the
// process leads (false without a job).
WinResult<bool> is_process_in_job(pid_t process);

// The posix_spawn attributes of a child this program starts (the system launcher,
// ShellExecuteExW): its own process group when it goes into the job, and a session of
// its own (which also leads a group) with DETACHED_PROCESS. A child started with them
// is handed to started(), which registers its group with the job.
class JobChildSpawn {
 public:
  // Fails as child_joins_job does.
  static WinResult<JobChildSpawn> prepare(std::uint32_t creation_flags = 0);
  JobChildSpawn(JobChildSpawn&&) noexcept = default;
  JobChildSpawn& operator=(JobChildSpawn&&) noexcept = default;
  ~JobChildSpawn() = default;

  const posix_spawnattr_t* attributes() const { return attributes_.get(); }
  bool joins_job() const { return joins_; }
  // A registration the keeper does not answer leaves the child outside the job.
  void started(pid_t child) const;

 private:
  struct Destroy {
    void operator()(posix_spawnattr_t* attributes) const;
  };
  JobChildSpawn(std::unique_ptr<posix_spawnattr_t, Destroy> attributes, bool joins)
      : attributes_(std::move(attributes)), joins_(joins) {}
  std::unique_ptr<posix_spawnattr_t, Destroy> attributes_;
  bool joins_ = false;
};

// The keeper: when `args` start with kJobKeeperSwitch, runs the keeper of the socket
// that follows and returns its exit code; none for any other arguments.
std::optional<int> run_job_keeper_mode(int argc, char** argv);

// Where the keeper of a job listens.
std::filesystem::path job_socket_path(const std::filesystem::path& runtime_dir, std::string_view name);

}  // namespace pexolan::win
