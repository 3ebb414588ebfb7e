/*
 * Tries flock once without waiting, repeats it only when a signal interrupts, and separates a lock
 * held elsewhere from real errors.
 */
#include "common/file_lock.h"

#include "common/file_replace.h"

#include <sys/file.h>

#include <cerrno>

namespace pexolan {

Result<FileLock> try_lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock::Held;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return FileLock::Busy;
    return fail(os_error_text(errno));
  }
}

}  // namespace pexolan
