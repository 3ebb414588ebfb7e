/*
 * Lists drives and folders, creates, renames and deletes entries, and flattens dropped files and
 * folders into single file records. Plain functions do the blocking file system work, and the
 * coroutines near the end move their arguments into jobs that run those functions on the blocking
 * pool. A separate group turns the results into JSON. Two coroutines lead on to chat transfers:
 * one registers a local file as a source, the other a download target, both in the shared
 * ChatFileState.
 */
#include "files/file_browser.h"

#include "common/ascii.h"
#include "common/blocking.h"
#include "common/file_replace.h"
#include "common/unicode_case.h"
#include "common/utf8.h"
#include "common/white_space.h"
#include "files/chat_files_io.h"
#include "platform/win/system/environment.h"
#include "platform/win/system/logical_drives.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pexolan::files {

namespace fs = std::filesystem;

namespace {

// An open folder listing, closed on every path.
class FolderListing {
 public:
  // A failed open leaves dir_ null and errno set. Callers must test is_open() before fd() or
  // next(), which use dir_ unchecked.
  explicit FolderListing(const fs::path& path) : dir_(::opendir(path.c_str())) {}
  ~FolderListing() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  // The object owns dir_, and a copy would close the same stream a second time.
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  bool is_open() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // The next name other than "." and "..", or none at the end (or on a read error).
  std::optional<std::string> next() {
    for (;;) {
      const dirent* entry = ::readdir(dir_);
      if (entry == nullptr) return std::nullopt;
      // Copied at once, because the next readdir call may overwrite the entry.
      std::string name = entry->d_name;
      if (name != "." && name != "..") return name;
    }
  }

 private:
  DIR* dir_;
};

std::string_view drive_kind(win::DriveType type) {
  switch (type) {
    case win::DriveType::Removable:
      return "removable";
    case win::DriveType::Fixed:
      return "fixed";
    case win::DriveType::Remote:
      return "network";
    case win::DriveType::CdRom:
      return "cdrom";
    default:
      return "drive";
  }
}

// The test keeps the root from doubling its slash: "/" and "etc" give "/etc", "/home" and "ana"
// give "/home/ana".
std::string join_listed(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Times before 1970 become 0, as the unsigned result cannot hold them. 5 s and 250,000,000 ns give
// 5250.
std::uint64_t milliseconds_since_epoch(const struct timespec& time) {
  if (time.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(time.tv_sec) * 1000 + static_cast<std::uint64_t>(time.tv_nsec) / 1'000'000;
}

// The path below `base`, component by component; none when `base` is not its prefix.
std::optional<fs::path> below(const fs::path& base, const fs::path& path) {
  // "/home/a" and "/home/a/docs/x.txt" give "docs/x.txt"; two equal paths give an empty path,
  // which is not the same as none. The comparison is purely textual, so links and ".." are not
  // resolved.
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b) {
    if (b->empty()) continue;  // a trailing separator
    // Whole components are compared, so "/home/ab" does not count as lying below "/home/a".
    if (p == path.end() || *p != *b) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

}  // namespace

OrderedJson write_drive_entries(const std::vector<DriveEntry>& drives) {
  OrderedJson list = OrderedJson::array();
  for (const auto& drive : drives) {
    OrderedJson entry = OrderedJson::object();
    entry["name"] = drive.name;
    entry["path"] = drive.path;
    entry["kind"] = drive.kind;
    entry["totalBytes"] = drive.total_bytes;
    entry["freeBytes"] = drive.free_bytes;
    list.push_back(std::move(entry));
  }
  return list;
}

OrderedJson write_directory_listing(const DirectoryListing& listing) {
  OrderedJson record = OrderedJson::object();
  record["path"] = listing.path;
  // The key is written even without a parent, as null, so a reader can tell the top of the tree
  // without testing for a missing key.
  record["parent"] = listing.parent ? OrderedJson(*listing.parent) : OrderedJson(nullptr);
  OrderedJson entries = OrderedJson::array();
  for (const auto& file : listing.entries) {
    OrderedJson entry = OrderedJson::object();
    entry["name"] = file.name;
    entry["path"] = file.path;
    entry["isDir"] = file.is_dir;
    entry["size"] = file.size;
    entry["modifiedMs"] = file.modified_ms;
    entry["extension"] = file.extension;
    entries.push_back(std::move(entry));
  }
  record["entries"] = std::move(entries);
  return record;
}

OrderedJson write_drop_path(const DropPath& drop) {
  OrderedJson record = OrderedJson::object();
  record["localPath"] = drop.local_path;
  record["relativePath"] = drop.relative_path;
  return record;
}

OrderedJson write_drop_path_list(const std::vector<DropPath>& drops) {
  OrderedJson list = OrderedJson::array();
  for (const auto& drop : drops) list.push_back(write_drop_path(drop));
  return list;
}

// Works on the text alone and drops empty components, so a trailing slash does not count as a
// level: "/a/b/" gives "/a", where parent_path() would give "/a/b". The root has no parent, and
// neither has a single relative name such as "a".
std::optional<fs::path> parent_folder(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  if (parts.empty() || (parts.size() == 1 && path.has_root_directory())) return std::nullopt;
  parts.pop_back();
  fs::path parent;
  for (const auto& part : parts) parent /= part;
  if (parent.empty()) return std::nullopt;
  return parent;
}

std::vector<DriveEntry> fm_list_drives(win::LogicalDrives& drives) {
  std::vector<DriveEntry> list;
  const std::pair<win::KnownFolder, std::string_view> folders[] = {
      {win::KnownFolder::Desktop, "Área de Trabalho"},
      {win::KnownFolder::Downloads, "Downloads"},
      {win::KnownFolder::Documents, "Documentos"},
  };
  for (const auto& [folder, name] : folders) {
    // A folder that cannot be resolved is left out. Those listed carry 0 for both sizes, since
    // they are shortcuts and not volumes.
    if (auto path = win::known_folder(folder)) list.push_back({std::string(name), win::path_text(*path), "folder", 0, 0});
  }
  const std::uint32_t mask = drives.drive_mask();
  for (int bit = 0; bit < 26; ++bit) {
    // Bit 0 stands for A, so a mask of 0b1100 lists C and D.
    if ((mask & (1u << bit)) == 0) continue;
    const char letter = static_cast<char>('A' + bit);
    DriveEntry entry;
    entry.path = fmt::format("{}:\\", letter);
    entry.name = fmt::format("Disco ({}:)", letter);
    entry.kind = std::string(drive_kind(drives.drive_type(entry.path)));
    // A drive that reports no space, such as one without a medium, is still listed, with its sizes
    // left as DriveEntry initialises them.
    if (auto space = drives.free_space(entry.path)) {
      entry.total_bytes = space->total_bytes;
      entry.free_bytes = space->free_bytes;
    }
    list.push_back(std::move(entry));
  }
  return list;
}

// Reads up to kMaxListedEntries entries, then sorts them. A blank request opens the profile
// folder, or "/" when that is unknown.
Result<DirectoryListing> list_directory(const std::string& requested) {
  std::string path = requested;
  // Trimming serves only the test for blankness; a path with spaces around it is used exactly as
  // given.
  if (trim_unicode_white_space(requested).empty()) {
    auto profile = win::known_folder(win::KnownFolder::Profile);
    path = profile ? profile->native() : std::string("/");
  }
  struct stat info {};
  // stat follows links, so a link to a folder can itself be opened, although inside a listing such
  // a link is shown as a non-folder.
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail("Diretório não encontrado ou inacessível.");
  }
  DirectoryListing listing;
  listing.path = win::path_text(path);
  if (auto parent = parent_folder(path)) listing.parent = win::path_text(*parent);
  FolderListing folder(path);
  // Nothing that could change errno may come between opening the folder and this test, or the
  // message would name the wrong cause.
  if (!folder.is_open()) return fail(fmt::format("Falha ao abrir pasta: {}", os_error_text(errno)));
  // The limit applies before sorting, so in a larger folder the order of readdir decides which
  // entries appear, not their names.
  while (listing.entries.size() < kMaxListedEntries) {
    auto name = folder.next();
    if (!name) break;
    struct stat entry_info {};
    // Looked up relative to the open folder and without following links, so a link shows its own
    // size and time. An entry that vanished after its name was read is skipped instead of failing
    // the listing.
    if (::fstatat(folder.fd(), name->c_str(), &entry_info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FileEntry entry;
    // This text is for display and may hold replacement characters; the path is joined from the
    // raw name instead.
    entry.name = utf8_lossy(*name);
    entry.path = win::path_text(join_listed(path, *name));
    entry.is_dir = S_ISDIR(entry_info.st_mode);
    entry.size = entry.is_dir ? 0 : static_cast<std::uint64_t>(entry_info.st_size);
    entry.modified_ms = milliseconds_since_epoch(entry_info.st_mtim);
    if (!entry.is_dir) {
      if (auto extension = file_name_extension(*name)) entry.extension = ascii_lower(utf8_lossy(*extension));
    }
    listing.entries.push_back(std::move(entry));
  }
  std::vector<std::pair<std::string, FileEntry>> keyed;
  keyed.reserve(listing.entries.size());
  // The lower-case key is made once per entry, not in each comparison. std::move is only a cast
  // here, so the name is still intact when its key is computed.
  for (auto& entry : listing.entries) keyed.emplace_back(unicode_lower(entry.name), std::move(entry));
  // Folders come first, then names without regard to case, so "a.txt" precedes "B.txt". Names with
  // equal keys, such as "Readme" and "README", keep the order in which they were read.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    return a.first < b.first;
  });
  listing.entries.clear();
  for (auto& [key, entry] : keyed) listing.entries.push_back(std::move(entry));
  return listing;
}

// Creates missing parents as well; a folder that already exists counts as success.
Result<void> create_directory(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return ok();
}

// Tries a move that cannot overwrite and falls back to a replacing rename only when the
// destination exists.
Result<void> rename_entry(const std::string& from, const std::string& to) {
  if (move_without_replacing(from, to)) return ok();
  // errno still belongs to the failed move here; any other cause is reported as it stands.
  if (errno != EEXIST) return last_os_error();
  // Something is at the destination: only a file (or a link) may be replaced.
  struct stat info {};
  // The explicit check is needed because rename() would let a folder replace an empty one. lstat
  // judges a link by itself, so a link to a folder may be replaced. If the destination has
  // disappeared meanwhile, the rename simply goes ahead.
  if (::lstat(to.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return fail(os_error_text(EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
  return ok();
}

// Works through the paths in order and stops at the first failure; what was deleted before it
// stays deleted, and the error carries no count. Paths that do not exist are skipped, so three
// paths with one missing give 2.
Result<std::uint64_t> delete_entries(const std::vector<std::string>& paths) {
  std::uint64_t count = 0;
  for (const auto& path : paths) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) continue;
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) continue;
    // Only a real folder is emptied recursively. A link to a folder goes to unlink below, which
    // removes the link and leaves the folder's contents alone.
    if (S_ISDIR(target.st_mode) && !S_ISLNK(own.st_mode)) {
      std::error_code ec;
      fs::remove_all(path, ec);
      if (ec) return fail(os_error_text(ec.value()));
    } else if (::unlink(path.c_str()) != 0) {
      return last_os_error();
    }
    // Counts requested paths, not files: a folder with a hundred files adds 1.
    ++count;
  }
  return count;
}

// Appends one record for each non-folder found at or below `path`. Links are skipped, which also
// keeps a link cycle from recursing forever, and so is whatever cannot be examined. Folders get no
// record of their own, so an empty one leaves no trace.
void walk_drop_path(const fs::path& base, const fs::path& path, std::vector<DropPath>& out) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return;
  if (S_ISDIR(info.st_mode)) {
    // The names are read and the folder closed before any of them is walked: a deep
    // tree holding one open folder per level would run into the limit of open files
    // and lose what lies deeper without a word.
    std::vector<std::string> names;
    {
      FolderListing folder(path);
      if (!folder.is_open()) return;
      while (auto name = folder.next()) names.push_back(std::move(*name));
    }
    for (const std::string& name : names) {
      walk_drop_path(base, path / name, out);
      // Tested after each child, so once the limit is reached every level of the recursion returns
      // without walking further siblings.
      if (out.size() >= kMaxDropPaths) return;
    }
    return;
  }
  DropPath drop;
  drop.local_path = win::path_text(path);
  // The base is the parent of the dropped item, so the dropped folder's own name is kept: dropping
  // "/home/a/pics" records "pics/x.png" for the file inside it.
  auto relative = below(base, path);
  const std::string name = path.filename().native();
  // The relative path must be valid UTF-8 as a whole. If a folder name spoils it, the file name
  // alone is used, and if that fails too, a fixed name.
  if (relative && !relative->empty() && is_valid_utf8(relative->native())) {
    drop.relative_path = relative->native();
  } else if (!name.empty() && is_valid_utf8(name)) {
    drop.relative_path = name;
  } else {
    drop.relative_path = "arquivo";
  }
  out.push_back(std::move(drop));
}

std::vector<DropPath> collect_drop_paths(const std::vector<std::string>& paths) {
  std::vector<DropPath> out;
  for (const auto& text : paths) {
    const fs::path path(text);
    // Without a parent, an absolute path is its own base, so files under "/" are recorded as
    // "etc/x". A single relative name gets an empty base, which every path lies below, and so
    // keeps its full text.
    const fs::path base = parent_folder(path).value_or(path.has_root_directory() ? path : fs::path());
    walk_drop_path(base, path, out);
    if (out.size() >= kMaxDropPaths) break;
  }
  return out;
}

// Takes the first "Desktop" that exists, under the profile and then under the folder named by
// PUBLIC, and otherwise the temporary folder. It has no failure result, so the caller always gets
// some text.
std::string resolve_desktop_drop_dir() {
  auto desktop_in = [](std::optional<fs::path> folder) -> std::optional<std::string> {
    if (!folder || folder->empty()) return std::nullopt;
    const fs::path desktop = *folder / "Desktop";
    struct stat info {};
    if (::stat(desktop.c_str(), &info) != 0) return std::nullopt;
    return win::path_text(desktop);
  };
  if (auto user = desktop_in(win::known_folder(win::KnownFolder::Profile))) return *user;
  auto shared = win::env_var("PUBLIC");
  if (auto found = desktop_in(shared ? std::optional<fs::path>(*shared) : std::nullopt)) return *found;
  std::string temp = win::path_text(win::temp_dir());
  // Only this fallback is given a closing slash; the desktop paths are returned without one.
  if (temp.empty() || temp.back() != '/') temp += '/';
  return temp;
}

asio::awaitable<Result<DirectoryListing>> fm_list_directory(Runtime& runtime, std::string path) {
  // The job owns the path, so it does not refer back to the coroutine's parameters.
  auto list = [path = std::move(path)] { return list_directory(path); };
  co_return co_await run_blocking(runtime, std::move(list));
}

asio::awaitable<Result<void>> fm_create_directory(Runtime& runtime, std::string path) {
  auto create = [path = std::move(path)] { return create_directory(path); };
  co_return co_await run_blocking(runtime, std::move(create));
}

asio::awaitable<Result<void>> fm_rename_entry(Runtime& runtime, std::string from, std::string to) {
  auto rename = [from = std::move(from), to = std::move(to)] { return rename_entry(from, to); };
  co_return co_await run_blocking(runtime, std::move(rename));
}

asio::awaitable<Result<std::uint64_t>> fm_delete_entries(Runtime& runtime, std::vector<std::string> paths) {
  // Refused before any job starts, so an oversized request deletes nothing; exactly
  // kMaxDeletePaths items are still accepted.
  if (paths.size() > kMaxDeletePaths) co_return fail("Muitos itens para excluir de uma só vez.");
  auto remove = [paths = std::move(paths)] { return delete_entries(paths); };
  co_return co_await run_blocking(runtime, std::move(remove));
}

asio::awaitable<Result<ChatFileInfo>> fm_register_file_source(Runtime& runtime, ChatFileState& state,
                                                              std::string path) {
  auto prepare = [path = std::move(path)] { return prepare_chat_file(fs::path(path)); };
  auto prepared = co_await run_blocking(runtime, std::move(prepare));
  if (!prepared) co_return prepared.error();
  // The file was prepared first, so a path that cannot be offered never enters the source table.
  if (auto r = insert_chat_file_source(state, prepared->info.id, prepared->path); !r) co_return r.error();
  co_return std::move(prepared->info);
}

// Name, size and hash are checked before the blocking pool is used, so a bad announcement is
// turned away without a target being picked. The download is registered only once a target is
// known. Success is always true; failures come back as errors, never as false.
asio::awaitable<Result<bool>> fm_prepare_download_to_dir(Runtime& runtime, ChatFileState& state, std::string id,
                                                         std::string directory, std::string name, std::uint64_t size,
                                                         std::string hash) {
  if (auto r = check_file_name(name); !r) co_return r.error();
  if (size >= kExactSizeLimit) co_return fail("File size cannot be represented exactly");
  if (auto r = check_announced_hash(hash); !r) co_return r.error();
  auto pick = [directory = std::move(directory), name] { return pick_download_target_in_dir(directory, name); };
  auto target = co_await run_blocking(runtime, std::move(pick));
  if (!target) co_return target.error();
  if (auto r = register_download(state, id, *target, size, std::move(hash), TempNameFormat::FileManager); !r) {
    co_return r.error();
  }
  co_return true;
}

asio::awaitable<Result<std::vector<DropPath>>> expand_drop_paths(Runtime& runtime, std::vector<std::string> paths) {
  // Collecting reports no errors of its own, as unreadable items are simply left out; the stated
  // return type wraps the list in the Result that this coroutine passes on.
  auto collect = [paths = std::move(paths)]() -> Result<std::vector<DropPath>> { return collect_drop_paths(paths); };
  co_return co_await run_blocking(runtime, std::move(collect));
}

}  // namespace pexolan::files
