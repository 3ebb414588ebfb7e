// File access shared by the chat file steps.
#pragma once

#include "common/result.h"
#include "common/unique_fd.h"

#include <cstdint>
#include <filesystem>

namespace pexolan::files {

struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens a path for reading, a final link followed. The open never waits on a FIFO
// and never makes a terminal the controlling one; what is not a regular file is
// refused with "Only regular files can be shared", a size of 2^53 or more with "File
// size cannot be represented exactly". Other failures are the system's text.
Result<OpenedFile> open_regular_file(const std::filesystem::path& path);

// "<strerror> (os error N)" of the current errno.
Error last_os_error();

}  // namespace pexolan::files
