// Offered files: picking, importing, inspecting, and ranged reads through the cache
// of open handles.
#include "common/blocking.h"
#include "common/file_replace.h"
#include "files/chat_files.h"
#include "files/chat_files_io.h"
#include "platform/win/desktop/file_dialogs.h"

#include <unistd.h>

#include <cerrno>

namespace pexolan::files {

namespace fs = std::filesystem;

// The descriptor is put under shared ownership so that a read in progress keeps it open after the
// cache has dropped its entry.
Result<OpenSource> open_source_file(const fs::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return opened.error();
  return OpenSource{std::make_shared<const UniqueFd>(std::move(opened->fd)), opened->size};
}

namespace {

// Fills `buffer` from `done` on, by positional reads of the file from `offset`.
Result<Bytes> fill_source_bytes(int fd, Bytes buffer, std::uint64_t offset, std::size_t done) {
  while (done < buffer.size()) {
    // pread leaves the file position alone, so several reads can share one handle. With 40 of 100
    // bytes present and offset 1000, this asks for 60 bytes at 1040.
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // The buffer was sized to lie within the file, so running out early means the file has become
    // shorter since its size was taken.
    if (n == 0) return fail("Unexpected end of source file");
    done += static_cast<std::size_t>(n);
  }
  return buffer;
}

}  // namespace

// Holding the shared pointer by value keeps the descriptor open until the read returns. The whole
// range is read here, with nothing filled beforehand.
Result<Bytes> read_source_bytes(std::shared_ptr<const UniqueFd> file, std::uint64_t offset, std::uint64_t count) {
  return fill_source_bytes(file->get(), Bytes(static_cast<std::size_t>(count)), offset, 0);
}

namespace {

// The cached handle of a source, or none on a miss.
Result<std::optional<OpenSource>> cached_source(ChatFileState& state, const std::string& id) {
  auto open = lock_table(state.open_sources);
  if (!open) return open.error();
  auto found = (*open)->find(id);
  if (found == (*open)->end()) return std::optional<OpenSource>{};
  // A copy, sharing the descriptor: it stays usable after the lock is released and the entry is
  // cleared or erased.
  return std::optional<OpenSource>(found->second);
}

Result<fs::path> source_path(ChatFileState& state, const std::string& id) {
  auto sources = lock_table(state.sources);
  if (!sources) return sources.error();
  auto found = (*sources)->find(id);
  if (found == (*sources)->end()) return fail("Source unavailable");
  return found->second;
}

Result<void> cache_source(ChatFileState& state, const std::string& id, const OpenSource& source) {
  auto open = lock_table(state.open_sources);
  if (!open) return open.error();
  // A full cache is emptied as a whole instead of evicting one entry, which bounds the number of
  // handles it holds. Reads under way keep their own copies, and later reads reopen by path.
  if ((*open)->size() >= kMaxOpenSources) (*open)->clear();
  (**open)[id] = source;
  return ok();
}

// Inserts every record's id with its path at once, or none.
Result<void> insert_all(ChatFileState& state, const std::vector<PreparedChatFile>& prepared) {
  auto sources = lock_table(state.sources);
  if (!sources) return sources.error();
  for (const auto& file : prepared) (**sources)[file.info.id] = file.path;
  return ok();
}

}  // namespace

// Takes the handle from the cache or opens the file on the pool, clips the range to the size
// recorded at opening, then copies what is in memory and leaves the remainder to a blocking read.
// The helpers lock the tables only for their own duration, so no table lock is held across a
// co_await.
asio::awaitable<Result<Bytes>> read_source_range(Runtime& runtime, ChatFileState& state, std::string id,
                                                 std::uint64_t offset, std::optional<std::uint64_t> length,
                                                 std::uint64_t limit) {
  const std::uint64_t wanted = length.value_or(kDefaultChunkBytes);
  // A missing length has become the default chunk by now, so that default is held to the caller's
  // limit too.
  if (wanted == 0 || wanted > limit) co_return fail("Invalid chunk size");
  auto cached = cached_source(state, id);
  if (!cached) co_return cached.error();
  OpenSource source;
  if (*cached) {
    source = std::move(**cached);
  } else {
    auto path = source_path(state, id);
    if (!path) co_return path.error();
    auto open = [path = std::move(*path)] { return open_source_file(path); };
    auto opened = co_await run_blocking(runtime, std::move(open));
    if (!opened) co_return opened.error();
    source = std::move(*opened);
    // Two reads that miss together may both open the file; the later insert replaces the earlier
    // handle, which lives on until its own read is done.
    if (auto r = cache_source(state, id, source); !r) co_return r.error();
  }
  // Must precede the subtraction, which would wrap around for an offset past the end. An offset
  // equal to the size is allowed and gives an empty result.
  if (offset > source.size) co_return fail("Invalid source offset");
  // For a size of 1000, an offset of 900 and 256 bytes wanted, the count is 100: a read near the
  // end comes back short, not as an error.
  const std::uint64_t count = std::min(source.size - offset, wanted);
  // A range the page cache holds is copied here, on the worker: the hand-off to the
  // blocking pool and back costs 40-80 us on two busy cores, a fifth to a third of a
  // 4 MiB read. Only the part that would wait for the disk goes to the pool.
  Bytes buffer(static_cast<std::size_t>(count));
  const std::size_t cached_bytes = read_from_page_cache(source.file->get(), buffer, offset);
  if (cached_bytes == buffer.size()) co_return buffer;
  // The job owns the handle and the partly filled buffer, so it does not depend on the cache. It
  // is mutable because the buffer is moved out again.
  auto read = [file = std::move(source.file), buffer = std::move(buffer), offset, cached_bytes]() mutable {
    return fill_source_bytes(file->get(), std::move(buffer), offset, cached_bytes);
  };
  co_return co_await run_blocking(runtime, std::move(read));
}

asio::awaitable<Result<std::optional<ChatFileInfo>>> pick_chat_file(Runtime& runtime, ChatFileState& state) {
  // A failing dialog counts as closed without a choice.
  auto ask = [&state]() -> Result<std::optional<fs::path>> {
    auto answer = state.dialogs().open_file();
    if (!answer) return std::optional<fs::path>{};
    return std::move(*answer);
  };
  auto chosen = co_await run_blocking(runtime, std::move(ask));
  if (!chosen) co_return chosen.error();
  // Closing the dialog is a normal outcome, reported as an empty optional and not as an error.
  if (!*chosen) co_return std::optional<ChatFileInfo>{};
  auto id = random_hex_id();
  if (!id) co_return id.error();
  auto build = [id = std::move(*id), path = **chosen] { return build_chat_file_info(id, path); };
  auto info = co_await run_blocking(runtime, std::move(build));
  if (!info) co_return info.error();
  // Registered only once the info has been built, so a file that fails there leaves no id behind
  // in the table.
  if (auto r = insert_chat_file_source(state, info->id, **chosen); !r) co_return r.error();
  co_return std::optional<ChatFileInfo>(std::move(*info));
}

// All or nothing: the files are prepared in order, the first failure ends the import, and the
// source table is touched only after the last one succeeded.
asio::awaitable<Result<std::vector<ChatFileInfo>>> import_chat_files(Runtime& runtime, ChatFileState& state,
                                                                      std::vector<std::string> paths) {
  if (paths.empty() || paths.size() > kMaxImportPaths) co_return fail("Select between 1 and 32 files");
  auto prepare_all = [paths = std::move(paths)]() -> Result<std::vector<PreparedChatFile>> {
    std::vector<PreparedChatFile> prepared;
    prepared.reserve(paths.size());
    for (const auto& path : paths) {
      auto file = prepare_chat_file(fs::path(path));
      if (!file) return file.error();
      prepared.push_back(std::move(*file));
    }
    return prepared;
  };
  auto prepared = co_await run_blocking(runtime, std::move(prepare_all));
  if (!prepared) co_return prepared.error();
  // Has to come before the infos are moved out below, since it still reads each info's id.
  if (auto r = insert_all(state, *prepared); !r) co_return r.error();
  std::vector<ChatFileInfo> infos;
  infos.reserve(prepared->size());
  for (auto& file : *prepared) infos.push_back(std::move(file.info));
  co_return infos;
}

asio::awaitable<Result<ChatFileInfo>> inspect_chat_file(Runtime& runtime, ChatFileState& state, std::string id) {
  // A cached handle keeps the size from when it was opened, and stays on the old file if the path
  // has since been replaced. Dropping it makes the next read open the path afresh.
  if (auto open = state.open_sources.lock()) (*open)->erase(id);
  auto path = source_path(state, id);
  if (!path) co_return path.error();
  auto build = [id = std::move(id), path = std::move(*path)] { return build_chat_file_info(id, path); };
  co_return co_await run_blocking(runtime, std::move(build));
}

}  // namespace pexolan::files
