/*
 * Builds a table of user-space processes from the numbered folders under a /proc root and keeps it
 * sorted by id. A refresh lets the stat text decide whether a folder counts, then takes the name,
 * the command line and, on request, the path from the same folder. The new table grows beside the
 * old one, which still supplies the command lines of processes already seen, and replaces it at
 * the end. A process that vanishes midway is left out or keeps fields empty. Nothing here locks,
 * so threads sharing a table need a lock of their own.
 */
#include "platform/win/system/process_table.h"

#include "common/utf8.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unistd.h>

namespace pexolan::win {

namespace {

constexpr std::uint64_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD
constexpr std::size_t kProcFileLimit = 1 << 20;          // a command line longer than this is cut

// Files under /proc report a size of 0, so the text is read in chunks until a read gives nothing
// rather than being sized first.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (out.size() < kProcFileLimit) {
    in.read(buffer, sizeof(buffer));
    // A short last chunk sets the stream's fail state but still has a count above 0, so it is
    // kept; the read after it gives 0 and ends the loop.
    if (in.gcount() <= 0) break;
    out.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (out.size() > kProcFileLimit) out.resize(kProcFileLimit);
  return out;
}

// The error_code form keeps an unreadable link, such as that of another user's process, from
// throwing; refresh then falls back to other sources for the name.
std::optional<std::string> read_link(const std::filesystem::path& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target.string();
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12a" stops at the "a" and is refused, as is a value too
  // large for T. This is how refresh tells process folders from entries such as "self".
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const auto open = text.find('(');
  // The command name may itself hold blanks and parentheses, hence the search from the end: "7 (a)
  // b) S 1 ..." gives the name "a) b", and the fields start at "S".
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat stat;
  stat.comm = utf8_lossy(text.substr(open + 1, close - open - 1));
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  // Counted from the state as field 0, the parent is field 1 and the flags are field 6, so seven
  // fields are enough.
  while (!rest.empty() && fields.size() < 7) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  if (fields.size() < 7) return std::nullopt;
  auto parent = parse_number<std::uint32_t>(fields[1]);
  auto flags = parse_number<std::uint64_t>(fields[6]);
  if (!parent || !flags) return std::nullopt;
  if (*parent != 0) stat.parent = *parent;
  stat.kernel_thread = (*flags & kKernelThreadFlag) != 0;
  stat.ended = fields[0] == "Z" || fields[0] == "X";
  return stat;
}

std::vector<std::string> parse_proc_cmdline(std::string_view bytes) {
  std::vector<std::string> args;
  // An empty argument between two NULs is kept, while a final NUL leaves nothing to read and adds
  // none: "a\0\0b\0" gives "a", "" and "b".
  while (!bytes.empty()) {
    const auto end = bytes.find('\0');
    args.push_back(utf8_lossy(bytes.substr(0, end)));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return args;
}

std::string process_base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return utf8_lossy(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

ProcessTable::ProcessTable(std::filesystem::path proc_root) : root_(std::move(proc_root)) {}

ProcessTable ProcessTable::fixture(std::vector<ProcessRecord> processes) {
  ProcessTable table;
  // Without a root, refresh returns at once. The sort below is needed because find searches by
  // halving.
  table.root_.reset();
  std::sort(processes.begin(), processes.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  table.processes_ = std::move(processes);
  return table;
}

const ProcessRecord* ProcessTable::find(std::uint32_t pid) const {
  auto it = std::lower_bound(processes_.begin(), processes_.end(), pid,
                             [](const ProcessRecord& p, std::uint32_t id) { return p.pid < id; });
  return it != processes_.end() && it->pid == pid ? &*it : nullptr;
}

void ProcessTable::refresh(bool with_paths) {
  if (!root_) return;
  std::vector<ProcessRecord> fresh;
  std::error_code ec;
  // A root that cannot be opened gives an empty table; an error during the listing ends the loop,
  // and the records gathered so far become the table.
  for (std::filesystem::directory_iterator it(*root_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    auto pid = parse_number<std::uint32_t>(entry);
    if (!pid) continue;
    auto stat_text = read_small_file(it->path() / "stat");
    if (!stat_text) continue;
    auto stat = parse_proc_stat(*stat_text);
    if (!stat || stat->kernel_thread || stat->ended) continue;
    ProcessRecord record;
    record.pid = *pid;
    record.parent = stat->parent;
    if (const ProcessRecord* known = find(*pid)) {
      record.cmd = known->cmd;
    } else if (auto cmdline = read_small_file(it->path() / "cmdline")) {
      record.cmd = parse_proc_cmdline(*cmdline);
    }
    const auto exe = read_link(it->path() / "exe");
    if (exe) record.name = process_base_name(*exe);
    else if (!record.cmd.empty() && !record.cmd[0].empty()) record.name = process_base_name(record.cmd[0]);
    else record.name = stat->comm;
    if (with_paths && exe) record.exe_path = utf8_lossy(*exe);
    fresh.push_back(std::move(record));
  }
  std::sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  processes_ = std::move(fresh);
}

}  // namespace pexolan::win
