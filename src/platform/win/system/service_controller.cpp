/*
 * Acts as a service manager on a Unix socket: it keeps a table of services, starts their
 * processes, passes controls to them and answers in the text form of sc. The accept thread gives
 * each connection a thread, and the first line sets its role: "SC n" brings one command and gets
 * one reply, while "HELLO pid name" is a service's dispatcher, which then sends STATUS and DONE
 * lines. Another thread waits for each started process. These threads share the table under one
 * mutex and announce what they record through one condition variable, on which start, control and
 * the public waits sleep.
 */
#include "platform/win/system/service_controller.h"

#include "platform/win/system/process.h"

#include "common/file_replace.h"
#include "common/panic.h"
#include "common/unique_fd.h"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace pexolan::win {

namespace {

// How long a start waits for the greeting of a service process that has already ended.
constexpr std::chrono::seconds kGreetingGrace{5};


constexpr std::size_t kLineLimit = 4096;
// Arguments a connection announces beyond this number are not read.
constexpr std::size_t kArgumentLimit = 64;

// A pid of 0 means no process. The fields pid, connected and link describe the present process and
// are reset when it ends, while reached_dispatcher, statuses and exit_code outlast it so that
// callers can still ask about it. Entries are read and changed under Impl::mutex.
struct ServiceEntry {
  std::string bin_path;
  std::uint32_t start_type = 3;  // 2 auto, 3 demand, 4 disabled
  std::string account = "LocalSystem";
  std::string display_name;
  std::string description;
  ServiceStatusRecord status{kServiceWin32OwnProcess, kServiceStopped, 0, 0, 0, 0, 0};
  pid_t pid = 0;
  bool connected = false;
  // The process of the last start reached the dispatcher (it stays true after that
  // process ended, so a service that stops at once still started).
  bool reached_dispatcher = false;
  int link = -1;  // the dispatcher's socket while connected
  bool child = false;  // started by this controller (else a process that connected on its own)
  // The reports since the last start, in order of arrival.
  std::vector<ServiceStatusRecord> statuses;
  // It is not reset by a start, so control compares it with the count taken just before sending.
  std::uint64_t controls_done = 0;
  // Deleting a service with a live process only sets this; the entry leaves the table when that
  // process ends or, if it connected on its own, when it disconnects.
  bool marked_for_delete = false;
  std::optional<int> exit_code;
};

std::string error_text(std::string_view operation, std::uint32_t code) {
  const std::string message = win_error(code).text();
  // The message without its " (os error N)" tail.
  const auto cut = message.rfind(" (os error ");
  // If the message has no such tail, cut is npos and substr keeps all of it.
  return fmt::format("[SC] {} FAILED {}:\n\n{}\n\n", operation, code, message.substr(0, cut));
}

// The error code doubles as the exit code of the reply, so a client gets it both as a number and
// in the text.
ScReply failure(std::string_view operation, std::uint32_t code) {
  return ScReply{static_cast<int>(code), error_text(operation, code)};
}

std::string_view state_name(std::uint32_t state) {
  switch (state) {
    case kServiceStopped: return "STOPPED";
    case kServiceStartPending: return "START_PENDING";
    case kServiceStopPending: return "STOP_PENDING";
    case kServiceRunning: return "RUNNING";
    default: return "UNKNOWN";
  }
}

std::string_view start_type_name(std::uint32_t type) {
  switch (type) {
    case 2: return "AUTO_START";
    case 3: return "DEMAND_START";
    case 4: return "DISABLED";
    default: return "UNKNOWN";
  }
}

// Reads a live table entry, so callers hold the mutex. The process id appears in the extended
// form, used by queryex and by a successful start.
std::string query_text(const std::string& name, const ServiceEntry& e, bool extended) {
  const auto& s = e.status;
  std::string flags = fmt::format("({}, NOT_PAUSABLE, {})",
                                  (s.controls_accepted & kServiceAcceptStop) ? "STOPPABLE" : "NOT_STOPPABLE",
                                  (s.controls_accepted & kServiceAcceptShutdown) ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
  std::string text = fmt::format(
      "\nSERVICE_NAME: {}\n"
      "        TYPE               : {:x}  WIN32_OWN_PROCESS\n"
      "        STATE              : {}  {}\n"
      "                                {}\n"
      "        WIN32_EXIT_CODE    : {}  (0x{:x})\n"
      "        SERVICE_EXIT_CODE  : {}  (0x{:x})\n"
      "        CHECKPOINT         : 0x{:x}\n"
      "        WAIT_HINT          : 0x{:x}\n",
      name, s.service_type, s.current_state, state_name(s.current_state), flags, s.win32_exit_code,
      s.win32_exit_code, s.service_specific_exit_code, s.service_specific_exit_code, s.check_point, s.wait_hint);
  if (extended) text += fmt::format("        PID                : {}\n        FLAGS              :\n", e.pid);
  return text;
}

// The type and error control lines are fixed text, since create takes no setting for them.
std::string config_text(const std::string& name, const ServiceEntry& e) {
  return fmt::format(
      "[SC] QueryServiceConfig SUCCESS\n\n"
      "SERVICE_NAME: {}\n"
      "        TYPE               : 10  WIN32_OWN_PROCESS\n"
      "        START_TYPE         : {}   {}\n"
      "        ERROR_CONTROL      : 1   NORMAL\n"
      "        BINARY_PATH_NAME   : {}\n"
      "        LOAD_ORDER_GROUP   :\n"
      "        TAG                : 0\n"
      "        DISPLAY_NAME       : {}\n"
      "        DEPENDENCIES       :\n"
      "        SERVICE_START_NAME : {}\n",
      name, e.start_type, start_type_name(e.start_type), e.bin_path, e.display_name, e.account);
}

// The program and arguments of a binary path: a leading double-quoted path, then
// words split at blanks.
std::vector<std::string> command_of(const std::string& bin_path) {
  // `"/opt/my app/svc" -k run` gives "/opt/my app/svc", "-k" and "run". Quotes count only at the
  // very start: a quoted word further on is still split at its blanks and keeps its quote marks.
  // An opening quote without its partner takes the whole rest as the program.
  std::vector<std::string> words;
  std::string_view rest = bin_path;
  if (!rest.empty() && rest.front() == '"') {
    const auto close = rest.find('"', 1);
    words.emplace_back(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    rest = close == std::string_view::npos ? std::string_view{} : rest.substr(close + 1);
  }
  std::istringstream stream{std::string(rest)};
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

// One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has gone
// into a false result; otherwise SIGPIPE could end this whole process.
bool send_text_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads lines from a socket.
class LineReader {
 public:
  // The descriptor is borrowed, not closed here. A read may take in bytes beyond the current line,
  // so everything read from one connection must go through the same reader.
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      // Tested before each read, so an unfinished line can reach at most 4096 + 1024 = 5120 bytes
      // before it is given up.
      if (buffer_.size() > kLineLimit) return std::nullopt;
      std::array<char, 1024> chunk;
      const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      // Bytes after the last newline are not returned as a line when the peer closes; rest still
      // hands them out.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }
  // Starts with what next has already taken from the socket, then reads until the peer stops
  // sending; a read error ends it the same way.
  std::string rest() {
    std::string all = std::move(buffer_);
    std::array<char, 4096> chunk;
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return all;
      all.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// The whole word must be digits that fit 32 bits: "12x", "-1", an empty word and 4294967296 are
// all refused.
std::optional<std::uint32_t> number(std::string_view word) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

UniqueFd unix_socket(const std::filesystem::path& path, bool listen) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The path must leave one byte of sun_path free for the terminating zero, which is there already
  // because the address starts zeroed.
  if (text.empty() || text.size() >= sizeof address.sun_path) return UniqueFd();
  std::memcpy(address.sun_path, text.data(), text.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  if (listen) {
    // bind creates the socket file and fails if the path already exists, so the path must be free
    // beforehand; the controller's destructor removes it again.
    if (::bind(fd.get(), raw, sizeof address) != 0 || ::listen(fd.get(), 64) != 0) return UniqueFd();
  } else if (::connect(fd.get(), raw, sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

}  // namespace

// The mutex guards table, stopping, threads and connection_fds. The socket path, options and
// listener are set before the first thread starts and are not replaced afterwards, so they are
// read without it.
struct ServiceController::Impl {
  std::filesystem::path socket_path;
  ServiceControllerOptions options;
  UniqueFd listener;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, ServiceEntry> table;
  bool stopping = false;
  std::thread accept_thread;
  std::vector<std::thread> threads;  // connections and process waiters
  std::vector<int> connection_fds;

  void accept_loop() {
    for (;;) {
      // The blocking call runs without the mutex. Once the mutex is held, stopping decides: a
      // connection is either recorded before the destructor walks connection_fds, or closed right
      // here.
      const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mutex);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        // These two concern one interrupted call or one lost peer, so the loop goes on.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Recorded under the same lock that starts its thread, so the destructor can always wake a
      // thread blocked on this descriptor.
      connection_fds.push_back(fd);
      threads.push_back(spawn_thread("scm-connection", [this, fd] { serve_connection(fd); }));
    }
  }

  void serve_connection(int fd) {
    LineReader reader(fd);
    auto first = reader.next();
    if (first && first->rfind("SC ", 0) == 0) {
      auto count = number(std::string_view(*first).substr(3));
      std::vector<std::string> args;
      // "SC 2" is followed by two lines, one per argument. An unreadable count leaves the list
      // empty, which sc answers with 87.
      for (std::uint32_t i = 0; count && i < *count && i < kArgumentLimit; ++i) {
        auto arg = reader.next();
        if (!arg) break;
        args.push_back(std::move(*arg));
      }
      // Called without the mutex, because sc and the methods below it take it themselves and it is
      // not recursive.
      ScReply reply = sc(args);
      // The client reads the exit code from this line and takes all bytes after it as the text.
      // That text has no length, so shutting down the sending side is what marks its end.
      send_text_all(fd, fmt::format("EXIT {}\n", reply.exit_code));
      send_text_all(fd, reply.out);
      ::shutdown(fd, SHUT_WR);
    } else if (first && first->rfind("HELLO ", 0) == 0) {
      serve_dispatcher(fd, reader, *first);
    }
    // Removing and closing happen under one lock; otherwise the destructor could shut down a
    // number that had been closed and given to another descriptor.
    std::lock_guard lock(mutex);
    std::erase(connection_fds, fd);
    ::close(fd);
  }

  // The caller holds the mutex. The pointer holds until the entry is erased, since a map does not
  // move its nodes.
  ServiceEntry* find_by_pid(pid_t pid) {
    for (auto& [name, entry] : table) {
      if (entry.pid == pid) return &entry;
    }
    return nullptr;
  }

  void serve_dispatcher(int fd, LineReader& reader, const std::string& hello) {
    std::istringstream words(hello.substr(6));
    pid_t pid = 0;
    std::string name;
    words >> pid >> name;
    {
      std::lock_guard lock(mutex);
      ServiceEntry* entry = find_by_pid(pid);
      auto named = table.find(name);
      if (named == table.end()) return;
      if (!entry && named->second.pid == 0) {
        // A dispatcher this controller did not start (a test's own process): taken
        // as the service's process while it stays connected.
        entry = &named->second;
        entry->pid = pid;
        entry->child = false;
        entry->statuses.clear();
      }
      // The pid and the name must lead to the same entry: a started process cannot greet under
      // another service's name, and a process from elsewhere cannot take over a service that
      // already has one.
      if (entry != &named->second) return;
      entry->connected = true;
      entry->reached_dispatcher = true;
      entry->link = fd;
    }
    changed.notify_all();
    // The blocking read runs without the mutex, so the entry is looked up again for each line:
    // meanwhile the process may have been recorded as ended or its service erased.
    while (auto line = reader.next()) {
      std::lock_guard lock(mutex);
      ServiceEntry* entry = find_by_pid(pid);
      if (!entry) break;
      if (line->rfind("STATUS ", 0) == 0) {
        // A report that cannot be parsed is ignored and the connection stays up.
        if (auto status = parse_status_line(std::string_view(*line).substr(7))) {
          entry->status = *status;
          entry->statuses.push_back(*status);
        }
      } else if (line->rfind("DONE ", 0) == 0) {
        ++entry->controls_done;
      }
      changed.notify_all();
    }
    std::lock_guard lock(mutex);
    if (ServiceEntry* entry = find_by_pid(pid)) {
      entry->connected = false;
      entry->link = -1;
      // For a process that connected on its own, the end of the link is its end. For a child the
      // pid stays, because wait_process still has to record the exit code and reset the entry.
      if (!entry->child) {
        entry->pid = 0;
        if (entry->status.current_state != kServiceStopped) entry->status.current_state = kServiceStopped;
        if (entry->marked_for_delete) table.erase(name);
      }
    }
    changed.notify_all();
  }

  // Runs on its own thread for one started process. The wait for the process itself happens
  // without the mutex, so the table stays usable while the service runs.
  void wait_process(pid_t pid, std::string name) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::unique_lock lock(mutex);
    // What the process sent before it ended (its last reports, STOPPED among them) is
    // the manager's before its end is, as SetServiceStatus returns once recorded: the
    // reader of its link takes every line up to the link's end first. A process that
    // never greeted is taken as ended after the grace.
    changed.wait_for(lock, kGreetingGrace, [&] {
      auto entry = table.find(name);
      return entry == table.end() || entry->second.pid != pid ||
             (entry->second.reached_dispatcher && !entry->second.connected);
    });
    auto found = table.find(name);
    // The mutex was released during the wait, so the entry is looked up afresh, and the pid test
    // keeps this thread from resetting an entry that no longer belongs to its process.
    if (found != table.end() && found->second.pid == pid) {
      ServiceEntry& e = found->second;
      e.pid = 0;
      e.connected = false;
      e.link = -1;
      e.status.current_state = kServiceStopped;
      e.status.controls_accepted = 0;
      // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
      e.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (e.marked_for_delete) table.erase(found);
    }
    changed.notify_all();
  }

  ScReply create(const std::vector<std::string>& args) {
    if (args.size() < 2) return ScReply{87, "[SC] CreateService FAILED 87:\n\nThe parameter is incorrect.\n\n"};
    ServiceEntry entry;
    entry.display_name = args[1];
    // Settings come as pairs, the key with its "=" in one argument and the value in the next, as
    // in "binPath=" "/opt/svc". Unknown keys are skipped, and so is a last key without a value. A
    // start value other than "auto" or "disabled" means demand start.
    for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
      const std::string& key = args[i];
      const std::string& value = args[i + 1];
      if (key == "binPath=") entry.bin_path = value;
      else if (key == "DisplayName=") entry.display_name = value;
      else if (key == "obj=") entry.account = value;
      else if (key == "start=") entry.start_type = value == "auto" ? 2 : value == "disabled" ? 4 : 3;
    }
    if (entry.bin_path.empty()) return ScReply{87, "[SC] CreateService FAILED 87:\n\nThe parameter is incorrect.\n\n"};
    std::lock_guard lock(mutex);
    if (auto found = table.find(args[1]); found != table.end()) {
      // A service marked for deletion still holds its name, so it cannot be created again until
      // its process is gone; that case gets a code of its own.
      return failure("CreateService", found->second.marked_for_delete ? 1072 : kErrorServiceExists);
    }
    table.emplace(args[1], std::move(entry));
    return ScReply{0, "[SC] CreateService SUCCESS\n"};
  }

  ScReply start_service(const std::string& name) {
    std::unique_lock lock(mutex);
    auto found = table.find(name);
    if (found == table.end()) return failure("StartService", kErrorServiceDoesNotExist);
    ServiceEntry& e = found->second;
    // A service marked for deletion still has its process, so it is refused here as well.
    if (e.pid != 0) return failure("StartService", kErrorServiceAlreadyRunning);
    if (e.start_type == 4) return failure("StartService", 1058);
    std::vector<std::string> argv_text = command_of(e.bin_path);
    if (argv_text.empty()) return failure("StartService", kErrorFileNotFound);
    std::vector<std::string> env_text;
    for (char** item = environ; *item; ++item) {
      // An inherited manager socket is dropped so that the child finds the path of this
      // controller, added below.
      if (std::string_view(*item).rfind(kServiceManagerSocketVariable, 0) != 0) env_text.emplace_back(*item);
    }
    env_text.push_back(fmt::format("{}={}", kServiceManagerSocketVariable, socket_path.string()));
    for (const auto& [key, value] : options.environment) env_text.push_back(key + "=" + value);
    // These arrays point into the strings above, so they are filled once both lists are complete:
    // a growing vector would move its strings and leave the pointers dangling.
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& v : env_text) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, and it takes argv[0] as a
    // path without searching PATH.
    if (int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()); rc != 0) {
      return failure("StartService", rc == ENOENT ? kErrorFileNotFound : kErrorAccessDenied);
    }
    // The mutex has been held since before the spawn, so a child that greets at once waits in
    // serve_dispatcher until its pid is recorded here. Without that it would be taken for a
    // process this controller did not start.
    e.pid = pid;
    e.child = true;
    e.exit_code.reset();
    // Cleared along with the old reports, so that a greeting from an earlier run cannot make this
    // start look answered.
    e.reached_dispatcher = false;
    e.statuses.clear();
    e.status = ServiceStatusRecord{kServiceWin32OwnProcess, kServiceStartPending, 0, 0, 0, 0, 2000};
    threads.push_back(spawn_thread("scm-waiter", [this, pid, name] { wait_process(pid, name); }));
    // As the system's manager does: answer once the service reached the dispatcher.
    // A service that reports and ends before this thread looks again still started.
    const bool answered = changed.wait_for(lock, options.answer_limit, [&] {
      auto it = table.find(name);
      return it == table.end() || it->second.reached_dispatcher || it->second.pid != pid;
    });
    if (!answered) {
      ::kill(pid, SIGKILL);
      // The kill does not tidy the entry. wait_process does so once the process is reaped, so for
      // a moment after this reply the service still counts as running.
      return failure("StartService", kErrorServiceRequestTimeout);
    }
    // A process that reached the dispatcher and ended at once may be reaped before its
    // connection's greeting is read (two threads of ours): its greeting is in the
    // socket already, so the reader takes it within the grace.
    changed.wait_for(lock, kGreetingGrace, [&] {
      auto found = table.find(name);
      return found == table.end() || found->second.reached_dispatcher;
    });
    // Both waits release the mutex, so the entry may have been erased and the reference e must not
    // be used any more.
    auto it = table.find(name);
    // A program that ends at once without greeting arrives here: wait_process keeps its pid for 5
    // seconds, then the wait above takes 5 more, so with an answer limit above 5 seconds the reply
    // comes after about 10.
    if (it == table.end() || !it->second.reached_dispatcher) return failure("StartService", kErrorServiceRequestTimeout);
    return ScReply{0, query_text(name, it->second, true)};
  }

  ScReply control(const std::string& name, std::uint32_t code, std::uint32_t event_type, std::string_view operation) {
    std::unique_lock lock(mutex);
    auto found = table.find(name);
    if (found == table.end()) return failure(operation, kErrorServiceDoesNotExist);
    ServiceEntry& e = found->second;
    // A process that has started but not yet greeted has no link, so it cannot take controls.
    if (e.pid == 0 || !e.connected || e.link < 0) return failure(operation, kErrorServiceNotActive);
    const pid_t pid = e.pid;
    // Taken under the same lock as the send, so the DONE line for this control cannot be counted
    // before the comparison value is fixed. With 4 done before, the wait ends at 5.
    const std::uint64_t before = e.controls_done;
    if (!send_text_all(e.link, fmt::format("CONTROL {} {}\n", code, event_type))) {
      return failure(operation, kErrorServiceNotActive);
    }
    // The wait's outcome is not looked at: after the limit the reply still has exit code 0 and
    // shows the last recorded state, so callers must read the state from the text.
    changed.wait_for(lock, options.answer_limit, [&] {
      auto it = table.find(name);
      return it == table.end() || it->second.pid != pid || it->second.controls_done > before;
    });
    auto it = table.find(name);
    // The service was marked for deletion and its end removed the entry, so there is no state left
    // to show.
    if (it == table.end()) return ScReply{0, ""};
    return ScReply{0, query_text(name, it->second, false)};
  }

  // Commands that may wait, and create, are passed on before the mutex is taken, since they lock
  // it themselves; the rest run under the lock below. Each command needs a service name, so fewer
  // than two arguments are refused first.
  ScReply sc(const std::vector<std::string>& args) {
    if (args.size() < 2) return ScReply{87, "[SC] The parameter is incorrect.\n"};
    const std::string& command = args[0];
    const std::string& name = args[1];
    if (command == "create") return create(args);
    if (command == "start") return start_service(name);
    if (command == "stop") return control(name, kServiceControlStop, 0, "ControlService");
    if (command == "interrogate") return control(name, kServiceControlInterrogate, 0, "ControlService");
    if (command == "control") {
      auto code = args.size() > 2 ? number(args[2]) : std::nullopt;
      // A missing event type counts as 0, but one that is given and is not a number is refused.
      auto event_type = args.size() > 3 ? number(args[3]) : std::optional<std::uint32_t>(0);
      if (!code || !event_type) return ScReply{87, "[SC] The parameter is incorrect.\n"};
      return control(name, *code, *event_type, "ControlService");
    }
    std::lock_guard lock(mutex);
    auto found = table.find(name);
    if (command == "qc") {
      if (found == table.end()) return failure("OpenService", kErrorServiceDoesNotExist);
      return ScReply{0, config_text(name, found->second)};
    }
    if (command == "query" || command == "queryex") {
      if (found == table.end()) return failure("EnumQueryServicesStatus:OpenService", kErrorServiceDoesNotExist);
      return ScReply{0, query_text(name, found->second, command == "queryex")};
    }
    if (command == "delete") {
      if (found == table.end()) return failure("OpenService", kErrorServiceDoesNotExist);
      if (found->second.marked_for_delete) return failure("DeleteService", 1072);
      if (found->second.pid == 0) table.erase(found);
      else found->second.marked_for_delete = true;
      // Wakes the waits that end when their service is gone from the table.
      changed.notify_all();
      return ScReply{0, "[SC] DeleteService SUCCESS\n"};
    }
    if (command == "description") {
      if (found == table.end()) return failure("OpenService", kErrorServiceDoesNotExist);
      found->second.description = args.size() > 2 ? args[2] : "";
      return ScReply{0, "[SC] ChangeServiceConfig2 SUCCESS\n"};
    }
    if (command == "statuses") {
      if (found == table.end()) return failure("OpenService", kErrorServiceDoesNotExist);
      std::string text;
      for (const auto& status : found->second.statuses) text += status_line(status) + "\n";
      return ScReply{0, text};
    }
    return ScReply{87, "[SC] The parameter is incorrect.\n"};
  }
};

ServiceController::ServiceController(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ServiceController>> ServiceController::start(std::filesystem::path socket_path,
                                                                    ServiceControllerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->socket_path = std::move(socket_path);
  impl->options = std::move(options);
  impl->listener = unix_socket(impl->socket_path, true);
  if (!impl->listener) return fail(fmt::format("{}: {}", impl->socket_path.string(), os_error_text(errno)));
  // The threads hold this plain pointer. It stays valid when the unique_ptr moves into the
  // controller, because the Impl itself does not move.
  Impl* raw = impl.get();
  raw->accept_thread = spawn_thread("scm-accept", [raw] { raw->accept_loop(); });
  return std::unique_ptr<ServiceController>(new ServiceController(std::move(impl)));
}

// Wakes every kind of blocked thread before joining: killing the children ends waitpid, and
// shutting down the sockets ends recv and accept. Setting stopping under the mutex first makes the
// accept loop turn away later connections.
ServiceController::~ServiceController() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    for (auto& [name, entry] : impl_->table) {
      // Processes that connected on their own are not killed; they just lose their link.
      if (entry.pid != 0 && entry.child) ::kill(entry.pid, SIGKILL);
    }
    for (int fd : impl_->connection_fds) ::shutdown(fd, SHUT_RDWR);
    ::shutdown(impl_->listener.get(), SHUT_RDWR);
  }
  // The accept thread is joined first, so it cannot add another connection thread after the list
  // is taken.
  impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mutex);
    // The list is moved out so that the joins run without the mutex, which the threads still need
    // in order to finish.
    threads = std::move(impl_->threads);
  }
  for (auto& thread : threads) thread.join();
  std::error_code ec;
  std::filesystem::remove(impl_->socket_path, ec);
}

const std::filesystem::path& ServiceController::socket_path() const { return impl_->socket_path; }

ScReply ServiceController::sc(const std::vector<std::string>& args) { return impl_->sc(args); }

std::vector<ServiceStatusRecord> ServiceController::statuses(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->table.find(name);
  return found == impl_->table.end() ? std::vector<ServiceStatusRecord>{} : found->second.statuses;
}

// Counts the reports since the last start, as a start clears the list. An unknown name does not
// end the wait early, so the service may also be created during it.
bool ServiceController::wait_for_statuses(const std::string& name, std::size_t count,
                                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    auto found = impl_->table.find(name);
    return found != impl_->table.end() && found->second.statuses.size() >= count;
  });
}

// Here `seen` is the number of reports the caller already has: with 2, the third ends the wait. It
// also returns true when the service is gone or has no process, so the caller must look which it
// was.
bool ServiceController::wait_for_change(const std::string& name, std::size_t seen,
                                        std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    auto found = impl_->table.find(name);
    return found == impl_->table.end() || found->second.pid == 0 || found->second.statuses.size() > seen;
  });
}

// Also true at once for an unknown name and for a service that was never started.
bool ServiceController::wait_for_exit(const std::string& name, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    auto found = impl_->table.find(name);
    return found == impl_->table.end() || found->second.pid == 0;
  });
}

// Empty for an unknown name, and after a start until wait_process has recorded the end.
std::optional<int> ServiceController::exit_code(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->table.find(name);
  return found == impl_->table.end() ? std::nullopt : found->second.exit_code;
}

ScReply run_sc_client(const std::filesystem::path& socket_path, const std::vector<std::string>& args) {
  UniqueFd fd = unix_socket(socket_path, false);
  if (!fd) return failure("OpenSCManager", kErrorFailedServiceControllerConnect);
  std::string request = fmt::format("SC {}\n", args.size());
  for (const auto& arg : args) {
    // A newline inside an argument would arrive as two lines and shift the ones after it, so the
    // request is refused before anything is sent.
    if (arg.find('\n') != std::string::npos) return ScReply{87, "[SC] The parameter is incorrect.\n"};
    request += arg + "\n";
  }
  if (!send_text_all(fd.get(), request)) return failure("OpenSCManager", kErrorFailedServiceControllerConnect);
  LineReader reader(fd.get());
  auto first = reader.next();
  if (!first || first->rfind("EXIT ", 0) != 0) return failure("OpenSCManager", kErrorFailedServiceControllerConnect);
  int code = 0;
  std::from_chars(first->data() + 5, first->data() + first->size(), code);
  // The reader may already hold part of the text from reading the first line, so the rest must
  // come from it and not from the socket directly.
  return ScReply{code, reader.rest()};
}

}  // namespace pexolan::win
