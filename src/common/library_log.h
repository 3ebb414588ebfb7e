// The logging facade through which libraries wrapped by this program report
// (WebRTC stack, HTTP client, ...). One logger can be registered per process; the
// session log registers one that takes errors and warnings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pexolan {

enum class LibraryLevel : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct LibraryRecord {
  LibraryLevel level = LibraryLevel::Info;
  std::string target;
  std::string text;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
};

using LibraryLogger = std::function<void(const LibraryRecord&)>;

// False when a logger is already registered (the new one is dropped).
bool register_library_logger(LibraryLogger logger);
void set_library_max_level(LibraryLevel level);
// Cheap test a library adapter makes before formatting a record.
bool library_log_enabled(LibraryLevel level);
void library_log(const LibraryRecord& record);

}  // namespace pexolan
