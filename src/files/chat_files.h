// Chat files: the process-wide state of chat file transfer, the records the page
// receives for local files, ranged reads of offered files, remembered sources and
// downloads checked by size and SHA-256 before they get their final name.
#pragma once

#include "common/json.h"
#include "common/mutex.h"
#include "common/result.h"
#include "common/unique_fd.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pexolan {
class Runtime;
}
namespace pexolan::win {
class FileDialogs;
class ProcessLauncher;
}  // namespace pexolan::win

namespace pexolan::files {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
// Sizes the page's numbers hold exactly stay below 2^53.
inline constexpr std::uint64_t kExactSizeLimit = std::uint64_t{1} << 53;
inline constexpr std::size_t kMaxOpenSources = 32;
inline constexpr std::size_t kHashBlockBytes = 1 << 20;
inline constexpr std::uint64_t kDefaultChunkBytes = 262'144;
inline constexpr std::uint64_t kMaxTextChunkBytes = 262'144;
inline constexpr std::uint64_t kMaxBinaryChunkBytes = 4'194'304;
inline constexpr std::size_t kMaxImportPaths = 32;
inline constexpr std::size_t kMaxRoomIdBytes = 160;
inline constexpr std::size_t kMaxMessageIdBytes = 80;
inline constexpr std::size_t kMaxSourceIndexBytes = 2'000'000;
inline constexpr std::size_t kMaxFileNameBytes = 180;
inline constexpr std::size_t kMaxDownloadIdChars = 80;
inline constexpr int kMaxAlternativeNames = 9999;

// An open source file shared by the table and the reads in flight; closed with the
// last holder.
struct OpenSource {
  std::shared_ptr<const UniqueFd> file;
  std::uint64_t size = 0;  // when it was opened, below 2^53
};

struct DownloadEntry {
  std::filesystem::path temp_path;
  std::filesystem::path target_path;
  std::string expected_hash;  // as announced, either case
  UniqueFd file;              // the temporary file, open for writing
  std::uint64_t expected_size = 0;
  std::uint64_t written = 0;  // bytes accepted so far: the next offset expected
};

template <class T>
using Table = Poisonable<std::unordered_map<std::string, T>>;

// One table's lock, a broken one failing with kPoisonedLock.
template <class T>
Result<typename Table<T>::Guard> lock_table(Table<T>& table) {
  auto guard = table.lock();
  if (!guard) return fail(std::string(kPoisonedLock));
  return std::move(*guard);
}

// Registered chat file sources and downloads: five tables, each under its own lock,
// never two of them held at once here.
class ChatFileState {
 public:
  // Null dialogs: the system's.
  explicit ChatFileState(std::shared_ptr<win::FileDialogs> dialogs = nullptr);
  // Deletes every file in temporary_files (a broken table is skipped).
  ~ChatFileState();
  ChatFileState(const ChatFileState&) = delete;
  ChatFileState& operator=(const ChatFileState&) = delete;

  Table<std::filesystem::path> sources;             // source id -> path as registered
  Table<OpenSource> open_sources;                   // source id -> open handle, at most 32
  Table<DownloadEntry> downloads;                   // download id -> entry
  Table<std::filesystem::path> finished_downloads;  // download id -> final path
  Table<std::filesystem::path> temporary_files;     // source id -> file made for the chat

  win::FileDialogs& dialogs() const { return *dialogs_; }
  // Serialises the read-change-write of the remembered sources file.
  std::mutex& remember_mutex() { return remember_mutex_; }

 private:
  std::shared_ptr<win::FileDialogs> dialogs_;
  std::mutex remember_mutex_;
};

// ---- Records and registration ----

struct ChatFileInfo {
  std::string id;    // 32 lowercase hex digits
  std::string name;  // last path component
  std::string path;  // the path as text, invalid UTF-8 replaced by U+FFFD
  std::uint64_t size = 0;
  std::string hash;  // lowercase SHA-256 hex
  bool is_image = false;
  bool operator==(const ChatFileInfo&) const = default;
};

// {"id", "name", "path", "size", "hash", "isImage"} in this order.
OrderedJson write_chat_file_info(const ChatFileInfo& info);
OrderedJson write_chat_file_info_list(const std::vector<ChatFileInfo>& infos);
OrderedJson write_optional_chat_file_info(const std::optional<ChatFileInfo>& info);

// 16 bytes of the system's random source as 32 lowercase hex digits.
Result<std::string> random_hex_id();

struct FileDigest {
  std::uint64_t size = 0;
  std::string hash;  // lowercase hex
};

// Opens the path (links followed, never blocking on a FIFO or device), refuses
// anything but a regular file ("Only regular files can be shared") and a size of 2^53
// or more, and hashes the content in 1 MiB reads.
Result<FileDigest> inspect_regular_file(const std::filesystem::path& path);

// The extension of a file name: the text after its last dot when that dot is not the
// first character; none otherwise.
std::optional<std::string_view> file_name_extension(std::string_view name);
// png, jpg, gif, bmp, jpeg or webp, ASCII letters of the extension lowercased.
bool is_image_file_name(std::string_view name);

Result<ChatFileInfo> build_chat_file_info(std::string id, const std::filesystem::path& path);
// New id, record, then inserted into sources.
Result<ChatFileInfo> register_chat_file(ChatFileState& state, const std::filesystem::path& path);
struct PreparedChatFile {
  ChatFileInfo info;
  std::filesystem::path path;
};
// New id and record; the state is not touched.
Result<PreparedChatFile> prepare_chat_file(const std::filesystem::path& path);
Result<void> insert_chat_file_source(ChatFileState& state, const std::string& id, std::filesystem::path path);
// Removes the id from open_sources, sources and temporary_files (deleting that file);
// never fails.
void discard_chat_entry(ChatFileState& state, const std::string& id);

// ---- Sources and ranged reads ----

// Opens the path for reading (as inspect_regular_file does) with its size.
Result<OpenSource> open_source_file(const std::filesystem::path& path);
// Exactly `count` bytes from `offset` by positional reads; "Unexpected end of source
// file" when the file ends first.
Result<Bytes> read_source_bytes(std::shared_ptr<const UniqueFd> file, std::uint64_t offset, std::uint64_t count);

boost::asio::awaitable<Result<Bytes>> read_source_range(Runtime& runtime, ChatFileState& state, std::string id,
                                                        std::uint64_t offset, std::optional<std::uint64_t> length,
                                                        std::uint64_t limit);
boost::asio::awaitable<Result<std::optional<ChatFileInfo>>> pick_chat_file(Runtime& runtime, ChatFileState& state);
boost::asio::awaitable<Result<std::vector<ChatFileInfo>>> import_chat_files(Runtime& runtime, ChatFileState& state,
                                                                             std::vector<std::string> paths);
boost::asio::awaitable<Result<ChatFileInfo>> inspect_chat_file(Runtime& runtime, ChatFileState& state,
                                                               std::string id);

// ---- Remembered sources ----

// <local data>/Kimbrask/chat-file-sources.json, its folder created.
Result<std::filesystem::path> chat_file_sources_path();
// The remembered map from the file's text: one JSON object of strings, only white
// space after it.
Result<std::map<std::string, std::string>> parse_chat_file_sources(std::string_view text);
// The map of the file; empty when there is none. A file that cannot be loaded (bad
// content, a link, a FIFO, a device, over the limit) is moved aside as
// "chat-file-sources.json.corrupt" and counts as empty; one that cannot be read for
// now (permissions) stays, and its error is returned.
Result<std::map<std::string, std::string>> load_chat_file_sources();

boost::asio::awaitable<Result<void>> remember_chat_file_source(Runtime& runtime, ChatFileState& state,
                                                               std::string room_id, std::string message_id,
                                                               std::string source_id);
boost::asio::awaitable<Result<std::optional<ChatFileInfo>>> restore_chat_file_source(Runtime& runtime,
                                                                                     ChatFileState& state,
                                                                                     std::string room_id,
                                                                                     std::string message_id);

// ---- Downloads ----

// Which temporary name a download gets: "<stem>.kimbrask-<id>.part" for chat
// downloads, "<stem>.pexolan-<id>.part" for the file manager's.
enum class TempNameFormat { Chat, FileManager };

Result<void> check_file_name(std::string_view name);
// "Invalid file metadata" unless the hash is 64 hex digits of either case.
Result<void> check_announced_hash(std::string_view hash);
std::filesystem::path temporary_download_path(const std::filesystem::path& target, TempNameFormat format,
                                              std::string_view random_id);
// The first free name among `name`, "stem (1).ext" ... "stem (9999).ext".
Result<std::filesystem::path> pick_free_name_in(const std::filesystem::path& folder, std::string_view name);
// Creates the folder with its parents, then picks a free name in it.
Result<std::filesystem::path> pick_download_target_in_dir(const std::filesystem::path& directory,
                                                          std::string_view name);
Result<void> register_download(ChatFileState& state, const std::string& id, const std::filesystem::path& target,
                               std::uint64_t size, std::string hash, TempNameFormat format);
Result<std::uint64_t> write_download_chunk(ChatFileState& state, const std::string& id, std::uint64_t offset,
                                           std::span<const std::uint8_t> bytes, std::uint64_t maximum);

// The download id and offset of a raw-body write, from its request headers (names
// compared without case).
struct RawChunkHeaders {
  std::string id;
  std::uint64_t offset = 0;
};
Result<RawChunkHeaders> read_raw_chunk_headers(const std::map<std::string, std::string>& headers);

// Moves the finished temporary file to its final name, never replacing what is there:
// "Destination already exists" (and the temporary file deleted) when the target exists.
Result<void> place_download(const std::filesystem::path& temp_path, const std::filesystem::path& target_path);

boost::asio::awaitable<Result<bool>> choose_chat_download(Runtime& runtime, ChatFileState& state, std::string id,
                                                          std::string name, std::uint64_t size, std::string hash,
                                                          bool save_as);
Result<std::uint64_t> write_chat_download_chunk(ChatFileState& state, const std::string& id, std::uint64_t offset,
                                                std::string_view data);
// `body` absent: the call carried JSON ("Expected binary file bytes").
Result<std::uint64_t> write_chat_download_bytes(ChatFileState& state,
                                                const std::map<std::string, std::string>& headers,
                                                const std::optional<Bytes>& body);
boost::asio::awaitable<Result<std::string>> finish_chat_download(Runtime& runtime, ChatFileState& state,
                                                                 std::string id);
void cancel_chat_download(ChatFileState& state, const std::string& id);
Result<void> reveal_chat_download(ChatFileState& state, win::ProcessLauncher& launcher, const std::string& id);

}  // namespace pexolan::files
