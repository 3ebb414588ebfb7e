/*
 * Moves whole buffers over a stream socket, looping because one call may transfer just part; both
 * loops repeat a call that a signal interrupted and give up on other failures.
 */
#include "remote_control/remote_control_link.h"

#include "common/file_replace.h"

#include <sys/socket.h>

#include <cerrno>

namespace pexolan::remote_control {

bool link_write_all(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool link_read_exact(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the peer's orderly close, so a stream ending mid-message fails too.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

Error link_os_error(int code) { return fail(os_error_text(code)); }

}  // namespace pexolan::remote_control
