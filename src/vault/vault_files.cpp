#include "vault/vault_files.h"

#include "common/file_replace.h"
#include "common/unique_fd.h"
#include "shell/lib_data_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pexolan::vault {

namespace fs = std::filesystem;

namespace {

Error errno_error() { return fail(os_error_text(errno)); }

Result<void> run_step(const FileFaultHook& faults, FileStep step, const fs::path& target) {
  if (faults) return faults(step, target);
  return ok();
}

Result<void> write_temp(const fs::path& temp_path, std::span<const std::uint8_t> contents, UniqueFd& fd) {
  fd.reset(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return errno_error();
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

Result<void> sync_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno_error();
  if (::fsync(dir.get()) != 0) return errno_error();
  return ok();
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

Result<fs::path> VaultEnv::resolve_data_dir() const {
  if (data_dir) return data_dir();
  return shell::app_data_dir();
}

Result<void> replace_durably(const fs::path& target, const fs::path& temp_path,
                             std::span<const std::uint8_t> contents, const FileFaultHook& faults) {
  auto before_rename = [&]() -> Result<void> {
    UniqueFd fd;
    if (auto r = run_step(faults, FileStep::Write, target); !r) return r;
    if (auto r = write_temp(temp_path, contents, fd); !r) return r;
    if (auto r = run_step(faults, FileStep::SyncFile, target); !r) return r;
    if (::fsync(fd.get()) != 0) return errno_error();
    fd.reset();  // the data is on disk; a close error can no longer lose it
    if (auto r = run_step(faults, FileStep::Rename, target); !r) return r;
    if (::rename(temp_path.c_str(), target.c_str()) != 0) return errno_error();
    return ok();
  }();
  if (!before_rename) {
    ::unlink(temp_path.c_str());
    return before_rename;
  }
  // The rename is done; a failed folder sync only weakens durability.
  if (run_step(faults, FileStep::SyncFolder, target)) (void)sync_folder(target.parent_path());
  return ok();
}

Result<PathState> path_state(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return PathState::Present;
  if (errno == ENOENT) return PathState::Missing;
  return errno_error();
}

Result<std::vector<std::uint8_t>> read_whole_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno_error();
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

std::string error_code_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace pexolan::vault
