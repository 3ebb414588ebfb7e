// A folder only the current user can reach, for sockets, locks and crash files.
#pragma once

#include <filesystem>
#include <optional>

namespace pexolan::win {

// $XDG_RUNTIME_DIR when it is a folder of this user closed to others, else
// "pexolan-<uid>" in the temporary folder, created with mode 0700 (an existing one
// must belong to this user and is closed to others again). Empty when neither works.
std::optional<std::filesystem::path> user_runtime_dir();

// A folder that exists, is no link, belongs to this user and is closed to others.
bool is_private_folder(const std::filesystem::path& folder);

}  // namespace pexolan::win
