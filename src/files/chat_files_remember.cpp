// Remembered sources: which local file a room message offered, kept across restarts
// in one small JSON file.
#include "common/blocking.h"
#include "common/file_replace.h"
#include "common/json_record.h"
#include "common/log.h"
#include "common/utf8.h"
#include "files/chat_files.h"
#include "platform/win/system/environment.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pexolan::files {

namespace fs = std::filesystem;

// Creates the folder on demand, so loading and storing both work on a first run; a folder that
// already exists is no error.
Result<fs::path> chat_file_sources_path() {
  auto local = win::known_folder(win::KnownFolder::LocalAppData);
  if (!local) return fail("Local data folder unavailable");
  const fs::path folder = *local / "Kimbrask";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return folder / "chat-file-sources.json";
}

// Gives the whole index as a map from member name to path. Both callers hold remember_mutex()
// around it, because a load can move the file that a store is about to replace.
Result<std::map<std::string, std::string>> load_chat_file_sources() {
  auto path = chat_file_sources_path();
  if (!path) return path.error();
  // Opened without following a link at the name and without blocking on a FIFO or
  // device; a file over the limit is refused before it is read.
  auto text = read_regular_file_if_present(*path, kMaxSourceIndexBytes);
  // The read succeeded but found no file: nothing has been remembered yet, which is an empty index
  // and not damage.
  if (text && !*text) return std::map<std::string, std::string>{};
  std::optional<Error> damage;
  if (!text) {
    // A failure that tells nothing about the file (permissions) leaves it in place.
    if (!names_unloadable_entry(*path, kMaxSourceIndexBytes)) return text.error();
    damage = text.error();
  } else if (auto parsed = parse_chat_file_sources(**text)) {
    return parsed;
  } else {
    damage = parsed.error();
  }
  // A damaged index would fail every later remember for good: it is moved aside
  // whole, and the next remember begins a new one.
  auto moved = quarantine_file(*path);
  log_line(LogLevel::Warn, "files",
           fmt::format("chat-file-sources.json não pôde ser lido ({}){}", damage->text(),
                       moved ? "; movido para " + moved->filename().string() : "; não movido: " + moved.error().text()));
  // With the damaged file still in place, an empty map would let the next store write over it, so
  // the damage is returned and the store stops.
  if (!moved) return *damage;
  return std::map<std::string, std::string>{};
}

namespace {

constexpr std::string_view kInvalidReference = "Invalid source reference";

// Sizes are counted in bytes, not characters, and an id of exactly the limit still fits.
bool reference_fits(std::string_view room_id, std::string_view message_id) {
  return room_id.size() <= kMaxRoomIdBytes && message_id.size() <= kMaxMessageIdBytes;
}

// Builds the key under which an entry is stored, so room "r1" and message "m7" give "r1:m7". The
// form is persisted: changing it would leave entries already on disk unfindable.
std::string member_name(std::string_view room_id, std::string_view message_id) {
  std::string name(room_id);
  name += ':';
  name += message_id;
  return name;
}

// Rewrites the whole index to add or replace one member. The caller must hold remember_mutex()
// from the load to the replacement; otherwise two stores could start from the same old map and the
// later one would drop the other's entry.
Result<void> store_remembered_source(const std::string& member, const std::string& path) {
  auto remembered = load_chat_file_sources();
  if (!remembered) return remembered.error();
  (*remembered)[member] = path;
  auto target = chat_file_sources_path();
  if (!target) return target.error();
  // Gives chat-file-sources.tmp in the same folder as the target. The name is fixed, so two stores
  // at once would write to the same temporary file.
  fs::path temp = *target;
  temp.replace_extension("tmp");
  Json document = Json::object();
  for (const auto& [name, value] : *remembered) {
    // Checked for each entry, not just the new one, because dump() throws on invalid UTF-8.
    // Returning here leaves the existing file untouched.
    if (!is_valid_utf8(value)) return fail("path contains invalid UTF-8 characters");
    document[name] = value;
  }
  return replace_file(*target, temp, document.dump());
}

}  // namespace

asio::awaitable<Result<void>> remember_chat_file_source(Runtime& runtime, ChatFileState& state, std::string room_id,
                                                        std::string message_id, std::string source_id) {
  if (!reference_fits(room_id, message_id)) co_return fail(std::string(kInvalidReference));
  fs::path path;
  {
    // The inner block ends the table lock before the co_await below; the path is copied out, so
    // nothing refers to the table afterwards.
    auto sources = lock_table(state.sources);
    if (!sources) co_return sources.error();
    auto found = (*sources)->find(source_id);
    if (found == (*sources)->end()) co_return fail("Source unavailable");
    path = found->second;
  }
  // Only `state` is held by reference, so it must outlive the job; the member name and path travel
  // inside it.
  auto store = [&state, member = member_name(room_id, message_id), path = path.native()] {
    // Taken inside the job, so waiting for another store blocks a pool thread and not the one
    // running this coroutine.
    std::lock_guard one_at_a_time(state.remember_mutex());
    return store_remembered_source(member, path);
  };
  co_return co_await run_blocking(runtime, std::move(store));
}

// Looks the message up in the index, prepares the file again and registers it under the id in the
// new info. An empty optional means there is nothing to restore; an error means the lookup or the
// preparation failed.
asio::awaitable<Result<std::optional<ChatFileInfo>>> restore_chat_file_source(Runtime& runtime, ChatFileState& state,
                                                                              std::string room_id,
                                                                              std::string message_id) {
  if (!reference_fits(room_id, message_id)) co_return fail(std::string(kInvalidReference));
  auto find = [&state, member = member_name(room_id, message_id)]() -> Result<std::optional<PreparedChatFile>> {
    std::unique_lock one_at_a_time(state.remember_mutex());  // a load may move a damaged file aside
    auto remembered = load_chat_file_sources();
    // The map is a private copy by now, so preparing the file need not hold up other remembers.
    one_at_a_time.unlock();
    if (!remembered) return remembered.error();
    auto found = remembered->find(member);
    if (found == remembered->end()) return std::optional<PreparedChatFile>{};
    const fs::path path(found->second);
    struct stat info {};
    // A file that is gone or cannot be reached counts as nothing to restore. Its index entry
    // stays, so a later call can succeed once the file is back.
    if (::stat(path.c_str(), &info) != 0) return std::optional<PreparedChatFile>{};
    auto prepared = prepare_chat_file(path);
    if (!prepared) return prepared.error();
    return std::optional<PreparedChatFile>(std::move(*prepared));
  };
  auto found = co_await run_blocking(runtime, std::move(find));
  if (!found) co_return found.error();
  if (!*found) co_return std::optional<ChatFileInfo>{};
  // Registered before the info is returned, so the id can already be looked up when the caller
  // receives it.
  if (auto r = insert_chat_file_source(state, (*found)->info.id, (*found)->path); !r) co_return r.error();
  co_return std::optional<ChatFileInfo>(std::move((*found)->info));
}

}  // namespace pexolan::files
