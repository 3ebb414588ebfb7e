// The file layer of the device vault and the room records: where the data directory
// is, bounded whole-file reads, and durable replacement through a temporary file
// (with a seam that lets tests fail any step of a replacement).
#pragma once

#include "common/file_replace.h"
#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace pexolan::vault {

// Durable replacement with its fault seam (FileStep, FileFaultHook, replace_file) and
// bounded reads (read_regular_file) are common/file_replace's.

// Where the vault commands find the data directory (the application hands its own
// down, looked up at each use), and the file seam (empty: no faults).
using DataDirFn = std::function<Result<std::filesystem::path>()>;
struct VaultEnv {
  DataDirFn data_dir;  // empty: no data directory, every file command fails
  FileFaultHook file_faults;

  Result<std::filesystem::path> resolve_data_dir() const;
};

// What a path names: nothing, or something whose attributes could be read.
enum class PathState : std::uint8_t { Missing, Present };
// Fails with the system's text when the attributes cannot be read for another
// reason than a missing entry.
Result<PathState> path_state(const std::filesystem::path& path);

// The largest device vault file read: well above the largest vault the commands can
// produce (their patch arrives in one shell message of at most 128 MiB, and the lists
// it sets are capped), far below what would exhaust memory.
inline constexpr std::size_t kMaxDeviceVaultFileBytes = 256u * 1024 * 1024;

// "<message> (os error N)" of a std::error_code.
std::string error_code_text(const std::error_code& ec);

}  // namespace pexolan::vault
