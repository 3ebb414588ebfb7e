// File access shared by the chat file steps.
#pragma once

#include "common/result.h"
#include "common/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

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

// How much of `piece` the page cache fills from `offset` at once, read without waiting
// for the disk (RWF_NOWAIT), so a worker may call it: 0 when nothing is there yet.
// What is missing, and every failure or end of file, is left to a blocking read,
// which reports it.
std::size_t read_from_page_cache(int fd, std::span<std::uint8_t> piece, std::uint64_t offset);

}  // namespace pexolan::files
