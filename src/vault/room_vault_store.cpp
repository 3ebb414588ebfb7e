// The room record files: path, protection, save, listing, pruning and delete.
#include "common/ascii.h"
#include "common/file_replace.h"
#include "common/json_record.h"
#include "common/utf8.h"
#include "platform/win/system/dpapi.h"
#include "platform/win/system/environment.h"
#include "vault/room_vault.h"
#include "vault/vault_tasks.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <tuple>

namespace pexolan::vault {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecordExtension = ".vault";
constexpr const char* kLockExtension = ".lock";

// One diagnostic line on standard error, written with one call so lines of
// concurrent operations do not interleave.
void diagnostic(std::string_view text) {
  std::string line = fmt::format("[ROOM_VAULT] {}\n", text);
  std::string_view rest = line;
  while (!rest.empty()) {
    // A short write is followed by another for the remainder. An interrupted call is repeated, and
    // other errors drop the rest of the line, since there is nowhere left to report them.
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string shown(const fs::path& path) { return win::path_text(path); }

// Appends to the whole file name instead of replacing the extension: "<id>.vault" with ".tmp"
// becomes "<id>.vault.tmp", in the same folder as the record.
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

std::span<const std::uint8_t> text_bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Only the last extension counts, so "<id>.vault.tmp" and "<id>.vault.corrupt" are not taken for
// records by the folder scans.
bool has_extension(const fs::path& path, std::string_view extension) { return path.extension() == extension; }

// The text of the first invalid UTF-8 sequence, in the usual wording of UTF-8 decoders.
std::string utf8_error_text(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence seq = decode_utf8_sequence(bytes, i);
    if (seq.valid) {
      i += seq.length;
    } else if (seq.truncated) {
      return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    } else {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", seq.length, i);
    }
  }
  // Reached only when each sequence decoded as valid, which callers avoid by testing the text
  // first.
  return "invalid utf-8";
}

// What a stored record file holds, as far as it can be read: the parsed record or
// why it cannot be used.
Result<Json> read_stored_record(const fs::path& path, const win::UserDataProtector& protector) {
  // Takes no lock itself. A save calls this while holding the record's lock; pruning calls it
  // without one and checks the file's identity again before deleting.
  auto bytes = read_regular_file(path, kMaxRoomFileBytes);
  if (!bytes) return bytes.error();
  if (bytes->empty()) return fail("Ciphertext is empty");
  auto plain = protector.unprotect(text_bytes_of(*bytes));
  if (!plain) return plain.error();
  auto node = parse_json_document(as_text(*plain));
  if (!node) return node.error();
  return to_json(*node);
}

Result<std::string> compact_text(const Json& record) {
  try {
    // No indentation, and non-ASCII characters stay as UTF-8. The strict handler throws on a
    // string that is not valid UTF-8, and the catch turns that into an ordinary error so the save
    // stops before writing.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// Only the boolean true counts: 1, "true", null and a missing key all read as false, as does a
// record that is not an object.
bool is_json_true(const Json& record, const char* key) {
  if (!record.is_object()) return false;
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// Tells whether a path still names the same file with the same content time. A save renames a new
// file into place, which shows up here as a different inode or modification time.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identify(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone. Any failure, not
// only a missing file, reads as absent.
bool exists_quietly(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct Candidate {
  fs::path path;
  FileIdentity identity;
};

}  // namespace

// ---- Path and protection --------------------------------------------------------------

Result<fs::path> room_vault_path(std::string_view room_id, const VaultEnv& env) {
  // Runs before the folder is created, so a bad id leaves nothing on disk. Allowing only
  // hexadecimal digits also keeps separators and dots out of the file name built below.
  if (room_id.size() != 32 || !std::all_of(room_id.begin(), room_id.end(), is_ascii_hex)) {
    return fail("Invalid room identifier");
  }
  auto dir = env.resolve_data_dir();
  if (!dir) return dir.error();
  const fs::path rooms = *dir / kRoomsFolderName;
  std::error_code ec;
  fs::create_directories(rooms, ec);
  if (ec) return fail(error_code_text(ec));
  std::string name(room_id);
  for (char& c : name) {
    // One id gives one file and one lock whatever its letter case: "AB..." and "ab..." share a
    // record.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return rooms / (name + kRecordExtension);
}

Result<std::vector<std::uint8_t>> protect_room_bytes(std::span<const std::uint8_t> plain) {
  return win::crypt_protect_data(plain);
}

Result<std::vector<std::uint8_t>> unprotect_room_bytes(std::span<const std::uint8_t> blob) {
  if (blob.empty()) return fail("Ciphertext is empty");
  return win::crypt_unprotect_data(blob);
}

// ---- Save -------------------------------------------------------------------------------

Result<void> store_room_record(const fs::path& record_path, std::string_view text, const FileFaultHook& faults) {
  // Held until the function returns, so no other holder can change the stored record between the
  // read for the merge and the rename. Pruning at the end also runs under it.
  auto lock = lock_room_record(record_path);
  if (!lock) return lock.error();

  auto node = parse_json_document(text);
  if (!node) return node.error();
  Json incoming = to_json(*node);

  // Protection must be available before anything is decided about the stored file.
  auto protector = win::UserDataProtector::open();
  if (!protector) return protector.error();
  if (exists_quietly(record_path)) {
    // An unreadable stored record is replaced without a merge.
    if (auto stored = read_stored_record(record_path, *protector)) {
      // A refused merge returns before anything is written, so the stored file stays as it was.
      // This includes a stored record that parses but carries no valid invitation.
      if (auto merged = merge_room_records(incoming, *stored); !merged) return merged.error();
    }
  }
  // Serialized after the merge, so the file holds the merged record in compact form and not the
  // caller's text; listing later returns this form.
  auto compact = compact_text(incoming);
  if (!compact) return compact.error();
  auto blob = protector->protect(text_bytes_of(*compact));
  if (!blob) return blob.error();
  if (auto r = replace_file(record_path, with_suffix(record_path, ".tmp"), *blob, faults); !r) return r;

  (void)prune_room_vault(record_path.parent_path(), kRoomPruneLimit);
  // The record is in place by now, so a failure while pruning does not turn the save into an
  // error.
  return ok();
}

// ---- Listing ------------------------------------------------------------------------------

std::vector<std::string> list_room_vault(const fs::path& folder) {
  std::vector<std::string> texts;
  std::error_code ec;
  // A missing folder is simply an empty vault; listing does not create it.
  if (!fs::exists(folder, ec)) return texts;
  (void)prune_room_vault(folder, kRoomPruneLimit);

  fs::directory_iterator it(folder, ec);
  if (ec) {
    diagnostic(fmt::format("Failed to read rooms directory {}: {}", shown(folder), error_code_text(ec)));
    return texts;
  }
  // Opened once for the whole listing. A failure is kept and reported per file below, after the
  // empty-file check, which needs no protection.
  auto protector = win::UserDataProtector::open();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    // Locking creates "<id>.lock" files in the folder being walked; this test passes over them
    // should the iterator meet them.
    if (!has_extension(path, kRecordExtension)) continue;
    // Taken afresh for each record and released at the end of its round. With the default schedule
    // a busy record holds the listing up for 99 pauses of 20 ms, about 2 seconds, and is then left
    // out of the result.
    auto lock = lock_room_record(path);
    if (!lock) {
      diagnostic(fmt::format("Could not lock {}: {}", shown(path), lock.error().text()));
      continue;
    }
    auto bytes = read_regular_file(path, kMaxRoomFileBytes);
    if (!bytes) {
      // A file that could not be read may be intact, so it is left in place, unlike one whose
      // content proves unusable.
      diagnostic(fmt::format("Failed to read {}: {}", shown(path), bytes.error().text()));
      continue;
    }
    if (bytes->empty()) {
      diagnostic(fmt::format("Empty vault file quarantined: {}", shown(path)));
      (void)quarantine_file(path);
      continue;
    }
    if (!protector) {
      // Protection unavailable: nothing is known about the file, so it stays.
      diagnostic(fmt::format("Failed to decrypt {}: {}", shown(path), protector.error().text()));
      continue;
    }
    auto plain = protector->unprotect(text_bytes_of(*bytes));
    if (!plain) {
      diagnostic(fmt::format("Failed to decrypt {}: {}, quarantining", shown(path), plain.error().text()));
      (void)quarantine_file(path);
      continue;
    }
    std::string text(as_text(*plain));
    // The text is checked as UTF-8 but not parsed, so whether it is valid JSON is left to the
    // reader of the list.
    if (!is_valid_utf8(text)) {
      diagnostic(
          fmt::format("Failed to decode UTF-8 from {}: {}, quarantining", shown(path), utf8_error_text(text)));
      (void)quarantine_file(path);
      continue;
    }
    texts.push_back(std::move(text));
  }
  // A failed increment leaves the iterator at the end, which stops the loop with the error still
  // set. The texts gathered so far are still returned.
  if (ec) diagnostic(fmt::format("Failed to inspect entry in {}: {}", shown(folder), error_code_text(ec)));
  return texts;
}

// ---- Pruning --------------------------------------------------------------------------------

Result<std::size_t> prune_room_vault(const fs::path& folder, std::size_t limit) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return std::size_t{0};
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(error_code_text(ec));

  // Paths are collected first and acted on afterwards, so no file is deleted while the folder is
  // being walked.
  std::vector<fs::path> locks;
  std::vector<fs::path> records;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (has_extension(path, kLockExtension)) locks.push_back(path);
    if (has_extension(path, kRecordExtension)) records.push_back(path);
  }

  // Records that cannot be read are left alone; so is everything when protection is
  // unavailable.
  std::vector<Candidate> candidates;
  if (auto protector = win::UserDataProtector::open()) {
    for (const fs::path& path : records) {
      // Taken before the content is read. If a save slips in between the two, the old identity no
      // longer matches at deletion time and the new record survives.
      std::optional<FileIdentity> identity = identify(path);
      if (!identity) continue;
      auto record = read_stored_record(path, *protector);
      if (!record) continue;
      if (is_json_true(*record, "saved") || is_json_true(*record, "owned")) continue;
      candidates.push_back({path, *identity});
    }
  }

  // Lock files without a record, each deleted while held.
  for (const fs::path& lock_path : locks) {
    fs::path record = lock_path;
    // The reverse of room_lock_path: "<id>.lock" leads back to "<id>.vault".
    record.replace_extension(kRecordExtension);
    if (exists_quietly(record)) continue;
    // Does not create the file, so a lock that vanished since the scan is not brought back just to
    // be deleted.
    auto held = try_lock_room_file(lock_path, false);
    if (!held || !*held) continue;
    // Looked at again under the lock, because a save may have written the record after the first
    // check. Removing the lock file of a live record is thereby avoided.
    if (!exists_quietly(record)) (*held)->remove_and_release();
  }

  // Comes after the lock cleanup, which is wanted even when there are too few records to prune.
  if (candidates.size() <= limit) return std::size_t{0};
  // Newest first, so the entries from index `limit` on are the oldest. Equal times fall back to
  // the path in descending order, which keeps the choice the same from run to run.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    const auto ta = std::tie(a.identity.mtime_sec, a.identity.mtime_nsec);
    const auto tb = std::tie(b.identity.mtime_sec, b.identity.mtime_nsec);
    if (ta != tb) return ta > tb;
    return a.path.native() > b.path.native();
  });
  std::size_t removed = 0;
  // With a limit of 30 and 33 candidates, indexes 30, 31 and 32 are tried. A skipped one is not
  // made up for by deleting a newer record.
  for (std::size_t i = limit; i < candidates.size(); ++i) {
    const Candidate& victim = candidates[i];
    // Under the record's lock, and only if no save replaced the file since the scan.
    auto held = try_lock_room_file(room_lock_path(victim.path), true);
    // A single attempt without waiting. It matters when called from a save, which still holds its
    // own record's lock: a flock taken through a second descriptor conflicts even within one
    // process, so waiting here would only stall, and the record just saved is passed over as busy.
    if (!held || !*held) continue;
    // A vanished file gives no identity, which also compares as different.
    if (identify(victim.path) != victim.identity) continue;
    if (::unlink(victim.path.c_str()) != 0) continue;
    (*held)->remove_and_release();
    ++removed;
  }
  return removed;
}

// ---- Delete ---------------------------------------------------------------------------------

Result<void> remove_room_record(const fs::path& record_path, LockSchedule schedule) {
  auto lock = lock_room_record(record_path, schedule);
  if (!lock) return lock.error();
  // A record that is already gone counts as deleted, so repeating the command succeeds and still
  // clears the quarantined copy and the lock file.
  if (::unlink(record_path.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  remove_quarantined_copies(record_path);
  // Last, so the record and its quarantined copy are gone before another process can take the
  // lock. On the error return above, the lock is released but its file stays.
  lock->remove_and_release();
  return ok();
}

// ---- Commands ---------------------------------------------------------------------------------

asio::awaitable<Result<Json>> save_room_record(Runtime& runtime, std::string room_id, std::string data,
                                               VaultEnv env) {
  // Counts bytes, not characters, and exactly 131072 still passes. Checked before any work is
  // queued.
  if (data.size() > kMaxRoomRecordBytes) co_return fail("Room record is too large");
  // The closure owns its copies of the arguments, so the blocking task does not depend on the
  // caller's strings.
  auto work = [room_id = std::move(room_id), data = std::move(data), env = std::move(env)]() -> Result<Json> {
    auto path = room_vault_path(room_id, env);
    if (!path) return path.error();
    if (auto r = store_room_record(*path, data, env.file_faults); !r) return r.error();
    return Json(nullptr);
  };
  co_return co_await detail::run_blocking(runtime, std::move(work));
}

asio::awaitable<Result<Json>> list_room_records(Runtime& runtime, VaultEnv env) {
  auto work = [env = std::move(env)]() -> Result<Json> {
    // Uses the data directory directly instead of room_vault_path, as there is no id and the
    // folder need not exist.
    auto dir = env.resolve_data_dir();
    if (!dir) return dir.error();
    Json out = Json::array();
    // Each record goes out as a JSON string holding its text, not as a nested object.
    for (std::string& text : list_room_vault(*dir / kRoomsFolderName)) out.push_back(std::move(text));
    return out;
  };
  co_return co_await detail::run_blocking(runtime, std::move(work));
}

asio::awaitable<Result<Json>> delete_room_record(Runtime& runtime, std::string room_id, VaultEnv env) {
  auto work = [room_id = std::move(room_id), env = std::move(env)]() -> Result<Json> {
    // Also creates the rooms folder when missing, which the lock file opened during the delete
    // needs.
    auto path = room_vault_path(room_id, env);
    if (!path) return path.error();
    if (auto r = remove_room_record(*path); !r) return r.error();
    return Json(nullptr);
  };
  co_return co_await detail::run_blocking(runtime, std::move(work));
}

}  // namespace pexolan::vault
