// A folder only the current user can reach, for sockets, locks and crash files.
#pragma once

#include "common/result.h"

#include <filesystem>

namespace pexolan::win {

// $XDG_RUNTIME_DIR when it is a folder of this user closed to others, else
// "pexolan-<uid>" in the temporary folder, created with mode 0700. An existing
// "pexolan-<uid>" that is no folder, belongs to another user or is not exactly 0700
// is refused (anyone else could have made it first, or put things in it): the error
// names the folder and what is wrong with it.
Result<std::filesystem::path> user_runtime_dir();

// "pexolan-<uid>" in the temporary folder alone, made and checked as above; never
// $XDG_RUNTIME_DIR (a small memory file system that may not hold a large file).
Result<std::filesystem::path> private_temp_dir();

// A folder that exists, is no link, belongs to this user and is closed to others.
bool is_private_folder(const std::filesystem::path& folder);

}  // namespace pexolan::win
