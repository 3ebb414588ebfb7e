// Chat files: the process-wide states of chat file transfer.
#pragma once

namespace pexolan::files {

// Registered chat file sources and downloads.
struct ChatFileState {};
// Direct TLS file links.
struct DirectFileState {};

}  // namespace pexolan::files
