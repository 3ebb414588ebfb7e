// The elevated input helper, application side: integrity tests, the batch road to
// SendInput (locally or through the helper), launching and connecting the helper.
#include "remote_control/remote_control_elevation.h"
#include "remote_control/remote_control_link.h"

#include "common/encoding.h"
#include "common/token.h"
#include "platform/win/desktop/input.h"
#include "platform/win/desktop/window.h"
#include "remote_control/remote_control.h"
#include "common/log.h"
#include "system/windows_service.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pexolan::remote_control {

namespace {

constexpr std::size_t kHelperBatchLimit = 64;

void set_timeouts(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send) {
  auto tv = [](std::chrono::milliseconds ms) {
    timeval t{};
    t.tv_sec = static_cast<time_t>(ms.count() / 1000);
    t.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return t;
  };
  const timeval r = tv(receive);
  const timeval s = tv(send);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
}

void set_no_delay(int fd) {
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads exactly `size` bytes before the deadline (poll-driven, whatever the socket's
// own time-outs).
bool read_exact_until(int fd, std::uint8_t* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::uint32_t> integrity_rid(win::Machine& machine, win::Hprocess process) {
  auto token = win::open_process_token(machine, process, win::kTokenQuery);
  if (!token) return std::nullopt;
  std::optional<std::uint32_t> rid;
  if (auto size = win::get_token_integrity_size(machine, *token); size && *size >= 1 && *size <= 4096) {
    if (auto label = win::get_token_integrity_level(machine, *token, *size); label && !label->empty()) {
      rid = label->back();
    }
  }
  (void)win::close_handle(machine, *token);
  return rid;
}

void drop_link(std::optional<HelperLink>& link) { link.reset(); }

}  // namespace

std::string hex_encode_bytes(std::span<const std::uint8_t> bytes) { return hex_lower(bytes); }

bool is_process_elevated(win::Machine& machine) {
  auto rid = integrity_rid(machine, win::get_current_process(machine));
  return rid && *rid >= win::kSecurityMandatoryHighRid;
}

bool is_foreground_elevated(win::Machine& machine) {
  const win::Hwnd window = win::get_foreground_window(machine);
  if (window == win::kNoWindow) return false;
  auto ids = win::get_window_thread_process_id(machine, window);
  if (!ids || ids->process_id == 0 || ids->process_id == machine.process_id()) return false;
  auto process = win::open_process(machine, win::kProcessQueryLimitedInformation, false, ids->process_id);
  if (!process) return process.error().code() == win::kErrorAccessDenied;
  auto token = win::open_process_token(machine, *process, win::kTokenQuery);
  if (!token) {
    (void)win::close_handle(machine, *process);
    return true;
  }
  (void)win::close_handle(machine, *token);
  auto rid = integrity_rid(machine, *process);
  (void)win::close_handle(machine, *process);
  return rid && *rid >= win::kSecurityMandatoryHighRid;
}

bool is_elevated_input_helper_ready(RemoteControl& host) {
  if (is_process_elevated(host.machine())) return true;
  auto link = host.helper->link.lock();
  if (!link) return false;
  std::optional<HelperLink>& slot = **link;
  if (!slot) return false;
  if (win::wait_for_single_object(slot->process, std::chrono::milliseconds(0)) != win::kWaitObject0) return true;
  drop_link(slot);
  return false;
}

HelperDelivery forward_inputs_to_helper(RemoteControl& host, std::span<const win::InputRecord> records) {
  if (records.empty()) return HelperDelivery::Delivered;
  auto link = host.helper->link.lock();
  if (!link) return HelperDelivery::Unavailable;
  std::optional<HelperLink>& slot = **link;
  if (!slot) return HelperDelivery::Unavailable;
  if (win::wait_for_single_object(slot->process, std::chrono::milliseconds(0)) == win::kWaitObject0) {
    drop_link(slot);
    return HelperDelivery::Unavailable;
  }
  // The helper takes at most 64 records a batch: longer lists go in chunks, each with
  // its own reply, so that no record is lost (a long release would leave keys down).
  std::vector<std::uint8_t> buffer;
  buffer.reserve(3 + win::kInputRecordSize * kHelperBatchLimit);
  for (std::size_t at = 0; at < records.size(); at += kHelperBatchLimit) {
    const std::size_t n = std::min(kHelperBatchLimit, records.size() - at);
    buffer.assign({0x01, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)});
    for (std::size_t i = 0; i < n; ++i) buffer.insert(buffer.end(), records[at + i].begin(), records[at + i].end());
    std::uint8_t reply = 0;
    if (!link_write_all(slot->socket.get(), buffer.data(), buffer.size()) || !link_read_exact(slot->socket.get(), &reply, 1)) {
      drop_link(slot);
      return HelperDelivery::Unavailable;
    }
    if (reply != 0x01) return HelperDelivery::Refused;
  }
  return HelperDelivery::Delivered;
}

bool send_input_batch(RemoteControl& host, bool via_helper, std::span<const win::InputRecord> records) {
  if (records.empty()) return true;
  if (via_helper && !is_process_elevated(host.machine())) {
    switch (forward_inputs_to_helper(host, records)) {
      case HelperDelivery::Delivered: return true;
      case HelperDelivery::Refused: return false;
      case HelperDelivery::Unavailable: break;
    }
  }
  (void)system::attach_input_desktop(host.machine());
  return win::send_input(host.machine(), records, static_cast<int>(win::kInputRecordSize)).inserted != 0;
}

void stop_elevated_input_helper(RemoteControl& host) {
  auto link = host.helper->link.lock();
  if (!link) return;
  std::optional<HelperLink> taken = std::move(**link);
  (*link)->reset();
  if (!taken) return;
  const std::uint8_t stop = 0xFF;
  (void)link_write_all(taken->socket.get(), &stop, 1);
  (void)::shutdown(taken->socket.get(), SHUT_RDWR);
}

Result<win::ProcessHandle> launch_elevated_input_helper(win::Machine& machine, std::uint16_t port,
                                                        std::string_view token) {
  auto path = win::get_module_file_name(machine);
  if (!path) return path.error().error();
  win::ShellExecuteInfo info;
  info.mask = win::kSeeMaskNoCloseProcess | win::kSeeMaskNoAsync | win::kSeeMaskFlagNoUi;
  info.verb = "runas";
  info.file = *path;
  info.parameters = fmt::format("--pexolan-rc-helper {} {}", port, kHelperTokenPlaceholder);
  info.show = win::kSwHide;
  info.private_input = std::string(token);
  auto process = win::shell_execute_ex(machine, info);
  if (!process) {
    return fail("Remote control administrator access requires Windows consent: " + process.error().text());
  }
  if (!process->valid()) return fail("Windows did not return an elevated helper process handle");
  return std::move(*process);
}

Result<UniqueFd> accept_helper_connection(int listener, std::string_view token,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::chrono::milliseconds token_limit) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("Elevated remote control helper did not connect in time");
    pollfd p{listener, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return link_os_error(errno);
    if (r == 0) continue;
    UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return link_os_error(errno);
    }
    set_no_delay(connection.get());
    std::uint8_t received[64];
    const auto token_deadline = std::chrono::steady_clock::now() + token_limit;
    if (!read_exact_until(connection.get(), received, sizeof received, token_deadline)) continue;
    const auto expected = std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size());
    if (token.size() == 64 && constant_time_equal(std::span<const std::uint8_t>(received, 64), expected)) {
      return connection;
    }
  }
}

void store_helper_connection(RemoteControl& host, UniqueFd socket, win::ProcessHandle process) {
  set_timeouts(socket.get(), std::chrono::milliseconds(500), std::chrono::milliseconds(500));
  set_no_delay(socket.get());
  auto link = host.helper->link.lock();
  if (!link) return;  // poisoned: the new socket and handle close here
  **link = HelperLink{std::move(socket), std::move(process)};
}

Result<bool> launch_and_connect_helper(RemoteControl& host, const ElevationLimits& limits) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return link_os_error(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return link_os_error(errno);
  if (::listen(listener.get(), 8) != 0) return link_os_error(errno);
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return link_os_error(errno);
  const std::uint16_t port = ntohs(address.sin_port);

  std::uint8_t random[32];
  if (auto r = fill_random(random); !r) return r.error();
  const std::string token = hex_encode_bytes(random);

  log_line(LogLevel::Info, "remote_control", "Requesting Windows administrator consent for remote control helper");
  auto process = launch_elevated_input_helper(host.machine(), port, token);
  if (!process) return process.error();
  auto connection = accept_helper_connection(listener.get(), token, std::chrono::steady_clock::now() + limits.connect,
                                             limits.token);
  if (!connection) return connection.error();  // the process handle closes; the process is not ended
  store_helper_connection(host, std::move(*connection), std::move(*process));
  log_line(LogLevel::Info, "remote_control", "Elevated remote control helper connected cleanly");
  return true;
}

Result<bool> enable_remote_control_elevation(RemoteControl& host, std::string_view window,
                                             const ElevationLimits& limits) {
  if (window != "main") return fail("Only the main window can enable administrator remote control");
  if (is_elevated_input_helper_ready(host)) return true;
  std::lock_guard launch(host.helper->launch_lock);
  if (is_elevated_input_helper_ready(host)) return true;
  return launch_and_connect_helper(host, limits);
}

}  // namespace pexolan::remote_control
