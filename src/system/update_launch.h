// The last step of every update: the staged package's signature is checked, remote
// control, capture and audio stop, and the package takes over (a silent installer, or
// the relaunch script that swaps the portable executable and starts the new one).
#pragma once

#include "common/result.h"

#include <filesystem>

namespace pexolan::system {

// Checks and starts the staged package. On success the caller releases the
// single-instance mutex and ends the process with exit code 0; on failure the text
// goes back to the page unchanged.
Result<void> launch_update(const std::filesystem::path& executable, const std::filesystem::path& package,
                           bool is_installer);

// Deletes the stale update files in `folder` (names beginning, in ASCII lower case,
// with "pexolan.update", "pexolan-setup-update" or "pexolan-p2p-setup"); errors are
// ignored.
void remove_stale_update_files(const std::filesystem::path& folder);

}  // namespace pexolan::system
