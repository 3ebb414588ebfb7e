// The elevated input helper, application side: integrity tests, the batch road to
// SendInput (locally or through the helper), launching and connecting the helper.
#include "remote_control/remote_control_elevation.h"

#include "common/encoding.h"
#include "common/token.h"
#include "platform/win/desktop/input.h"
#include "platform/win/desktop/window.h"
#include "platform/win/system/loopback_tcp.h"
#include "remote_control/remote_control.h"
#include "common/log.h"
#include "system/windows_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace pexolan::remote_control {

namespace {

constexpr std::size_t kHelperBatchLimit = 64;
constexpr std::size_t kHelperTokenBytes = 64;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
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

HelperDelivery forward_inputs_to_helper(RemoteControl& host, std::span<const win::InputRecord> records,
                                        std::size_t* delivered) {
  std::size_t sent = 0;
  if (delivered) *delivered = 0;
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
  // The count of records the helper has taken is kept, so that a link that fails
  // half-way leaves only the rest to the caller.
  std::vector<std::uint8_t> buffer;
  buffer.reserve(3 + win::kInputRecordSize * kHelperBatchLimit);
  for (std::size_t at = 0; at < records.size(); at += kHelperBatchLimit) {
    const std::size_t n = std::min(kHelperBatchLimit, records.size() - at);
    buffer.assign({0x01, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)});
    for (std::size_t i = 0; i < n; ++i) buffer.insert(buffer.end(), records[at + i].begin(), records[at + i].end());
    std::uint8_t reply = 0;
    if (!win::send_all(slot->socket.get(), buffer) || !win::receive_exact(slot->socket.get(), std::span(&reply, 1))) {
      drop_link(slot);
      return HelperDelivery::Unavailable;
    }
    if (reply != 0x01) return HelperDelivery::Refused;
    sent += n;
    if (delivered) *delivered = sent;
  }
  return HelperDelivery::Delivered;
}

bool send_input_batch(RemoteControl& host, bool via_helper, std::span<const win::InputRecord> records) {
  if (records.empty()) return true;
  if (via_helper && !is_process_elevated(host.machine())) {
    std::size_t delivered = 0;
    switch (forward_inputs_to_helper(host, records, &delivered)) {
      case HelperDelivery::Delivered: return true;
      case HelperDelivery::Refused: return false;
      case HelperDelivery::Unavailable: break;
    }
    // What the helper injected before its link failed is not injected again.
    records = records.subspan(delivered);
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
  (void)win::send_all(taken->socket.get(), std::span(&stop, 1));
  win::shutdown_both(taken->socket.get());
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

Result<UniqueFd> accept_helper_connection(int listener, std::string_view token, pid_t helper,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::chrono::milliseconds token_limit) {
  // Connections that come from the helper process and have not yet delivered the
  // token; each has its own deadline, so that none holds up the others.
  struct Unproved {
    UniqueFd socket;
    std::chrono::steady_clock::time_point deadline;
    std::array<std::uint8_t, kHelperTokenBytes> received{};
    std::size_t have = 0;
  };
  std::vector<Unproved> unproved;
  std::vector<int> watched;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail("Elevated remote control helper did not connect in time");
    std::erase_if(unproved, [&](const Unproved& u) { return u.deadline <= now; });
    auto wake = deadline;
    watched.assign({listener});
    for (const auto& u : unproved) {
      wake = std::min(wake, u.deadline);
      watched.push_back(u.socket.get());
    }
    auto ready = win::wait_readable(watched, wake);
    if (!ready) return ready.error();
    for (std::size_t i = 1; i < watched.size(); ++i) {
      if (!(*ready)[i]) continue;
      Unproved& u = unproved[i - 1];
      const auto got = win::receive_available(u.socket.get(), std::span(u.received).subspan(u.have));
      u.have += got.count;
      if (u.have == kHelperTokenBytes) {
        if (token.size() == kHelperTokenBytes && constant_time_equal(std::span<const std::uint8_t>(u.received), bytes_of(token))) {
          return std::move(u.socket);
        }
        u.socket.reset();  // a wrong token: dropped
      } else if (got.ended) {
        u.socket.reset();
      }
    }
    std::erase_if(unproved, [](const Unproved& u) { return !u.socket; });
    if (!(*ready)[0]) continue;
    while (true) {
      auto taken = win::accept_waiting_connection(listener);
      if (!taken) return taken.error();
      if (!*taken) break;
      // Only the process that was started, running as this user, may try the token;
      // any other connection is closed at once.
      if (unproved.size() >= kMaxUnprovedHelperConnections || !win::loopback_peer_is_process((*taken)->get(), helper)) {
        continue;
      }
      unproved.push_back(Unproved{std::move(**taken), std::chrono::steady_clock::now() + token_limit});
    }
  }
}

void store_helper_connection(RemoteControl& host, UniqueFd socket, win::ProcessHandle process) {
  (void)win::set_receive_timeout(socket.get(), std::chrono::milliseconds(500));
  (void)win::set_send_timeout(socket.get(), std::chrono::milliseconds(500));
  (void)win::set_no_delay(socket.get());
  auto link = host.helper->link.lock();
  if (!link) return;  // poisoned: the new socket and handle close here
  **link = HelperLink{std::move(socket), std::move(process)};
}

Result<bool> launch_and_connect_helper(RemoteControl& host, const ElevationLimits& limits) {
  auto listener = win::listen_loopback_tcp(static_cast<int>(kMaxUnprovedHelperConnections));
  if (!listener) return listener.error();

  std::uint8_t random[32];
  if (auto r = fill_random(random); !r) return r.error();
  const std::string token = hex_encode_bytes(random);

  log_line(LogLevel::Info, "remote_control", "Requesting Windows administrator consent for remote control helper");
  auto process = launch_elevated_input_helper(host.machine(), listener->port, token);
  if (!process) return process.error();
  auto connection = accept_helper_connection(listener->socket.get(), token, process->pid(),
                                             std::chrono::steady_clock::now() + limits.connect, limits.token);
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
