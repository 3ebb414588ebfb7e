// The room vault: one protected record per remembered room in the data directory's
// folder "rooms" ("<id>.vault"), kept apart by per-record lock files ("<id>.lock")
// that also keep other processes off a record, merged with the stored record by the
// invitation rules on save, quarantined to "<id>.vault.corrupt" when unreadable, and
// pruned to 30 records that are neither saved nor owned.
//
// Nothing is kept in memory between commands. Diagnostics are lines beginning with
// "[ROOM_VAULT] " on standard error.
//
// Commands (asynchronous tasks; file work on the blocking pool; no window guard, any
// window may call them; a missing or ill-typed argument is refused by the dispatcher
// with "invalid args `<key>` for command `<name>`: <reader text>"):
//
//   command             | JSON arguments                         | result
//   --------------------+----------------------------------------+-----------------------
//   save_room_record    | roomId: string, data: string (JSON     | null
//                       |   text of the record)                  |
//   list_room_records   | none                                   | array of strings (the
//                       |                                        |   stored JSON texts)
//   delete_room_record  | roomId: string                         | null
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "common/unique_fd.h"
#include "vault/vault_files.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::vault {

inline constexpr std::size_t kMaxRoomRecordBytes = 131072;
// The largest record file read. A saved record is at most kMaxRoomRecordBytes of text
// as received; writing it back can lengthen it (a number "1e15" is written out in
// full, under four times as long), and a merge adds the stored invitation, name and
// custom name, each written the same way, so sixteen times the limit holds every
// file this store writes.
inline constexpr std::size_t kMaxRoomFileBytes = 16 * kMaxRoomRecordBytes;
inline constexpr std::size_t kRoomPruneLimit = 30;
inline constexpr const char* kRoomsFolderName = "rooms";

// ---- Invitations ------------------------------------------------------------------------

// What the native side reads of an invitation code "kzv3|kzv4|kzv5" + "." + URL-safe
// unpadded base64 of a JSON array: element 1, and for versions 4 and 5 elements 3 and
// 4 (version 3 reads as epoch 0, revision 0).
struct RoomInvitation {
  std::string creator_key;
  std::uint64_t authority_epoch = 0;
  std::uint64_t invitation_revision = 0;
  bool operator==(const RoomInvitation&) const = default;
};

// Reads the "invite" of a whole room record.
Result<RoomInvitation> parse_room_invitation(const Json& record);

// Merges the incoming record with the stored one before it is written: refuses a
// changed creator key and a different code of the same (epoch, revision); an older
// incoming record takes the stored "invite" and "name" (null when the stored has
// none), and the stored "customName" when it has none of its own. On error
// `incoming` is unchanged and nothing may be written.
Result<void> merge_room_records(Json& incoming, const Json& stored);

// ---- Locks ----------------------------------------------------------------------------------

// A held record lock: an open descriptor with an exclusive flock on "<id>.lock".
// Released by destruction. After the flock is taken the path is checked to still name
// the locked file, so a lock file unlinked by a previous holder can never be held by
// two processes at once.
class RoomLock {
 public:
  RoomLock(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  // Deletes the lock file while still holding it, then releases it.
  void remove_and_release();

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

struct LockSchedule {
  int attempts = 100;
  std::chrono::milliseconds interval{20};
};

// "<id>.lock" beside "<id>.vault".
std::filesystem::path room_lock_path(const std::filesystem::path& record_path);
// Waits for the record's lock: a busy or denied lock file is tried again `interval`
// apart, `attempts` times in all, then "Room vault is busy"; other failures give the
// system's text at once.
Result<RoomLock> lock_room_record(const std::filesystem::path& record_path, LockSchedule schedule = {});
// One attempt on a lock file: nullopt when another holder has it, or (with
// create false) when the file does not exist.
Result<std::optional<RoomLock>> try_lock_room_file(const std::filesystem::path& lock_path, bool create);

// ---- Store --------------------------------------------------------------------------------

// rooms/<lower-case id>.vault, the folder created; "Invalid room identifier" for an id
// that is not 32 hexadecimal digits, else the data directory's or the system's text.
Result<std::filesystem::path> room_vault_path(std::string_view room_id, const VaultEnv& env);

// Protection for the current user; unprotect refuses empty input with "Ciphertext is empty".
Result<std::vector<std::uint8_t>> protect_room_bytes(std::span<const std::uint8_t> plain);
Result<std::vector<std::uint8_t>> unprotect_room_bytes(std::span<const std::uint8_t> blob);

// The body of save_room_record: under the record's lock, parse, merge with a readable
// stored record, write through "<id>.vault.tmp" and a rename, then prune.
Result<void> store_room_record(const std::filesystem::path& record_path, std::string_view text,
                               const FileFaultHook& faults = {});
// The body of list_room_records: every readable record's text, in directory order;
// unreadable ones are skipped or quarantined with a diagnostic. Never fails.
std::vector<std::string> list_room_vault(const std::filesystem::path& rooms_folder);
// Deletes the oldest records beyond `limit` that are neither saved nor owned, each
// under its lock (a busy record is skipped), and lock files without a record. The
// number of records deleted.
Result<std::size_t> prune_room_vault(const std::filesystem::path& rooms_folder, std::size_t limit);
// The body of delete_room_record: the record, its quarantined copy and its lock file,
// each deleted while the record's lock is held.
Result<void> remove_room_record(const std::filesystem::path& record_path, LockSchedule schedule = {});

// ---- Commands ----------------------------------------------------------------------------

asio::awaitable<Result<Json>> save_room_record(Runtime& runtime, std::string room_id, std::string data,
                                               VaultEnv env);
asio::awaitable<Result<Json>> list_room_records(Runtime& runtime, VaultEnv env);
asio::awaitable<Result<Json>> delete_room_record(Runtime& runtime, std::string room_id, VaultEnv env);

}  // namespace pexolan::vault
