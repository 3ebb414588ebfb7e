// Durable file replacement and quarantine of files that failed to load.
#pragma once

#include "common/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace pexolan {

// Writes `contents` to `temp_path`, fsyncs it, renames it over `target` and fsyncs
// the folder, so a reader sees either the old file or the whole new one. The
// temporary path is the caller's (each store names its own, e.g. "<name>.tmp").
// On failure the temporary file is removed and the target is untouched; the error
// is the system's text in the form "<what> (os error N)".
Result<void> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp_path,
                          std::string_view contents);

// Moves a file that failed to load aside as "<name>.corrupt" (replacing an older
// one), returning the new path.
Result<std::filesystem::path> quarantine_file(const std::filesystem::path& path);

// "<strerror> (os error N)" for errno value `err`.
std::string os_error_text(int err);

}  // namespace pexolan
