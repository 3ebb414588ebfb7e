// The program's one logging call: a level, a target and a message. Every part of
// the program logs through it. Until a sink is installed (the session log installs
// itself at start-up) a line goes to standard output only.
//
// Libraries the program wraps (the WebRTC stack, the HTTP client, UPnP, ...) report
// through the same facade with their source location; their lines are passed on
// only up to the library level the sink asked for (none before a sink exists).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pexolan {

enum class LogLevel : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view log_level_name(LogLevel level);

// Usable from any thread at any time.
void log_line(LogLevel level, std::string_view target, std::string_view message);
// The same with a level named by its text (a page's level, a callback's): the text is
// written as given.
void log_line(std::string_view level, std::string_view target, std::string_view message);

// Where lines go. A plain function so that installing and reading it is one atomic
// step; nullptr puts standard output back.
using LogSink = void (*)(std::string_view level, std::string_view target, std::string_view message);
void set_log_sink(LogSink sink, LogLevel library_max_level);

// The one INFO line a hook of a subsystem that is not in this build writes.
void log_stub_once(std::once_flag& once, std::string_view target, std::string_view name);

// A line's parts as the session log writes them.
// "YYYY-MM-DD HH:MM:SS.mmm UTC" for now.
std::string log_timestamp();
std::string log_timestamp_at(std::chrono::system_clock::time_point when);
// "[ts][LEVEL][target] message\r\n"
std::string format_log_line(std::string_view timestamp, std::string_view level, std::string_view target,
                            std::string_view message);

// ---- Libraries ----

struct LibraryRecord {
  LogLevel level = LogLevel::Info;
  std::string target;
  std::string text;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
};

// Cheap test a library adapter makes before formatting a record.
bool library_log_enabled(LogLevel level);
// Written as "<text> (<file>:<line>)" under the record's target.
void library_log(const LibraryRecord& record);

}  // namespace pexolan
