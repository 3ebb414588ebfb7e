// Durable file writes, bounded reads of regular files, and quarantine of files that
// failed to load.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pexolan {

// The steps of a durable write, in the order they run.
enum class FileStep : std::uint8_t {
  Write,       // create the temporary file and write it whole
  SyncFile,    // fsync the temporary file
  Rename,      // rename (or link) it into place as the target
  SyncFolder,  // fsync the folder, making the new name durable
};

std::string_view file_step_name(FileStep step);

// Runs before each step with the step and the target path; an error fails the step
// as a system error would. Empty in production.
using FileFaultHook = std::function<Result<void>(FileStep step, const std::filesystem::path& target)>;

// The error of a failed system call `err` on `path`; the default gives
// os_error_text(err), callers with their own error family map it themselves.
using OsErrorFn = std::function<Error(int err, const std::filesystem::path& path)>;

// How a durable write puts the file in place.
enum class Placement : std::uint8_t {
  // Renames over the target. The temporary path is the caller's ("<name>.tmp"); a
  // leftover of an earlier run is truncated.
  Replace,
  // Links the temporary file in as the target and never replaces a target that is
  // already there: losing that race is success, the caller then reads the winner's
  // file. The temporary path must be unique to this writer; it is created exclusively
  // and always removed.
  KeepExisting,
};

struct DurableWrite {
  Placement placement = Placement::Replace;
  FileFaultHook faults;
  OsErrorFn os_error;  // empty: os_error_text
};

// Writes `contents` to `temp_path`, fsyncs it, puts it in place as `target` and
// fsyncs the folder, so a reader sees either the old file or the whole new one
// (mode 0600, never through a link at the temporary path). Until the rename the
// target keeps its old content; a failure before it removes the temporary file and
// returns the system's text ("<message> (os error N)"). A failed folder sync after
// the rename is not an error: the new content is already in place whole, and only
// its durability across a power loss is weaker.
Result<void> write_file_durably(const std::filesystem::path& target, const std::filesystem::path& temp_path,
                                std::span<const std::uint8_t> contents, const DurableWrite& how = {});

// write_file_durably with Placement::Replace.
Result<void> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp_path,
                          std::span<const std::uint8_t> contents, const FileFaultHook& faults = {});
Result<void> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp_path,
                          std::string_view contents, const FileFaultHook& faults = {});

// The whole content of a regular file of at most `max_bytes`, or nothing when the
// path names no entry. The file is opened without following a link at its name and
// without blocking on a FIFO or device; anything but a regular file ("Not a regular
// file", or the system's text for a folder), and a file over `max_bytes`, is refused
// before its content is read. Other failures are the system's text.
Result<std::optional<std::string>> read_regular_file_if_present(const std::filesystem::path& path,
                                                                std::size_t max_bytes);
// The same, a missing file being the system's error.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// How many earlier quarantined copies of one file are kept beside "<name>.corrupt"
// ("<name>.corrupt.1" and on); beyond that a quarantine fails.
inline constexpr int kMaxQuarantinedCopies = 100;

// Moves a file that failed to load aside as "<name>.corrupt", or, when that name is
// taken, as the first free "<name>.corrupt.N", so no earlier copy is overwritten.
// Returns the new path.
Result<std::filesystem::path> quarantine_file(const std::filesystem::path& path);

// True when something is at `path` that no load of a file of at most `max_bytes`
// can ever read: a link, a folder, a FIFO, a device or socket, or a regular file over
// the limit. Such an entry is damage to move aside, unlike a failure that says nothing
// about the file (no permission, no descriptors), which leaves it where it is.
bool names_unloadable_entry(const std::filesystem::path& path, std::size_t max_bytes);

// Removes every quarantined copy of `path`; failures are ignored.
void remove_quarantined_copies(const std::filesystem::path& path);

// Renames `from` to `to` unless something is at `to` (false with errno EEXIST then;
// other failures false with their errno). A file system without the no-replace rename
// gets a link and an unlink instead.
bool move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// "<strerror> (os error N)" for errno value `err`.
std::string os_error_text(int err);

}  // namespace pexolan
