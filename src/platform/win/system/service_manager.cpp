/*
 * Runs the service's end of a link to the controller, a Unix stream socket carrying newline-ended
 * text lines. The dispatcher call connects, publishes one shared ServiceDispatch in the machine's
 * state, starts the service main on its own thread and then polls, passing CONTROL lines to the
 * registered handler. Registration and status calls find that link through the machine, so they
 * succeed only while it is published, and registration must come first because it yields the
 * handle a status needs. The loop normally ends once the main has returned and the service has
 * either reported itself stopped or lost its link.
 */
#include "platform/win/system/service_manager.h"

#include "common/panic.h"
#include "common/unique_fd.h"
#include "platform/win/machine/machine_state.h"
#include "platform/win/system/environment.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>

namespace pexolan::win {

// The dispatcher's link to the controller while it runs; held by the machine so
// that the registration and status calls of the service's threads reach it.
struct ServiceDispatch {
  UniqueFd socket;
  UniqueFd wake;  // an eventfd: a status of SERVICE_STOPPED, or the service main's end
  std::string name;
  // Keeps each line whole when service threads and the dispatcher send at once. It is separate
  // from mutex, so a blocked send does not hold up access to the fields below.
  std::mutex write_mutex;
  // Guards handler, handle, stopped and main_done.
  std::mutex mutex;
  ServiceControlHandler handler;
  // Zero until a handler is registered.
  std::uint64_t handle = 0;
  bool stopped = false;
  bool main_done = false;

  void send(const std::string& line) {
    std::lock_guard lock(write_mutex);
    std::string_view rest = line;
    while (!rest.empty()) {
      // Without MSG_NOSIGNAL, a closed peer would raise SIGPIPE, which by default ends the
      // process. One call may take only part of the line, hence the loop.
      const ssize_t n = ::send(socket.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the controller went away; the read side notices
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void signal() {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
};

namespace {

// Longest line the controller sends; a longer one ends the link.
constexpr std::size_t kRequestLineLimit = 1024;

// The whole word must be a decimal number that fits 32 bits: "12x", "-1" and "4294967296" all give
// nullopt.
std::optional<std::uint32_t> parse_word_number(std::string_view word) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return value;
}

// The views point into the caller's text, which must outlive them. Runs of spaces count as one
// separator.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find(' ');
    words.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return words;
}

UniqueFd connect_to(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path of exactly sizeof sun_path is refused too, since the zeroed address must keep a
  // terminating null.
  if (path.empty() || path.size() >= sizeof address.sun_path) return UniqueFd();
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  return fd;
}

std::shared_ptr<ServiceDispatch> current_dispatch(detail::MachineState& s) { return s.service_dispatch; }

// Carries out one control on the dispatcher's thread and tells the controller its result.
void deliver(ServiceDispatch& dispatch, std::uint32_t control, std::uint32_t event_type) {
  ServiceControlHandler handler;
  {
    std::lock_guard lock(dispatch.mutex);
    // The handler is copied and then called without the lock, because it may itself call
    // set_service_status, which takes the same non-recursive mutex.
    handler = dispatch.handler;
  }
  if (!handler) {
    dispatch.send(fmt::format("DONE {} {}\n", control, kErrorServiceNotActive));
    return;
  }
  const std::uint32_t result = handler(control, event_type);
  dispatch.send(fmt::format("DONE {} {}\n", control, result));
}

}  // namespace

FaultPlan<ServiceCall>& service_faults(Machine& machine) { return machine.state().service_faults; }

// The field order is the wire format and must match parse_status_line. Type 16, state 4, accepted
// controls 1 and zeros elsewhere give "16 4 1 0 0 0 0".
std::string status_line(const ServiceStatusRecord& s) {
  return fmt::format("{} {} {} {} {} {} {}", s.service_type, s.current_state, s.controls_accepted, s.win32_exit_code,
                     s.service_specific_exit_code, s.check_point, s.wait_hint);
}

std::optional<ServiceStatusRecord> parse_status_line(std::string_view line) {
  const auto words = words_of(line);
  if (words.size() != 7) return std::nullopt;
  std::array<std::uint32_t, 7> values{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto value = parse_word_number(words[i]);
    if (!value) return std::nullopt;
    values[i] = *value;
  }
  return ServiceStatusRecord{values[0], values[1], values[2], values[3], values[4], values[5], values[6]};
}

WinResult<void> start_service_ctrl_dispatcher(Machine& machine, const std::vector<ServiceTableEntry>& table) {
  detail::MachineState& s = machine.state();
  auto dispatch = std::make_shared<ServiceDispatch>();
  {
    std::lock_guard lock(s.mutex);
    if (auto failed = s.service_faults.take(ServiceCall::StartServiceCtrlDispatcher)) return win_error(*failed);
    if (table.empty() || table.front().name.empty() || !table.front().main) return win_error(kErrorInvalidParameter);
    if (s.service_dispatch) return win_error(kErrorServiceAlreadyRunning);
  }
  const auto path = env_var(kServiceManagerSocketVariable);
  if (!path) return win_error(kErrorFailedServiceControllerConnect);
  dispatch->socket = connect_to(*path);
  dispatch->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!dispatch->socket || !dispatch->wake) return win_error(kErrorFailedServiceControllerConnect);
  dispatch->name = table.front().name;
  {
    std::lock_guard lock(s.mutex);
    // Checked again because the lock was released while connecting, so two callers can both pass
    // the first check.
    if (s.service_dispatch) return win_error(kErrorServiceAlreadyRunning);
    s.service_dispatch = dispatch;
  }
  // Sent before the main thread starts, so HELLO precedes every line the service main causes.
  dispatch->send(fmt::format("HELLO {} {}\n", ::getpid(), dispatch->name));

  const ServiceMain main = table.front().main;
  std::thread main_thread = spawn_thread("service-main", [dispatch, main] {
    // A panic in the service main still lets the dispatcher return.
    struct Done {
      ServiceDispatch& d;
      ~Done() {
        {
          // The flag is set before the wake-up. In the reverse order the loop could wake, see it
          // still false and sleep again with nothing left to wake it.
          std::lock_guard lock(d.mutex);
          d.main_done = true;
        }
        d.signal();
      }
    } done{*dispatch};
    main({dispatch->name});
  });

  std::string buffer;
  bool linked = true;
  std::array<char, 512> chunk;
  for (;;) {
    {
      std::lock_guard lock(dispatch->mutex);
      // While linked, the main's return is not enough, as a service may go on working in other
      // threads until it reports itself stopped.
      if (dispatch->main_done && (dispatch->stopped || !linked)) break;
    }
    // Poll ignores a negative descriptor, so after the link is lost only the wake event can end
    // the wait.
    std::array<pollfd, 2> fds{pollfd{dispatch->wake.get(), POLLIN, 0},
                              pollfd{linked ? dispatch->socket.get() : -1, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Reading resets the eventfd's counter; otherwise poll would return at once every time.
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(dispatch->wake.get(), &count, sizeof count);
    }
    if (!linked || fds[1].revents == 0) continue;
    const ssize_t n = ::recv(dispatch->socket.get(), chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) buffer.append(chunk.data(), static_cast<std::size_t>(n));
    // One read may hold several lines or part of one. From "CONTROL 1 0\nCONT" the first line is
    // delivered and "CONT" waits for more bytes.
    for (auto newline = buffer.find('\n'); newline != std::string::npos; newline = buffer.find('\n')) {
      const std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      const auto words = words_of(line);
      if (words.size() == 3 && words[0] == "CONTROL") {
        auto control = parse_word_number(words[1]);
        auto event_type = parse_word_number(words[2]);
        if (control && event_type) deliver(*dispatch, *control, *event_type);
      }
    }
    // Complete lines are already removed, so the size is that of an unfinished one. Zero from recv
    // means the peer closed the link.
    if (n <= 0 || buffer.size() > kRequestLineLimit) {
      // The manager is gone: the service is shut down as at the system's end.
      linked = false;
      bool stopped = false;
      {
        std::lock_guard lock(dispatch->mutex);
        stopped = dispatch->stopped;
      }
      // Runs at most once, since linked is now false, and without the lock, so the handler can
      // report its stop.
      if (!stopped) deliver(*dispatch, kServiceControlShutdown, 0);
    }
  }
  main_thread.join();  // it has ended (main_done), so this does not wait
  std::lock_guard lock(s.mutex);
  // Lets a later dispatcher call start. Threads still holding the shared pointer keep the object
  // alive.
  s.service_dispatch.reset();
  return win_ok();
}

WinResult<ServiceStatusHandle> register_service_ctrl_handler_ex(Machine& machine, std::string_view name,
                                                                ServiceControlHandler handler) {
  detail::MachineState& s = machine.state();
  std::shared_ptr<ServiceDispatch> dispatch;
  std::uint64_t handle = 0;
  {
    std::lock_guard lock(s.mutex);
    if (auto failed = s.service_faults.take(ServiceCall::RegisterServiceCtrlHandlerEx)) return win_error(*failed);
    dispatch = current_dispatch(s);
    if (!dispatch) return win_error(kErrorFailedServiceControllerConnect);
    if (name != dispatch->name) return win_error(kErrorServiceDoesNotExist);
    if (!handler) return win_error(kErrorInvalidParameter);
    handle = s.new_handle();
  }
  {
    std::lock_guard lock(dispatch->mutex);
    // A repeated registration replaces handler and handle together, and status calls are checked
    // against the latest handle.
    dispatch->handler = std::move(handler);
    dispatch->handle = handle;
  }
  // Sent after the handler is stored, so a control sent in answer to this line finds it.
  dispatch->send(fmt::format("REGISTER {}\n", dispatch->name));
  return ServiceStatusHandle{handle};
}

WinResult<void> set_service_status(Machine& machine, ServiceStatusHandle handle, const ServiceStatusRecord& status) {
  detail::MachineState& s = machine.state();
  std::shared_ptr<ServiceDispatch> dispatch;
  {
    std::lock_guard lock(s.mutex);
    if (auto failed = s.service_faults.take(ServiceCall::SetServiceStatus)) return win_error(*failed);
    dispatch = current_dispatch(s);
  }
  if (!dispatch) return win_error(kErrorInvalidHandle);
  {
    std::lock_guard lock(dispatch->mutex);
    // The zero test keeps a zero handle from matching a dispatch that has no registration yet.
    if (dispatch->handle == 0 || static_cast<std::uint64_t>(handle) != dispatch->handle) {
      return win_error(kErrorInvalidHandle);
    }
  }
  // Sent before stopped is set, because that flag can let the dispatcher return and the process
  // end before the last status is out.
  dispatch->send("STATUS " + status_line(status) + "\n");
  if (status.current_state == kServiceStopped) {
    {
      std::lock_guard lock(dispatch->mutex);
      dispatch->stopped = true;
    }
    dispatch->signal();
  }
  return win_ok();
}

}  // namespace pexolan::win
