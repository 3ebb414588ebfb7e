// Reads what the process's session log received since a point: the tests check
// the exact log lines the capture threads write.
#pragma once

#include "common/log.h"
#include "fixtures.h"
#include "shell/lib_session_log.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace pexolan::testing {

class SessionLogLines {
 public:
  SessionLogLines() : path_(log_path()), offset_(std::filesystem::file_size(path_)) {}

  std::string text() const { return read_file(path_).substr(offset_); }
  std::size_t count(std::string_view needle) const {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
    return n;
  }
  bool has(std::string_view needle) const { return count(needle) > 0; }

 private:
  static std::filesystem::path log_path() {
    static TempDir dir;
    static const std::filesystem::path path = [] {
      shell::session_log().open(dir.path(), 4242, std::chrono::system_clock::now());
      shell::use_session_log_as_sink();
      return *shell::session_log().current_path();
    }();
    return path;
  }
  std::filesystem::path path_;
  std::size_t offset_;
};

}  // namespace pexolan::testing
