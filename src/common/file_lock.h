// Exclusive advisory locks on open files, shared between processes.
#pragma once

#include "common/result.h"

#include <cstdint>

namespace pexolan {

enum class FileLock : std::uint8_t { Held, Busy };

// Takes an exclusive lock on the open file `fd` without waiting: Held, or Busy when
// another open file holds it. The lock lasts until the file is closed. Other failures
// are the system's text.
Result<FileLock> try_lock_exclusive(int fd);

}  // namespace pexolan
