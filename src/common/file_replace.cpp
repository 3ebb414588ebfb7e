#include "common/file_replace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pexolan {

namespace {

// Closes a descriptor when it goes out of scope; release_and_close reports the close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release_and_close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Error errno_error() { return fail(os_error_text(errno)); }

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<void> sync_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno_error();
  if (::fsync(dir.get()) != 0) return errno_error();
  return ok();
}

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Result<void> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp_path,
                          std::string_view contents) {
  auto written = [&]() -> Result<void> {
    Fd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return errno_error();
    if (auto r = write_all(fd.get(), contents); !r) return r;
    if (::fsync(fd.get()) != 0) return errno_error();
    if (fd.release_and_close() != 0) return errno_error();
    return ok();
  }();
  if (written && ::rename(temp_path.c_str(), target.c_str()) != 0) written = errno_error();
  if (!written) {
    ::unlink(temp_path.c_str());
    return written;
  }
  // The rename is done; a failed folder sync only weakens durability.
  (void)sync_folder(target.parent_path());
  return ok();
}

Result<std::filesystem::path> quarantine_file(const std::filesystem::path& path) {
  std::filesystem::path corrupt = path;
  corrupt += ".corrupt";
  if (::rename(path.c_str(), corrupt.c_str()) != 0) return errno_error();
  return corrupt;
}

}  // namespace pexolan
