// Record lock files: open plus an exclusive lock, and a check that the locked file is
// still the one the path names (a holder may unlink it while others wait on the old
// file).
#include "common/file_lock.h"
#include "common/file_replace.h"
#include "vault/room_vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace pexolan::vault {

namespace fs = std::filesystem;

namespace {

enum class Attempt : std::uint8_t { Held, Busy, Stale };

struct AttemptResult {
  Attempt outcome = Attempt::Busy;
  UniqueFd fd;
};

// Stale retries happen without waiting; bounded so a path that keeps being replaced
// cannot spin forever.
constexpr int kMaxStaleRetries = 100;

Result<AttemptResult> attempt_lock(const fs::path& lock_path, bool create) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  if (create) flags |= O_CREAT;
  UniqueFd fd(::open(lock_path.c_str(), flags, 0600));
  if (!fd) {
    // EACCES plays the part of a denied share; EINTR is simply tried again.
    if (errno == EACCES || errno == EINTR) return AttemptResult{Attempt::Busy, {}};
    if (!create && errno == ENOENT) return AttemptResult{Attempt::Stale, {}};
    return fail(os_error_text(errno));
  }
  auto locked = try_lock_exclusive(fd.get());
  if (!locked) return locked.error();
  if (*locked == FileLock::Busy) return AttemptResult{Attempt::Busy, {}};
  struct stat held {};
  struct stat named {};
  if (::fstat(fd.get(), &held) != 0) return fail(os_error_text(errno));
  if (::stat(lock_path.c_str(), &named) != 0) {
    if (errno == ENOENT) return AttemptResult{Attempt::Stale, {}};
    return fail(os_error_text(errno));
  }
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return AttemptResult{Attempt::Stale, {}};
  return AttemptResult{Attempt::Held, std::move(fd)};
}

}  // namespace

void RoomLock::remove_and_release() {
  if (fd_) ::unlink(path_.c_str());
  fd_.reset();
}

fs::path room_lock_path(const fs::path& record_path) {
  fs::path lock = record_path;
  lock.replace_extension(".lock");
  return lock;
}

Result<RoomLock> lock_room_record(const fs::path& record_path, LockSchedule schedule) {
  const fs::path lock_path = room_lock_path(record_path);
  const int attempts = schedule.attempts < 1 ? 1 : schedule.attempts;
  int stale = 0;
  for (int attempt = 1; attempt <= attempts;) {
    auto result = attempt_lock(lock_path, true);
    if (!result) return result.error();
    if (result->outcome == Attempt::Held) return RoomLock(std::move(result->fd), lock_path);
    if (result->outcome == Attempt::Stale && ++stale <= kMaxStaleRetries) continue;
    if (attempt == attempts) break;
    ++attempt;
    std::this_thread::sleep_for(schedule.interval);
  }
  return fail("Room vault is busy");
}

Result<std::optional<RoomLock>> try_lock_room_file(const fs::path& lock_path, bool create) {
  for (int stale = 0; stale <= kMaxStaleRetries; ++stale) {
    auto result = attempt_lock(lock_path, create);
    if (!result) return result.error();
    if (result->outcome == Attempt::Held) return std::optional<RoomLock>(RoomLock(std::move(result->fd), lock_path));
    if (result->outcome == Attempt::Busy) return std::optional<RoomLock>();
    // Stale: without create, a vanished file has nothing left to lock.
    if (!create) return std::optional<RoomLock>();
  }
  return std::optional<RoomLock>();
}

}  // namespace pexolan::vault
