/*
 * Turns the process into an injector of input records that arrive over a loopback socket. The mode
 * function checks the switch, parses the arguments and starts the log, then the token is settled
 * and the client loop takes over. The token has to go out before the first batch is read, and from
 * then on each batch is injected through the win::Machine and answered with one byte. One
 * HeldInputs lives across all batches and supplies a last injection when the loop ends.
 */
#include "remote_control/remote_control_helper.h"

#include "common/encoding.h"
#include "platform/win/system/environment.h"
#include "platform/win/desktop/input.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/loopback_tcp.h"
#include "remote_control/remote_control_elevation.h"
#include "common/log.h"
#include "system/windows_service.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace pexolan::remote_control {

namespace {

constexpr std::size_t kBatchLimit = 64;

// The token the application handed over on standard input (the command line holds
// only the placeholder); 64 hexadecimal digits within 2 s, or nothing.
std::optional<std::string> read_private_token() {
  std::string token(64, '\0');
  std::size_t have = 0;
  while (have < token.size()) {
    // The 2000 ms wait starts anew on each pass, so it bounds the gap between pieces of the token.
    pollfd p{0, POLLIN, 0};
    const int r = ::poll(&p, 1, 2000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    // A pipe may deliver the token in pieces, so each read appends after the bytes already held
    // and asks only for the rest. End of input before the 64th byte gives nothing.
    const ssize_t n = ::read(0, token.data() + have, token.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    have += static_cast<std::size_t>(n);
  }
  if (!is_hex_text(token, 64)) return std::nullopt;
  return token;
}

}  // namespace

bool is_helper_switch(std::string_view arg) {
  return arg == "--kimbrask-rc-helper" || arg == "--pexolan-rc-helper";
}

std::optional<HelperArgs> parse_helper_args(const std::vector<std::string>& args) {
  if (args.size() != 4 || !is_helper_switch(args[1])) return std::nullopt;
  std::string_view port_text = args[2];
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  // Five digits at most keep the sum below from overflowing: the largest is 99999, which the range
  // check then refuses.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  if (!is_hex_text(args[3], 64)) return std::nullopt;
  return HelperArgs{static_cast<std::uint16_t>(port), args[3]};
}

bool run_remote_control_helper_mode(const std::vector<std::string>& args, void (*start_session_log)()) {
  if (args.size() < 2 || !is_helper_switch(args[1])) return false;
  auto parsed = parse_helper_args(args);
  // Bad arguments still count as handled, and the process log is not started for them.
  if (!parsed) return true;
  start_session_log();
  if (auto r = run_remote_control_helper(*parsed); !r) {
    log_line(LogLevel::Error, "remote_control_helper", r.error().text());
  }
  return true;
}

Result<void> run_remote_control_helper(const HelperArgs& args) {
  std::string token = args.token;
  if (token == kHelperTokenPlaceholder) {
    auto given = read_private_token();
    if (!given) return fail("The helper token did not arrive on standard input");
    token = *given;
  }
  win::MachineOptions options;
  options.input_log = win::env_var("PEXOLAN_WIN_INPUT_LOG").value_or("");
  win::Machine machine(options);
  return run_input_helper_client(machine, args.port, token);
}

Result<void> run_input_helper_client(win::Machine& machine, std::uint16_t port, std::string_view token) {
  auto socket = win::connect_loopback_tcp(port);
  if (!socket) return socket.error();
  (void)win::set_no_delay(socket->get());
  if (auto r = win::set_send_timeout(socket->get(), std::chrono::seconds(2)); !r) return r.error();
  // The token travels as bare text, with no length or terminator before the first operation byte.
  const auto token_bytes = std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size());
  if (auto r = win::send_all(socket->get(), token_bytes); !r) return r.error();

  std::vector<win::InputRecord> buffer(kBatchLimit);
  const auto buffer_bytes = std::span(buffer[0].data(), buffer.size() * win::kInputRecordSize);
  // The keys and buttons this helper pressed and has not released. Whatever ends the
  // link, they are let go before the helper ends: a batch injected after the
  // application gave up waiting for its reply would otherwise leave them down, with
  // nobody left to release them.
  HeldInputs held;
  while (true) {
    std::uint8_t op = 0;
    if (!win::receive_exact(socket->get(), std::span(&op, 1)) || op != 0x01) break;
    std::uint8_t count[2];
    if (!win::receive_exact(socket->get(), count)) break;
    // The count is little-endian: bytes 40 00 (hex) give 64 and pass, while 00 01 give 256 and end
    // the loop. The check must come before the read, since the buffer holds just kBatchLimit
    // records.
    const std::size_t n = count[0] | (std::size_t{count[1]} << 8);
    if (n == 0 || n > kBatchLimit) break;
    if (!win::receive_exact(socket->get(), buffer_bytes.first(n * win::kInputRecordSize))) break;
    (void)system::attach_input_desktop(machine);
    const auto batch = std::span(buffer.data(), n);
    const auto sent = win::send_input(machine, batch, static_cast<int>(win::kInputRecordSize));
    // A partly inserted batch is followed whole, and before the reply, so that a failed send still
    // leaves its keys on record for the release below.
    if (sent.inserted != 0) held.follow(batch);
    const std::uint8_t reply = sent.inserted != 0 ? 0x01 : 0x00;
    if (!win::send_all(socket->get(), std::span(&reply, 1))) break;
  }
  if (!held.empty()) {
    const auto releases = held.releases();
    (void)system::attach_input_desktop(machine);
    (void)win::send_input(machine, releases, static_cast<int>(win::kInputRecordSize));
  }
  return ok();
}

}  // namespace pexolan::remote_control
