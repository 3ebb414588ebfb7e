/*
 * Writes files so that a crash leaves either the old or the new contents under the target name,
 * and reads, sets aside or removes files with similar care. write_file_durably drives the write
 * path: fill a temporary file, sync it, put it in place, then sync the folder, with an optional
 * fault hook consulted before each step. The read path opens first and checks the open descriptor,
 * with a size limit throughout. Quarantine moves a file to the first free ".corrupt" name and
 * relies on errno surviving from move_without_replacing.
 */
#include "common/file_replace.h"

#include "common/unique_fd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pexolan {

namespace fs = std::filesystem;

namespace {

// An error from the hook is returned as if the step itself had failed, and the real step is then
// not run. An empty hook lets every step through.
Result<void> run_step(const FileFaultHook& faults, FileStep step, const fs::path& target) {
  if (faults) return faults(step, target);
  return ok();
}

Error os_error(const DurableWrite& how, int err, const fs::path& path) {
  if (how.os_error) return how.os_error(err, path);
  return fail(os_error_text(err));
}

Result<void> write_temp(const fs::path& temp_path, std::span<const std::uint8_t> contents, const DurableWrite& how,
                        UniqueFd& fd) {
  // KeepExisting insists on creating the temporary file itself; Replace may reuse a leftover one
  // and empties it first.
  const int create = how.placement == Placement::KeepExisting ? O_EXCL : O_TRUNC;
  // O_NOFOLLOW refuses a symbolic link at the temporary name, and mode 0600 keeps a newly created
  // file private to its owner.
  fd.reset(::open(temp_path.c_str(), O_WRONLY | O_CREAT | create | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return os_error(how, errno, temp_path);
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(how, errno, temp_path);
    }
    // write may accept only part of the data, so the loop continues from the count reached so far.
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

// Puts the written temporary file in place as the target.
Result<void> place(const fs::path& target, const fs::path& temp_path, const DurableWrite& how) {
  if (how.placement == Placement::KeepExisting) {
    // link never overwrites, so an existing target wins. EEXIST therefore counts as success, and
    // the new contents are dropped with the temporary name.
    if (::link(temp_path.c_str(), target.c_str()) != 0 && errno != EEXIST) return os_error(how, errno, target);
    ::unlink(temp_path.c_str());
    return ok();
  }
  // rename swaps the name in one step, so readers see the old file or the new one, never a
  // mixture. Both paths must be on the same file system.
  if (::rename(temp_path.c_str(), target.c_str()) != 0) return os_error(how, errno, target);
  return ok();
}

void sync_folder(const fs::path& folder) {
  // A bare file name has an empty parent path, which means the current directory.
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
}

// Copy 0 of "a.json" is "a.json.corrupt" and copy 2 is "a.json.corrupt.2".
fs::path quarantine_name(const fs::path& path, int copy) {
  fs::path name = path;
  name += copy == 0 ? std::string(".corrupt") : fmt::format(".corrupt.{}", copy);
  return name;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string_view file_step_name(FileStep step) {
  switch (step) {
    case FileStep::Write:
      return "write";
    case FileStep::SyncFile:
      return "sync-file";
    case FileStep::Rename:
      return "rename";
    case FileStep::SyncFolder:
      return "sync-folder";
  }
  return "unknown";
}

bool move_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // These two errors mean the kernel or file system lacks the no-replace rename. The link fallback
  // keeps the promise, because link also fails with EEXIST when the name is taken.
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Result<void> write_file_durably(const fs::path& target, const fs::path& temp_path,
                                std::span<const std::uint8_t> contents, const DurableWrite& how) {
  const FileFaultHook& faults = how.faults;
  // Gathering the steps in one lambda gives every early return the same cleanup below.
  auto placed = [&]() -> Result<void> {
    UniqueFd fd;
    if (auto r = run_step(faults, FileStep::Write, target); !r) return r;
    if (auto r = write_temp(temp_path, contents, how, fd); !r) return r;
    if (auto r = run_step(faults, FileStep::SyncFile, target); !r) return r;
    // The data must reach the disk before the rename; otherwise a crash could leave the target
    // name on an incomplete file.
    if (::fsync(fd.get()) != 0) return os_error(how, errno, temp_path);
    fd.reset();  // the data is on disk; a close error can no longer lose it
    if (auto r = run_step(faults, FileStep::Rename, target); !r) return r;
    return place(target, temp_path, how);
  }();
  if (!placed) {
    ::unlink(temp_path.c_str());
    return placed;
  }
  // The new name is in place; a failed folder sync only weakens durability.
  if (run_step(faults, FileStep::SyncFolder, target)) sync_folder(target.parent_path());
  return ok();
}

Result<void> replace_file(const fs::path& target, const fs::path& temp_path, std::span<const std::uint8_t> contents,
                          const FileFaultHook& faults) {
  return write_file_durably(target, temp_path, contents, DurableWrite{Placement::Replace, faults, {}});
}

Result<void> replace_file(const fs::path& target, const fs::path& temp_path, std::string_view contents,
                          const FileFaultHook& faults) {
  return replace_file(target, temp_path, as_bytes(contents), faults);
}

Result<std::optional<std::string>> read_regular_file_if_present(const fs::path& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer. Checking the descriptor with
  // fstat, not the path, ensures the file examined is the one read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    // Only a missing file gives an empty optional; an existing empty file gives an empty string.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));  // what reading it would report
  if (!S_ISREG(st.st_mode)) return fail("Not a regular file");
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return fail(fmt::format("File is too large ({} bytes, at most {})", st.st_size, max_bytes));
  }
  // One byte past the size seen, so a file that grew since is noticed, not cut.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      if (done > max_bytes) return fail(fmt::format("File is too large (more than {} bytes)", max_bytes));
      // Growth stops one byte past the limit, enough to prove the file too large. With a limit of
      // 15 and a file first seen at 10 bytes, the buffer goes from 11 to 16, and filling it fails
      // the check above.
      bytes.resize(std::min(max_bytes + 1, bytes.size() * 2));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return std::optional<std::string>(std::move(bytes));
}

Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  auto read = read_regular_file_if_present(path, max_bytes);
  if (!read) return read.error();
  // Here absence is an error, worded like the system's own.
  if (!*read) return fail(os_error_text(ENOENT));
  return std::move(**read);
}

Result<fs::path> quarantine_file(const fs::path& path) {
  for (int copy = 0; copy <= kMaxQuarantinedCopies; ++copy) {
    const fs::path corrupt = quarantine_name(path, copy);
    // Never over an earlier copy: the rename fails when the name is taken.
    if (move_without_replacing(path, corrupt)) return corrupt;
    // Only a taken name is worth another try; other errors, such as a missing source, end the
    // search at once.
    if (errno != EEXIST) return fail(os_error_text(errno));
  }
  return fail(os_error_text(EEXIST));
}

bool names_unloadable_entry(const fs::path& path, std::size_t max_bytes) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link counts as unloadable, matching the
  // O_NOFOLLOW read. If the entry cannot be examined, the answer is false.
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return true;
  return st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes;
}

void remove_quarantined_copies(const fs::path& path) {
  // Covers the same names quarantine_file can produce; gaps in the numbering do not stop the loop,
  // as failed unlinks are ignored.
  for (int copy = 0; copy <= kMaxQuarantinedCopies; ++copy) (void)::unlink(quarantine_name(path, copy).c_str());
}

}  // namespace pexolan
