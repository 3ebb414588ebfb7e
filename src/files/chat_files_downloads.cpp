// Downloads: received bytes go strictly in order into a temporary file beside the
// target, which gets its final name only after its size and SHA-256 match the
// announced ones, never over an existing file.
#include "common/blocking.h"
#include "common/encoding.h"
#include "common/file_replace.h"
#include "common/utf8.h"
#include "files/chat_files.h"
#include "files/chat_files_io.h"
#include "platform/win/desktop/file_dialogs.h"
#include "platform/win/system/environment.h"
#include "platform/win/system/launcher.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace pexolan::files {

namespace fs = std::filesystem;

namespace {

// Carries a download from the choice of its target to its final name. Choosing picks a path, opens
// a temporary file and stores an entry under the ID; chunk writes advance that entry's `written`
// count. Finish and cancel both take the entry out of the table, so a later call with the same ID
// finds nothing there. Only a finish that verified and placed the file records the ID in
// `finished_downloads`, which reveal reads. Picking the target and the final re-read go through
// `run_blocking`, while chunks are written directly under the table's lock.
bool path_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Moves the entry out under the lock, so the caller alone owns it and its open descriptor. An
// empty result has two meanings: `locked` holds an error when the table could not be locked, and
// is ok when the ID is unknown.
std::optional<DownloadEntry> take_download(ChatFileState& state, const std::string& id, Result<void>& locked) {
  auto downloads = lock_table(state.downloads);
  if (!downloads) {
    locked = downloads.error();
    return std::nullopt;
  }
  locked = ok();
  auto found = (*downloads)->find(id);
  if (found == (*downloads)->end()) return std::nullopt;
  DownloadEntry entry = std::move(found->second);
  (*downloads)->erase(found);
  return entry;
}

void remove_quietly(const fs::path& path) { (void)::unlink(path.c_str()); }

// The finish's blocking part: re-read, compare, place.
Result<void> finalize_download(const DownloadEntry& entry) {
  auto digest = inspect_regular_file(entry.temp_path);
  if (!digest) return digest.error();
  // The size and hash come from the stored file, so damage between receiving and storing is caught
  // too.
  if (digest->size != entry.expected_size || digest->hash != entry.expected_hash) {
    remove_quietly(entry.temp_path);
    return fail("File signature mismatch");
  }
  // An early look that spares the move; it decides nothing, because a file may still appear before
  // `place_download` runs, whose move refuses to replace it.
  if (path_exists(entry.target_path)) {
    remove_quietly(entry.temp_path);
    return fail("Destination already exists");
  }
  return place_download(entry.temp_path, entry.target_path);
}

Result<std::optional<fs::path>> pick_download_target(ChatFileState& state, const std::string& name, bool save_as) {
  if (save_as) {
    auto chosen = state.dialogs().save_file(name);
    // Closing the dialog without a choice is a success with an empty path, which
    // `choose_chat_download` reports as `false`.
    if (!chosen) return std::optional<fs::path>{};
    return std::move(*chosen);
  }
  auto downloads = win::known_folder(win::KnownFolder::Downloads);
  if (!downloads) return fail("Downloads folder unavailable");
  auto target = pick_download_target_in_dir(*downloads / "Kimbrask Downloads", name);
  if (!target) return target.error();
  return std::optional<fs::path>(std::move(*target));
}

}  // namespace

// Builds a sibling of the target, so the final move stays within one folder. With the Chat format
// and the random ID "ab12", "report.pdf" gives "report.kimbrask-ab12.part" and "README" gives
// "README.kimbrask-ab12.part".
fs::path temporary_download_path(const fs::path& target, TempNameFormat format, std::string_view random_id) {
  const std::string suffix =
      fmt::format("{}-{}.part", format == TempNameFormat::Chat ? "kimbrask" : "pexolan", random_id);
  std::string name = target.filename().native();
  const auto dot = name.rfind('.');
  // A dot in first place starts a hidden name rather than an extension, so ".profile" is kept
  // whole and the suffix is appended to it.
  if (dot != std::string::npos && dot != 0) {
    name = name.substr(0, dot + 1) + suffix;
  } else {
    name += "." + suffix;
  }
  return target.parent_path() / name;
}

Result<fs::path> pick_free_name_in(const fs::path& folder, std::string_view name) {
  const fs::path plain = folder / std::string(name);
  if (!path_exists(plain)) return plain;
  const auto extension = file_name_extension(name);
  // The extra 1 removes the dot: "a.txt" has 5 - 3 - 1 = 1 character of stem, and the first
  // alternative is "a (1).txt".
  const std::string_view stem = extension ? name.substr(0, name.size() - extension->size() - 1) : name;
  for (int n = 1; n <= kMaxAlternativeNames; ++n) {
    const std::string candidate = extension && !extension->empty() ? fmt::format("{} ({}).{}", stem, n, *extension)
                                                                    : fmt::format("{} ({})", stem, n);
    const fs::path path = folder / candidate;
    // The name is free only at this moment and is not reserved; a file that takes it during the
    // download is met again at the finish.
    if (!path_exists(path)) return path;
  }
  return fail("No available download name");
}

Result<fs::path> pick_download_target_in_dir(const fs::path& directory, std::string_view name) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return pick_free_name_in(directory, name);
}

Result<void> register_download(ChatFileState& state, const std::string& id, const fs::path& target,
                               std::uint64_t size, std::string hash, TempNameFormat format) {
  auto random = random_hex_id();
  if (!random) return random.error();
  DownloadEntry entry;
  entry.temp_path = temporary_download_path(target, format, *random);
  entry.target_path = target;
  entry.expected_hash = std::move(hash);
  entry.expected_size = size;
  // O_EXCL makes the open fail if anything already has this name, so the entry never writes into a
  // file it did not create.
  entry.file.reset(::open(entry.temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
  if (!entry.file) return last_os_error();
  // The table is locked only after the file is open, which keeps the random ID and the file
  // creation outside the lock.
  auto downloads = lock_table(state.downloads);
  if (!downloads) return downloads.error();  // the empty temporary file stays
  (**downloads)[id] = std::move(entry);
  return ok();
}

Result<std::uint64_t> write_download_chunk(ChatFileState& state, const std::string& id, std::uint64_t offset,
                                           std::span<const std::uint8_t> bytes, std::uint64_t maximum) {
  if (bytes.empty() || bytes.size() > maximum) return fail("Invalid chunk size");
  // The lock must last until the function returns, because `entry` refers into the table and its
  // `written` count is read and updated around the write.
  auto downloads = lock_table(state.downloads);
  if (!downloads) return downloads.error();
  auto found = (*downloads)->find(id);
  if (found == (*downloads)->end()) return fail("Download unavailable");
  DownloadEntry& entry = found->second;
  const std::uint64_t length = bytes.size();
  // Chunks must join without gap or overlap. With 100 bytes expected and 60 written, offset 60
  // with 40 bytes is accepted, 41 bytes are refused, and so is a repeat of offset 0. The
  // subtraction has to come before the sum, which could otherwise wrap to a small number and pass.
  if (offset != entry.written || offset > UINT64_MAX - length || offset + length > entry.expected_size) {
    return fail("Invalid chunk offset");
  }
  // Positional writes at the accepted length: a write that fails half-way leaves no
  // bytes ahead of the position the next attempt writes at.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(entry.file.get(), bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(entry.written + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    done += static_cast<std::size_t>(n);
  }
  entry.written += length;
  // The new total is also the offset that the next chunk must carry.
  return entry.written;
}

Result<void> place_download(const fs::path& temp_path, const fs::path& target_path) {
  if (move_without_replacing(temp_path, target_path)) return ok();
  // `errno` is saved at once, since the unlink below may overwrite it.
  const int err = errno;
  if (err == EEXIST) {
    remove_quietly(temp_path);
    return fail("Destination already exists");
  }
  return fail(os_error_text(err));
}

asio::awaitable<Result<bool>> choose_chat_download(Runtime& runtime, ChatFileState& state, std::string id,
                                                   std::string name, std::uint64_t size, std::string hash,
                                                   bool save_as) {
  // The checks all run before the target is picked, so bad metadata opens no dialog and creates no
  // folder.
  if (auto r = check_file_name(name); !r) co_return r.error();
  if (size >= kExactSizeLimit) co_return fail("File size cannot be represented exactly");
  if (auto r = check_announced_hash(hash); !r) co_return r.error();
  // The name is copied into the job, but `state` is held by reference and must outlive the
  // coroutine.
  auto pick = [&state, name, save_as] { return pick_download_target(state, name, save_as); };
  auto target = co_await run_blocking(runtime, std::move(pick));
  if (!target) co_return target.error();
  if (!*target) co_return false;
  if (auto r = register_download(state, id, **target, size, std::move(hash), TempNameFormat::Chat); !r) {
    co_return r.error();
  }
  co_return true;
}

Result<std::uint64_t> write_chat_download_chunk(ChatFileState& state, const std::string& id, std::uint64_t offset,
                                                std::string_view data) {
  // The limit passed below applies to the decoded bytes, not to the longer Base64 text.
  auto bytes = base64_decode(data);
  if (!bytes) return bytes.error();
  return write_download_chunk(state, id, offset, *bytes, kMaxTextChunkBytes);
}

Result<std::uint64_t> write_chat_download_bytes(ChatFileState& state,
                                                const std::map<std::string, std::string>& headers,
                                                const std::optional<Bytes>& body) {
  auto read = read_raw_chunk_headers(headers);
  if (!read) return read.error();
  if (!body) return fail("Expected binary file bytes");
  return write_download_chunk(state, read->id, read->offset, *body, kMaxBinaryChunkBytes);
}

asio::awaitable<Result<std::string>> finish_chat_download(Runtime& runtime, ChatFileState& state, std::string id) {
  Result<void> locked;
  // Taking the entry out first means no further chunk can reach the file while it is hashed. It
  // also means that a finish that fails cannot be repeated with this ID; the download has to be
  // registered again.
  std::optional<DownloadEntry> entry = take_download(state, id, locked);
  if (!locked) co_return locked.error();
  if (!entry) co_return fail("Download unavailable");
  entry->file.reset();
  // Comparing the counts is cheap and saves hashing a file that is known to be short.
  if (entry->written != entry->expected_size) {
    remove_quietly(entry->temp_path);
    co_return fail("Incomplete download");
  }
  // Copied now because the entry is moved into the job on the next line, while the path is needed
  // after it.
  const fs::path target = entry->target_path;
  auto finalize = [entry = std::move(*entry)] { return finalize_download(entry); };
  if (auto r = co_await run_blocking(runtime, std::move(finalize)); !r) co_return r.error();
  {
    // Locked only after the await and only for this block, so the table is not held while the
    // coroutine is suspended.
    auto finished = lock_table(state.finished_downloads);
    if (!finished) co_return finished.error();
    (**finished)[id] = target;
  }
  co_return win::path_text(target);
}

void cancel_chat_download(ChatFileState& state, const std::string& id) {
  Result<void> locked;
  std::optional<DownloadEntry> entry = take_download(state, id, locked);
  // An unknown ID and a table that cannot be locked both end here without a report. Once a finish
  // has taken the entry, a cancel finds nothing and does not stop it.
  if (!entry) return;
  entry->file.reset();
  remove_quietly(entry->temp_path);
}

Result<void> reveal_chat_download(ChatFileState& state, win::ProcessLauncher& launcher, const std::string& id) {
  fs::path path;
  {
    auto finished = lock_table(state.finished_downloads);
    if (!finished) return finished.error();
    auto found = (*finished)->find(id);
    if (found == (*finished)->end()) return fail("Download unavailable");
    // The path is copied so that the file test and the launch run without the lock.
    path = found->second;
  }
  struct stat info {};
  // The file may have been moved, deleted or replaced by a folder since it was finished, so the
  // table entry alone is not enough.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail("Downloaded file is no longer available");
  }
  return launcher.launch_detached(win::LaunchRequest{"explorer.exe", {"/select,", path.native()}});
}

}  // namespace pexolan::files
