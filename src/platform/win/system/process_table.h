// The process and system information facility: a table of the running processes
// read from /proc (id, executable name, parent, command line and, when asked for,
// the executable's path), refreshed on demand. Fixture tables serve tests.
//
// On this system a process's name is the base name of its executable link, else of
// its first argument, else its short command name; no ".exe" is added. Bytes that
// are not UTF-8 become U+FFFD. Kernel threads are not processes here and are left
// out, and so are processes that have ended but are not reaped yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::win {

struct ProcessRecord {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent;
  std::string name;
  std::vector<std::string> cmd;
  std::optional<std::string> exe_path;  // only in tables refreshed with paths
  bool operator==(const ProcessRecord&) const = default;
};

class ProcessTable {
 public:
  // An empty table over the given /proc folder.
  explicit ProcessTable(std::filesystem::path proc_root = "/proc");
  // A fixed table (tests): refresh() leaves it as it is.
  static ProcessTable fixture(std::vector<ProcessRecord> processes);

  // Re-reads every running process and drops the ones that ended. A command line is
  // read the first time its process is seen and kept afterwards.
  void refresh(bool with_paths = false);

  // In ascending id order.
  const std::vector<ProcessRecord>& processes() const { return processes_; }
  const ProcessRecord* find(std::uint32_t pid) const;

 private:
  std::optional<std::filesystem::path> root_;  // none: a fixture
  std::vector<ProcessRecord> processes_;
};

// Readers of the /proc files of one process.
struct ProcStat {
  std::string comm;                    // between the first "(" and the last ")"
  std::optional<std::uint32_t> parent; // none for 0
  bool kernel_thread = false;          // PF_KTHREAD in the flags
  bool ended = false;                  // a zombie not yet reaped (state Z or X)
};
// "pid (comm) state ppid ... flags ...": none when the fields cannot be read.
std::optional<ProcStat> parse_proc_stat(std::string_view text);
// NUL-separated arguments; a missing final NUL is tolerated; lossy UTF-8.
std::vector<std::string> parse_proc_cmdline(std::string_view bytes);
// The base name of a path (after its last "/"), lossy UTF-8.
std::string process_base_name(std::string_view path);

}  // namespace pexolan::win
