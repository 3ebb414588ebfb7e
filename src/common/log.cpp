/*
 * Sends each log line to the installed sink or, when there is none, formats it with a UTC
 * timestamp and writes it to standard output. Library records must pass a level threshold first,
 * then take the same path. The sink and the threshold are separate atomics, both set by
 * set_log_sink, so choosing the route takes no lock.
 */
#include "common/log.h"

#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <unistd.h>

namespace pexolan {

namespace {

std::atomic<LogSink> g_sink{nullptr};
std::atomic<int> g_library_max{static_cast<int>(LogLevel::Off)};

void write_stdout(std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text, so the loop goes on with the rest; an error drops what
    // remains.
    ssize_t n = ::write(1, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Off: break;
  }
  return "OFF";
}

void log_line(std::string_view level, std::string_view target, std::string_view message) {
  // Loaded once into a local, so a concurrent set_log_sink cannot turn it null between the test
  // and the call.
  if (LogSink sink = g_sink.load(std::memory_order_acquire)) {
    sink(level, target, message);
    return;
  }
  write_stdout(format_log_line(log_timestamp(), level, target, message));
}

void log_line(LogLevel level, std::string_view target, std::string_view message) {
  if (level == LogLevel::Off) return;
  log_line(log_level_name(level), target, message);
}

void set_log_sink(LogSink sink, LogLevel library_max_level) {
  // A null sink forces the threshold to Off, whatever level was passed.
  g_library_max.store(static_cast<int>(sink ? library_max_level : LogLevel::Off), std::memory_order_relaxed);
  g_sink.store(sink, std::memory_order_release);
}

void log_stub_once(std::once_flag& once, std::string_view target, std::string_view name) {
  std::call_once(once, [&] { log_line(LogLevel::Info, target, std::string(name) + " is not available in this build"); });
}

std::string log_timestamp_at(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto since = when.time_since_epoch();
  // Times before 1970 become the epoch, which keeps the millisecond remainder below from going
  // negative.
  if (since.count() < 0) since = system_clock::duration::zero();
  auto ms = duration_cast<milliseconds>(since).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  // For 1500 ms, seconds is 1 and the remainder 500, giving 1970-01-01 00:00:01.500 UTC.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::string log_timestamp() { return log_timestamp_at(std::chrono::system_clock::now()); }

std::string format_log_line(std::string_view timestamp, std::string_view level, std::string_view target,
                            std::string_view message) {
  // The level is padded to five characters, so INFO gives "[INFO ]"; longer level texts are not
  // cut.
  return fmt::format("[{}][{:<5}][{}] {}\r\n", timestamp, level, target, message);
}

bool library_log_enabled(LogLevel level) {
  // Higher numbers are more verbose: with a maximum of Warn (2), Error (1) passes and Info (3)
  // does not.
  return level != LogLevel::Off && static_cast<int>(level) <= g_library_max.load(std::memory_order_relaxed);
}

void library_log(const LibraryRecord& record) {
  if (!library_log_enabled(record.level)) return;
  log_line(record.level, record.target,
           fmt::format("{} ({}:{})", record.text, record.file.value_or("unknown"), record.line.value_or(0)));
}

}  // namespace pexolan
