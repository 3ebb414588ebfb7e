// The remote file manager's listing and editing of folders, its transfer commands,
// and the expansion of dropped paths.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "files/chat_files.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pexolan {
class Runtime;
}
namespace pexolan::win {
class LogicalDrives;
}

namespace pexolan::files {

inline constexpr std::size_t kMaxListedEntries = 2000;
inline constexpr std::size_t kMaxDropPaths = 256;
inline constexpr std::size_t kMaxDeletePaths = 200;

struct DriveEntry {
  std::string name;
  std::string path;
  std::string kind;  // "folder", "removable", "fixed", "network", "cdrom" or "drive"
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  bool operator==(const DriveEntry&) const = default;
};

struct FileEntry {
  std::string name;
  std::string path;
  bool is_dir = false;  // a link is never a folder here
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  std::string extension;
};

struct DirectoryListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<FileEntry> entries;  // at most 2000, folders first, then by lowercased name
};

struct DropPath {
  std::string local_path;
  std::string relative_path;  // below the dropped item's parent, joined with "/"
  bool operator==(const DropPath&) const = default;
};

OrderedJson write_drive_entries(const std::vector<DriveEntry>& drives);
OrderedJson write_directory_listing(const DirectoryListing& listing);
OrderedJson write_drop_path(const DropPath& drop);
OrderedJson write_drop_path_list(const std::vector<DropPath>& drops);

// The folder above a path: none at a root and when nothing is left.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path);

// Desktop, Downloads and Documents, then every drive letter with its kind and space.
std::vector<DriveEntry> fm_list_drives(win::LogicalDrives& drives);
// The blocking bodies.
Result<DirectoryListing> list_directory(const std::string& path);
Result<void> create_directory(const std::string& path);
// Never replaces a folder; an existing file at `to` is replaced.
Result<void> rename_entry(const std::string& from, const std::string& to);
Result<std::uint64_t> delete_entries(const std::vector<std::string>& paths);

// Dropped paths expanded to at most 256 files; links are never followed.
std::vector<DropPath> collect_drop_paths(const std::vector<std::string>& paths);
void walk_drop_path(const std::filesystem::path& base, const std::filesystem::path& path, std::vector<DropPath>& out);
// The user's Desktop, else the public Desktop, else the temporary folder.
std::string resolve_desktop_drop_dir();

boost::asio::awaitable<Result<DirectoryListing>> fm_list_directory(Runtime& runtime, std::string path);
boost::asio::awaitable<Result<void>> fm_create_directory(Runtime& runtime, std::string path);
boost::asio::awaitable<Result<void>> fm_rename_entry(Runtime& runtime, std::string from, std::string to);
boost::asio::awaitable<Result<std::uint64_t>> fm_delete_entries(Runtime& runtime, std::vector<std::string> paths);
boost::asio::awaitable<Result<ChatFileInfo>> fm_register_file_source(Runtime& runtime, ChatFileState& state,
                                                                     std::string path);
boost::asio::awaitable<Result<bool>> fm_prepare_download_to_dir(Runtime& runtime, ChatFileState& state,
                                                                std::string id, std::string directory,
                                                                std::string name, std::uint64_t size,
                                                                std::string hash);
boost::asio::awaitable<Result<std::vector<DropPath>>> expand_drop_paths(Runtime& runtime,
                                                                        std::vector<std::string> paths);

}  // namespace pexolan::files
