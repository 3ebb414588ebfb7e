#include "platform/win/system/loopback_tcp.h"

#include "common/file_replace.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace pexolan::win {

namespace {

// Use it straight after the failed call, before another call changes errno. The error is built
// before the caller's UniqueFd closes its socket.
Error system_error_now() { return fail(os_error_text(errno)); }

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// tv_usec must stay below one million, hence the split: 2500 ms gives 2 s and 500000 µs. A limit
// of 0 gives a zero timeval, which the system takes as no time-out at all.
Result<void> set_timeout(int socket, int option, std::chrono::milliseconds limit) {
  timeval t{};
  t.tv_sec = static_cast<time_t>(limit.count() / 1000);
  t.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(socket, SOL_SOCKET, option, &t, sizeof t) != 0) return system_error_now();
  return ok();
}

// One "address:port" field of the system's TCP table: the address as the table
// prints it (the raw network-order word in hexadecimal), the port in host order.
struct TableEndpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  bool operator==(const TableEndpoint&) const = default;
};

// The shape is fixed: 8 hex digits, a colon, 4 hex digits. "0100007F:1F90" gives address
// 0x0100007F and port 8080. Comparing end pointers refuses a field whose digits stop early.
std::optional<TableEndpoint> parse_endpoint(std::string_view field) {
  const auto colon = field.find(':');
  if (colon != 8 || field.size() != 13) return std::nullopt;
  TableEndpoint out;
  const char* begin = field.data();
  if (std::from_chars(begin, begin + 8, out.address, 16).ptr != begin + 8) return std::nullopt;
  if (std::from_chars(begin + 9, begin + 13, out.port, 16).ptr != begin + 13) return std::nullopt;
  return out;
}

TableEndpoint endpoint_of(const sockaddr_in& address) {
  return TableEndpoint{address.sin_addr.s_addr, ntohs(address.sin_port)};
}

struct TableOwner {
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// The row of the socket whose local end is `local` and remote end is `remote`.
std::optional<TableOwner> find_tcp_row(TableEndpoint local, TableEndpoint remote) {
  std::ifstream table("/proc/self/net/tcp");
  if (!table) return std::nullopt;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits, uid_text, timeout, inode_text;
    // Splitting at white space puts the user id eighth and the inode tenth; a row with fewer
    // fields is skipped.
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid_text >> timeout >>
          inode_text)) {
      continue;
    }
    const auto row_local = parse_endpoint(local_text);
    const auto row_remote = parse_endpoint(remote_text);
    // Both ends must match: a loopback connection has a row for each end, with the addresses
    // swapped, and a listener's row shares the local port.
    if (!row_local || !row_remote || *row_local != local || *row_remote != remote) continue;
    TableOwner owner;
    if (std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), owner.uid).ec != std::errc{}) return std::nullopt;
    if (std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), owner.inode).ec != std::errc{}) {
      return std::nullopt;
    }
    return owner;
  }
  return std::nullopt;
}

// A folder that cannot be opened, as when the process has ended, gives false. An entry closed
// during the walk only fails its own link and is passed over.
bool process_holds_socket(pid_t process, std::uint64_t inode) {
  const std::string wanted = fmt::format("socket:[{}]", inode);
  std::error_code ec;
  std::filesystem::directory_iterator handles(fmt::format("/proc/{}/fd", process), ec);
  if (ec) return false;
  for (const auto& handle : handles) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(handle.path(), link_ec);
    if (!link_ec && target.native() == wanted) return true;
  }
  return false;
}

}  // namespace

Result<LoopbackListener> listen_loopback_tcp(int backlog) {
  // Non-blocking, so that taking a connection that went away after the wait cannot
  // block; the connections it hands out block as usual.
  LoopbackListener out{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)), 0};
  if (!out.socket) return system_error_now();
  sockaddr_in address = loopback_address(0);
  if (::bind(out.socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return system_error_now();
  if (::listen(out.socket.get(), backlog) != 0) return system_error_now();
  socklen_t length = sizeof address;
  // The port is known only once bind has picked one for port 0, so it is read back.
  if (::getsockname(out.socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return system_error_now();
  out.port = ntohs(address.sin_port);
  return out;
}

Result<UniqueFd> connect_loopback_tcp(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return system_error_now();
  const sockaddr_in address = loopback_address(port);
  while (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return system_error_now();
  }
  return socket;
}

Result<std::optional<UniqueFd>> accept_waiting_connection(int listener) {
  while (true) {
    UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) return std::optional<UniqueFd>(std::move(connection));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return std::optional<UniqueFd>();
    return system_error_now();
  }
}

// What is left until the deadline is computed anew each round, so signals cannot stretch the wait.
// Rounding up matters: with 0.4 ms left poll gets 1 ms, not 0, and does not give up early. After
// the deadline poll still looks once, with 0 ms.
Result<std::vector<bool>> wait_readable(std::span<const int> sockets, std::chrono::steady_clock::time_point deadline) {
  std::vector<pollfd> polled;
  polled.reserve(sockets.size());
  for (int socket : sockets) polled.push_back(pollfd{socket, POLLIN, 0});
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int r = ::poll(polled.data(), polled.size(), left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return system_error_now();
    std::vector<bool> ready;
    ready.reserve(polled.size());
    for (const auto& p : polled) ready.push_back(p.revents != 0);
    return ready;
  }
}

// Tells apart bytes read, nothing there yet (count 0, not ended) and the end. `into` must have
// room, since a 0 from recv is taken as the end of the stream.
Received receive_available(int socket, std::span<std::uint8_t> into) {
  while (true) {
    const ssize_t n = ::recv(socket, into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) return Received{static_cast<std::size_t>(n), false};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received{};
    return Received{0, true};
  }
}

// The system may take only part: if it accepts 6 of 10 bytes, the loop goes on with the other 4.
// The time-out applies to each send anew, so the whole can take longer. After an error some bytes
// may already be sent.
Result<void> send_all(int socket, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error_now();
    if (n == 0) return fail(os_error_text(EPIPE));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return ok();
}

// On failure `into` may be partly filled. A receive time-out arrives as EAGAIN and ends the call
// with an error; each recv has the full limit again.
Result<void> receive_exact(int socket, std::span<std::uint8_t> into) {
  while (!into.empty()) {
    const ssize_t n = ::recv(socket, into.data(), into.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error_now();
    if (n == 0) return fail("The connection was closed by its peer");
    into = into.subspan(static_cast<std::size_t>(n));
  }
  return ok();
}

bool set_no_delay(int socket) {
  const int one = 1;
  return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

Result<void> set_send_timeout(int socket, std::chrono::milliseconds limit) { return set_timeout(socket, SO_SNDTIMEO, limit); }

Result<void> set_receive_timeout(int socket, std::chrono::milliseconds limit) {
  return set_timeout(socket, SO_RCVTIMEO, limit);
}

// The descriptor stays open and its owner must still close it; a thread blocked in recv on it
// wakes up.
void shutdown_both(int socket) { (void)::shutdown(socket, SHUT_RDWR); }

// Goes from the connection's two addresses to the far end's table row, from the row to a socket
// inode, and from the inode to the descriptors of `process`. True means that `process` holds the
// socket, not that it alone does: a process that inherited the descriptor matches too.
bool loopback_peer_is_process(int connected, pid_t process) {
  if (process <= 0) return false;
  sockaddr_in here{};
  sockaddr_in there{};
  socklen_t here_length = sizeof here;
  socklen_t there_length = sizeof there;
  if (::getsockname(connected, reinterpret_cast<sockaddr*>(&here), &here_length) != 0 || here.sin_family != AF_INET) {
    return false;
  }
  if (::getpeername(connected, reinterpret_cast<sockaddr*>(&there), &there_length) != 0 || there.sin_family != AF_INET) {
    return false;
  }
  // The far end's own row: its local end is our remote end and the other way round.
  const auto owner = find_tcp_row(endpoint_of(there), endpoint_of(here));
  if (!owner || owner->uid != ::getuid()) return false;
  return process_holds_socket(process, owner->inode);
}

}  // namespace pexolan::win
