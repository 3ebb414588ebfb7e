/*
 * Models Windows job objects on Linux with one keeper process per job, reached over a Unix socket.
 * An open connection is membership: when the last one closes, even because its process died, the
 * keeper ends and kills the registered process groups if the kill-on-close flag is set.
 * create_job_object() connects to a keeper or starts this same executable as one, so the program's
 * start-up has to pass its arguments to run_job_keeper_mode(). JobObject::request() carries the
 * messages and replaces a keeper that has gone. For a child process, JobChildSpawn::prepare()
 * decides on membership before the spawn and started() registers its group afterwards.
 */
#include "platform/win/system/job_object.h"

#include "common/encoding.h"
#include "common/log.h"
#include "platform/win/system/user_runtime_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace pexolan::win {

namespace {

using namespace std::chrono_literals;

// The flags fill bytes 16 to 19 of the limit record; the keeper stores and returns the other bytes
// without reading them.
constexpr std::size_t kLimitFlagsOffset = 16;
constexpr auto kKeeperStart = 5s;            // a started keeper takes its socket within this
constexpr auto kKeeperIdle = 10s;            // a keeper nobody joins ends after this
constexpr std::uint32_t kReplyTimeoutMs = 2000;
// The first byte of a message names the request. kSet is followed by the whole limit record,
// kGroup and kMember by a pid_t, and kQuery and kAssign stand alone. kQuery is answered with the
// record itself, the others with a single byte.
constexpr char kQuery = 'Q', kSet = 'S', kGroup = 'G', kAssign = 'A', kMember = 'M', kOk = 'K', kNo = 'N';

std::mutex& job_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<JobObject>& job_slot() {
  static std::shared_ptr<JobObject> slot;
  return slot;
}

std::optional<sockaddr_un> keeper_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating zero must fit too: with Linux's 108-byte sun_path, the longest path is 107
  // bytes. Refusing a longer one avoids binding to a cut name.
  if (text.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Used from both ends: a member checks the keeper it reached, and the keeper checks each process
// it accepts.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// A connection to the keeper at `path`, checked to run as this user; -1 when none.
int connect_keeper(const std::filesystem::path& path) {
  auto addr = keeper_address(path);
  if (!addr) return -1;
  // SEQPACKET keeps message borders, so one send is one receive and no length field is needed.
  // CLOEXEC matters because a child that inherited this descriptor would keep the job alive after
  // its members had gone.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 || !same_user(fd)) {
    ::close(fd);
    return -1;
  }
  // Without a limit, a keeper that hangs would block the caller, and request() holds its mutex
  // meanwhile.
  timeval timeout{kReplyTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

// Starts this program as the keeper of `path`, outside this process's group and
// session, with nothing of ours open.
bool start_keeper(const std::filesystem::path& path) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  // All strings are built before the fork, because the child of a threaded process may only make
  // async-signal-safe calls until it executes a program.
  std::string switch_text(kJobKeeperSwitch);
  std::string path_text = path.string();
  char* argv[] = {exe, switch_text.data(), path_text.data(), nullptr};
  // Forks twice: the first child starts a new session and leaves at once, so the wait below is
  // short. The keeper is then no child of this process and needs no reaping here.
  const pid_t first = ::fork();
  if (first < 0) return false;
  if (first == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    // The standard streams go to /dev/null and everything from 3 up is closed, so the keeper holds
    // no pipe or job connection of this process.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::close_range(3, ~0U, 0);
    ::execv(exe, argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  // Says only that the first fork worked. If the second fork or the exec fails, open_keeper()
  // finds out when its deadline passes.
  return true;
}

// A connection to the keeper at `path`, started when none serves it; an error when
// none could be started or none took its socket in time.
WinResult<int> open_keeper(const std::filesystem::path& path) {
  int fd = connect_keeper(path);
  if (fd >= 0) return fd;
  if (!start_keeper(path)) return win_error(kErrorNotEnoughMemory);
  // The new keeper still has to start and bind its socket, so the connection is tried every 5 ms.
  // If two processes start keepers at once, one keeper wins the socket and both processes connect
  // to it.
  const auto deadline = std::chrono::steady_clock::now() + kKeeperStart;
  while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    fd = connect_keeper(path);
  }
  if (fd < 0) return win_error(kErrorGenFailure);
  return fd;
}

// The difference decides on a retry: request() reconnects when the keeper is gone, but not when it
// is merely silent, since a silent keeper may have acted on the message.
enum class Exchange { kAnswered, kKeeperGone, kNoAnswer };

Exchange exchange(int fd, const std::vector<std::uint8_t>& message, std::vector<std::uint8_t>& reply) {
  // A missing connection counts as a gone keeper, so the next request tries to reconnect after an
  // earlier failure.
  if (fd < 0) return Exchange::kKeeperGone;
  if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
    return Exchange::kKeeperGone;
  }
  // Room for the largest reply, the limit record. SEQPACKET drops whatever does not fit, so a
  // larger record would need a larger buffer here and in run_keeper().
  reply.resize(256);
  const ssize_t got = ::recv(fd, reply.data(), reply.size(), 0);
  if (got > 0) {
    reply.resize(static_cast<std::size_t>(got));
    return Exchange::kAnswered;
  }
  // A closed connection is a keeper that ended; a time-out is one that is still
  // there but did not answer.
  return got == 0 || errno == ECONNRESET ? Exchange::kKeeperGone : Exchange::kNoAnswer;
}

// Drops the groups of which no process remains: the system may give their ids to
// new processes, which must not be killed with this job.
void forget_ended_groups(std::set<pid_t>& groups) {
  // Signal 0 tests for existence without sending anything. Only ESRCH means the group is empty;
  // with EPERM it still exists and stays.
  std::erase_if(groups, [](pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; });
}

// Returns the listening socket, -1 on failure, or -2 when another keeper already serves the path.
int keeper_listen(const std::filesystem::path& path) {
  auto addr = keeper_address(path);
  if (!addr) return -1;
  // The second attempt is for a stale socket file: bind() refuses a path that exists, even with no
  // process behind it, so the file is removed first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      ::chmod(path.c_str(), 0600);
      if (::listen(fd, 16) == 0) return fd;
      ::close(fd);
      return -1;
    }
    ::close(fd);
    if (errno != EADDRINUSE) return -1;
    // Another keeper serves this job: it won the race. Else the socket is stale.
    if (int other = connect_keeper(path); other >= 0) {
      ::close(other);
      return -2;
    }
    ::unlink(path.c_str());
  }
  return -1;
}

int run_keeper(const std::filesystem::path& path) {
  const int listener = keeper_listen(path);
  // Losing the race is a normal end, since the process that started this keeper connects to the
  // winner.
  if (listener == -2) return 0;
  if (listener < 0) return 1;
  ExtendedLimitInformation limits{};
  std::set<pid_t> groups;
  std::vector<int> members;
  // Keeps the loop from ending before the first member arrives, when the member list is still
  // empty.
  bool joined = false;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // Done every round, at least about once a second thanks to the poll timeout, so the id of an
    // ended group does not linger until the system gives it to new processes.
    forget_ended_groups(groups);
    // Rebuilt each round with the listener at index 0 and the members after it. A member accepted
    // below is not in this list; its first message waits for the next round.
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (int m : members) fds.push_back({m, POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), 1000);
    if (ready < 0 && errno != EINTR) break;
    if (!joined && std::chrono::steady_clock::now() - started > kKeeperIdle) break;
    if (fds[0].revents & POLLIN) {
      int member = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (member >= 0) {
        if (same_user(member)) {
          members.push_back(member);
          joined = true;
        } else {
          ::close(member);
        }
      }
    }
    // Walks the poll list and not the members, so removing a member below does not disturb the
    // loop.
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      std::uint8_t message[256];
      const ssize_t got = ::recv(fds[i].fd, message, sizeof(message), MSG_DONTWAIT);
      if (got > 0) {
        std::vector<std::uint8_t> reply{static_cast<std::uint8_t>(kOk)};
        if (message[0] == kQuery) {
          reply.assign(limits.begin(), limits.end());
        } else if (message[0] == kSet && got == 1 + static_cast<ssize_t>(limits.size())) {
          std::memcpy(limits.data(), message + 1, limits.size());
        } else if (message[0] == kGroup && got == 1 + static_cast<ssize_t>(sizeof(pid_t))) {
          pid_t group = 0;
          std::memcpy(&group, message + 1, sizeof(group));
          // Group 1 would turn the final kill into kill(-1), which signals every process this user
          // may signal, and 0 would mean the keeper's own group.
          if (group > 1) groups.insert(group);
        } else if (message[0] == kMember && got == 1 + static_cast<ssize_t>(sizeof(pid_t))) {
          pid_t group = 0;
          std::memcpy(&group, message + 1, sizeof(group));
          // Compares with registered group ids, so it says yes for the leader of a group but not
          // for other processes in it.
          if (!groups.contains(group)) reply.assign(1, kNo);
        } else if (message[0] != kAssign) {
          // Reached by unknown letters and by messages of the wrong length. kAssign keeps the
          // plain yes because the connection already makes its sender a member.
          reply.assign(1, 'E');
        }
        (void)::send(fds[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      ::close(fds[i].fd);
      // Reached when the other end has closed or the connection failed; either way that member has
      // left the job.
      std::erase(members, fds[i].fd);
    }
    if (joined && members.empty()) break;
  }
  // The last member has gone: nobody may join this job any more, and its groups end.
  ::unlink(path.c_str());
  ::close(listener);
  if ((limit_flags(limits) & kJobObjectLimitKillOnJobClose) != 0) {
    // Checked once more right before the kill, since a group may have ended since the top of the
    // loop.
    forget_ended_groups(groups);
    for (pid_t group : groups) ::kill(-group, SIGKILL);
  }
  return 0;
}

}  // namespace

std::uint32_t limit_flags(const ExtendedLimitInformation& info) {
  std::uint32_t flags = 0;
  // Copied bytewise because the record is a byte array with no promised alignment.
  std::memcpy(&flags, info.data() + kLimitFlagsOffset, sizeof(flags));
  return flags;
}

void set_limit_flags(ExtendedLimitInformation& info, std::uint32_t flags) {
  std::memcpy(info.data() + kLimitFlagsOffset, &flags, sizeof(flags));
}

JobObject::~JobObject() {
  // Closing the connection is what leaves the job, so for the last member this may end every
  // registered group.
  if (fd_ >= 0) ::close(fd_);
}

// Expects the caller to hold mutex_, and therefore calls exchange() directly and not request().
bool JobObject::reconnect() {
  if (fd_ >= 0) ::close(fd_);
  auto fd = open_keeper(path_);
  fd_ = fd ? *fd : -1;
  if (fd_ < 0) return false;
  // A new keeper starts with an all-zero record, so the last accepted limits are sent again;
  // without this, kill-on-close would be lost.
  if (limits_) {
    std::vector<std::uint8_t> set{static_cast<std::uint8_t>(kSet)};
    set.insert(set.end(), limits_->begin(), limits_->end());
    std::vector<std::uint8_t> reply;
    if (exchange(fd_, set, reply) != Exchange::kAnswered) return false;
  }
  return true;
}

WinResult<std::vector<std::uint8_t>> JobObject::request(const std::vector<std::uint8_t>& message) {
  // Held across sending and receiving, so that two threads cannot take each other's replies.
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> reply;
  Exchange outcome = exchange(fd_, message, reply);
  // Retries once. If the new keeper fails as well, the caller gets an invalid handle error.
  if (outcome == Exchange::kKeeperGone && reconnect()) outcome = exchange(fd_, message, reply);
  if (outcome != Exchange::kAnswered) return win_error(kErrorInvalidHandle);
  // Only limits the keeper has accepted are remembered for reconnect(), so a refused record is
  // never replayed.
  if (message.size() == 1 + std::tuple_size_v<ExtendedLimitInformation> && message[0] == kSet && reply.size() == 1 &&
      reply[0] == kOk) {
    limits_.emplace();
    std::memcpy(limits_->data(), message.data() + 1, limits_->size());
  }
  return reply;
}

pid_t JobObject::keeper_pid() {
  std::lock_guard lock(mutex_);
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (fd_ < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return cred.pid;
}

// 40 bytes become at most 80 digits, which leaves part of the socket address limit for the folder.
// The name "ab" gives job-6162.sock.
std::filesystem::path job_socket_path(const std::filesystem::path& runtime_dir, std::string_view name) {
  // The name's bytes as hex keep any character out of the path; long names are cut.
  std::string hex = hex_lower(name.substr(0, 40));
  return runtime_dir / ("job-" + hex + ".sock");
}

WinResult<std::shared_ptr<JobObject>> create_job_object(std::optional<std::string_view> name) {
  auto dir = user_runtime_dir();
  if (!dir) return win_error(kErrorAccessDenied);
  static std::atomic<std::uint32_t> private_jobs{0};
  // The process id and a counter keep unnamed jobs apart, as in job-private-4242-0.sock. They
  // cannot meet a named job, because "private" is not hexadecimal.
  const std::filesystem::path path =
      name ? job_socket_path(*dir, *name)
           : *dir / ("job-private-" + std::to_string(::getpid()) + "-" + std::to_string(private_jobs++) + ".sock");
  auto fd = open_keeper(path);
  if (!fd) return fd.error();
  // The job object takes over the descriptor and closes it in its destructor.
  return std::make_shared<JobObject>(*fd, path);
}

WinResult<void> set_information_job_object(JobObject& job, const ExtendedLimitInformation& info) {
  std::vector<std::uint8_t> message{static_cast<std::uint8_t>(kSet)};
  message.insert(message.end(), info.begin(), info.end());
  auto reply = job.request(message);
  if (!reply) return reply.error();
  if (reply->size() != 1 || (*reply)[0] != kOk) return win_error(kErrorInvalidParameter);
  return win_ok();
}

WinResult<ExtendedLimitInformation> query_information_job_object(JobObject& job) {
  auto reply = job.request({static_cast<std::uint8_t>(kQuery)});
  if (!reply) return reply.error();
  ExtendedLimitInformation info{};
  // The length tells a limit record from a one-byte refusal.
  if (reply->size() != info.size()) return win_error(kErrorInvalidParameter);
  std::memcpy(info.data(), reply->data(), info.size());
  return info;
}

// The connection already makes this process a member, so the request only confirms that a keeper
// answers.
WinResult<void> assign_current_process_to_job_object(JobObject& job) {
  auto reply = job.request({static_cast<std::uint8_t>(kAssign)});
  if (!reply) return reply.error();
  return win_ok();
}

void set_process_job(std::shared_ptr<JobObject> job) {
  std::lock_guard lock(job_mutex());
  // The slot's reference keeps the connection open, and with it the membership, after the caller
  // drops its own.
  job_slot() = std::move(job);
}

// Returns a copy of the pointer, so the job stays alive during a request even if the slot is
// replaced, and the lock is not held while waiting for the keeper.
std::shared_ptr<JobObject> process_job() {
  std::lock_guard lock(job_mutex());
  return job_slot();
}

WinResult<bool> child_joins_job(std::uint32_t creation_flags) {
  auto job = process_job();
  if (!job) return false;
  auto info = query_information_job_object(*job);
  if (!info) return info.error();
  const std::uint32_t flags = limit_flags(*info);
  // A child that asks to break away either may, and stays outside, or is refused. One that does
  // not ask joins unless silent breakaway is set.
  if ((creation_flags & kCreateBreakawayFromJob) != 0) {
    if ((flags & kJobObjectLimitBreakawayOk) != 0) return false;
    return win_error(kErrorAccessDenied);
  }
  return (flags & kJobObjectLimitSilentBreakawayOk) == 0;
}

// Expects the id of a process group, because the keeper later signals it as a group. Without a job
// there is nothing to register, and that counts as success.
WinResult<void> register_job_child(pid_t process_group) {
  auto job = process_job();
  if (!job) return win_ok();
  std::vector<std::uint8_t> message{static_cast<std::uint8_t>(kGroup)};
  message.resize(1 + sizeof(pid_t));
  std::memcpy(message.data() + 1, &process_group, sizeof(pid_t));
  auto reply = job->request(message);
  if (!reply) return reply.error();
  return win_ok();
}

WinResult<bool> is_process_in_job(pid_t process) {
  auto job = process_job();
  if (!job) return false;
  std::vector<std::uint8_t> message{static_cast<std::uint8_t>(kMember)};
  message.resize(1 + sizeof(pid_t));
  std::memcpy(message.data() + 1, &process, sizeof(pid_t));
  auto reply = job->request(message);
  if (!reply) return reply.error();
  if (reply->size() != 1) return win_error(kErrorInvalidParameter);
  return (*reply)[0] == kOk;
}

void JobChildSpawn::Destroy::operator()(posix_spawnattr_t* attributes) const {
  ::posix_spawnattr_destroy(attributes);
  delete attributes;
}

WinResult<JobChildSpawn> JobChildSpawn::prepare(std::uint32_t creation_flags) {
  auto joins = child_joins_job(creation_flags);
  // Access denied is kept apart because it is the job's own refusal of a breakaway and must stop
  // the start.
  if (!joins && joins.error().code() != kErrorAccessDenied) {
    // The job's keeper is gone and no new one could be started: the program still
    // starts, outside the job.
    log_line(LogLevel::Warn, "process_manager", "Starting a process outside the job: " + joins.error().text());
    joins = false;
  }
  if (!joins) return joins.error();
  // Held by a plain pointer until the initialisation succeeds, since Destroy would otherwise call
  // posix_spawnattr_destroy() on attributes that were never set up.
  auto storage = std::make_unique<posix_spawnattr_t>();
  if (::posix_spawnattr_init(storage.get()) != 0) return win_error(kErrorNotEnoughMemory);
  std::unique_ptr<posix_spawnattr_t, Destroy> attributes(storage.release());
  // Both branches make the child lead its own group, so its process id is also its group id. They
  // exclude each other because a session leader may not change its group.
  if ((creation_flags & kDetachedProcess) != 0) {
    // A session leader leads its own group, which is what the job registers.
    ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSID);
  } else if (*joins) {
    ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(attributes.get(), 0);
  }
  return JobChildSpawn(std::move(attributes), *joins);
}

// To be called after the spawn with the new process id, which prepare() made the group id of a
// joining child.
void JobChildSpawn::started(pid_t child) const {
  if (joins_) (void)register_job_child(child);
}

std::optional<int> run_job_keeper_mode(int argc, char** argv) {
  // An empty result means a normal start; otherwise the value is the exit code, returned only when
  // the keeper has ended.
  if (argc < 3 || std::string_view(argv[1]) != kJobKeeperSwitch) return std::nullopt;
  ::signal(SIGPIPE, SIG_IGN);
  return run_keeper(argv[2]);
}

}  // namespace pexolan::win
