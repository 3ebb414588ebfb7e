/*
 * Opens files for sharing, reads whatever part of them is already in memory, and turns errno into
 * an Error. The reader reports only a byte count, while the opener hands back an owned descriptor
 * with the size measured on it.
 */
#include "files/chat_files_io.h"

#include "common/file_replace.h"
#include "files/chat_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>

namespace pexolan::files {

// Call it straight after the failing system call, since a later call may overwrite errno.
Error last_os_error() { return fail(os_error_text(errno)); }

std::size_t read_from_page_cache(int fd, std::span<std::uint8_t> piece, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < piece.size()) {
    // With 4 of 10 bytes read from offset 100, the next round asks for 6 bytes at offset 104.
    iovec rest{piece.data() + done, piece.size() - done};
    const ssize_t n = ::preadv2(fd, &rest, 1, static_cast<off_t>(offset + done), RWF_NOWAIT);
    // End of file, uncached data and an interrupted call all end the loop alike; the caller sees
    // only a short count.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<OpenedFile> open_regular_file(const std::filesystem::path& path) {
  OpenedFile opened;
  opened.fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened.fd) return last_os_error();
  struct stat info {};
  // Asked of the descriptor, not the path, so type and size belong to the file actually opened
  // even if the name is replaced meanwhile.
  if (::fstat(opened.fd.get(), &info) != 0) return last_os_error();
  if (!S_ISREG(info.st_mode)) return fail("Only regular files can be shared");
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  if (size >= kExactSizeLimit) return fail("File size cannot be represented exactly");
  // O_NONBLOCK was wanted for the open alone. It is cleared with the other status flags kept, so
  // later reads go through a blocking descriptor.
  const int flags = ::fcntl(opened.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(opened.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return last_os_error();
  opened.size = size;
  return opened;
}

}  // namespace pexolan::files
