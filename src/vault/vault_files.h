// The file layer of the device vault and the room records: whole-file reads and
// durable replacement through a temporary file, with a seam that lets tests fail
// any step of a replacement.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::vault {

// The steps of a replacement, in the order they run.
enum class FileStep : std::uint8_t {
  Write,       // create or truncate the temporary file and write it whole
  SyncFile,    // fsync the temporary file
  Rename,      // rename it over the target
  SyncFolder,  // fsync the folder, making the rename durable
};

std::string_view file_step_name(FileStep step);

// Runs before each step with the step and the target path; an error fails the step
// as a system error would. Empty in production.
using FileFaultHook = std::function<Result<void>(FileStep step, const std::filesystem::path& target)>;

// Where the vault commands find the data directory, and the file seam. The default
// is the process's own data directory and no faults.
using DataDirFn = std::function<Result<std::filesystem::path>()>;
struct VaultEnv {
  DataDirFn data_dir;  // empty: shell::app_data_dir
  FileFaultHook file_faults;

  Result<std::filesystem::path> resolve_data_dir() const;
};

// Writes `contents` to `temp_path`, fsyncs it, renames it over `target` and fsyncs
// the folder. Until the rename the target keeps its old content; a failure before it
// removes the temporary file and returns the system's text ("<message> (os error N)").
// A failed folder sync after the rename is not an error: the new content is already
// in place whole, and only its durability across a power loss is weaker.
Result<void> replace_durably(const std::filesystem::path& target, const std::filesystem::path& temp_path,
                             std::span<const std::uint8_t> contents, const FileFaultHook& faults = {});

// What a path names: nothing, or something whose attributes could be read.
enum class PathState : std::uint8_t { Missing, Present };
// Fails with the system's text when the attributes cannot be read for another
// reason than a missing entry.
Result<PathState> path_state(const std::filesystem::path& path);

// The whole file; fails with the system's text.
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

// "<message> (os error N)" of a std::error_code.
std::string error_code_text(const std::error_code& ec);

}  // namespace pexolan::vault
