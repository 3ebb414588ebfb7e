// Blocking socket I/O of the link between the application and its elevated input
// helper (both ends), and the system error text of a failed socket call.
#pragma once

#include "common/result.h"

#include <cstddef>
#include <cstdint>

namespace pexolan::remote_control {

// Sends all of `data`; false when the peer is gone or the send fails.
bool link_write_all(int fd, const void* data, std::size_t size);
// Receives exactly `size` bytes; false on end of stream or failure.
bool link_read_exact(int fd, std::uint8_t* data, std::size_t size);
// "<system text> (os error N)"
Error link_os_error(int code);

}  // namespace pexolan::remote_control
