// The room record store: commands, listing with quarantine, pruning, delete, locks.
#include "common/encoding.h"
#include "common/panic.h"
#include "vault/room_vault.h"
#include "vault_sandbox.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace pexolan::vault {
namespace {

namespace fs = std::filesystem;
using pexolan::testing::eventually;
using pexolan::testing::read_file;
using pexolan::testing::write_file;
using testing::VaultSandbox;

// Zero-padded to 32 lowercase hex digits, so room_id(10) is 31 zeros apart from its last digits
// "0a" and a larger n sorts later as text. The equal-time prune test depends on that ordering.
std::string room_id(int n) { return fmt::format("{:032x}", n); }

// The payload is a five-element JSON array: key at index 1, epoch at 3, revision at 4. The key
// goes in unescaped, so a key holding a quote or a backslash would break the JSON.
std::string invite(const std::string& key, std::uint64_t epoch, std::uint64_t revision) {
  return "kzv4." + base64_encode(fmt::format(R"([0,"{}",0,{},{}])", key, epoch, revision), Base64Alphabet::UrlSafe,
                                 Base64Padding::None);
}

// Holds neither "saved" nor "owned", so a record built here counts as prunable.
std::string room_json(const std::string& key, std::uint64_t epoch, std::uint64_t revision, const std::string& name) {
  return Json{{"invite", invite(key, epoch, revision)}, {"name", name}}.dump();
}

// Sets access and write time alike, in whole seconds. The ASSERT leaves only this helper when it
// fails; the calling test is marked failed but runs on.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Standard error redirected into a pipe for the scope.
class StderrCapture {
 public:
  // Flushing first sends text buffered before the scope to the real standard error, so it can't
  // turn up in the pipe. The duplicate descriptor is what the destructor restores from.
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(pipe_.write_fd(), STDERR_FILENO);
  }
  // The flush must come before the descriptor is switched back, or text written inside the scope
  // would reach the real stream. This body runs before pipe_ is destroyed, so descriptor 2 is
  // restored while the pipe still exists.
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string take() { return pipe_.read(); }

 private:
  // Declared first so that it exists when the constructor body asks for its write end.
  pexolan::testing::CapturePipe pipe_;
  int saved_ = -1;
};

// GoogleTest builds a new fixture for each test, so every test starts with its own sandbox and
// runtime. The helpers turn the asynchronous store commands into plain calls, and record, put and
// stored_text reach the files behind the store's back.
class RoomStore : public ::testing::Test {
 protected:
  // block_on returns once the command has finished, so a test may look at the folder right after
  // the call.
  Result<Json> save(const std::string& id, const std::string& data) {
    return runtime_.block_on(save_room_record(runtime_, id, data, box_.vault_env()));
  }
  Result<Json> list() { return runtime_.block_on(list_room_records(runtime_, box_.vault_env())); }
  Result<Json> remove(const std::string& id) {
    return runtime_.block_on(delete_room_record(runtime_, id, box_.vault_env()));
  }
  // Uses the id exactly as given. The store writes lowercase file names, so pass the lowercase
  // form even if the save used capitals.
  fs::path record(const std::string& id) const { return box_.rooms() / (id + ".vault"); }
  // A record written straight to the folder, with a chosen last-write time.
  void put(const std::string& id, const std::string& json, std::int64_t mtime) {
    VaultSandbox::write_bytes(record(id), VaultSandbox::protect(json));
    // Has to follow the write, which would otherwise set the time to now. Going round save also
    // means that there is no merge and no lock file.
    set_mtime(record(id), mtime);
  }
  // Reads the disk and not the listing, so it shows what was written without pruning or quarantine
  // taking place.
  std::string stored_text(const std::string& id) const { return VaultSandbox::unprotect_file(record(id)); }

  // Declared before runtime_, so the runtime is destroyed first and the sandbox outlives it.
  VaultSandbox box_;
  Runtime runtime_{2, 2};
};

TEST_F(RoomStore, SizeLimitIsCheckedFirst) {
  std::string data = room_json("k", 1, 1, "");
  // Drops the closing brace and opens one more string member, leaving the text ready for filler.
  const std::string padded = data.substr(0, data.size() - 1) + R"(,"pad":")";
  // The 2 leaves room for the closing quote and brace: padded + (limit - padded - 2) + 2 is
  // exactly the limit, which is still accepted.
  const std::string exact = padded + std::string(kMaxRoomRecordBytes - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxRoomRecordBytes);
  EXPECT_TRUE(save(room_id(1), exact));
  // Both the id and the size are wrong here, and the size error wins, which proves the order of
  // the checks. The extra space is legal JSON whitespace, so one byte of length is all that
  // separates this text from the accepted one.
  auto too_large = save("not an id", exact + " ");
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().text(), "Room record is too large");
  EXPECT_FALSE(fs::exists(box_.data_dir() / "rooms" / "not an id.vault"));
}

TEST_F(RoomStore, RoomIdsAreThirtyTwoHexDigitsInAnyCase) {
  // One digit short, one too many, a non-hex letter at the right length, empty, and 30 letters
  // plus a two-byte character. The last is 32 bytes long, so a length check alone would let it
  // through.
  for (const std::string& bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g",
                                 std::string(), std::string(30, 'a') + "\xc3\xa9"}) {
    auto saved = save(bad, "{}");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "Invalid room identifier");
    auto deleted = remove(bad);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text(), "Invalid room identifier");
  }
  // Capitals are accepted but folded to lowercase in the file name, so both spellings of an id
  // reach one record. room_vault_path must fold in the same way as save.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  ASSERT_TRUE(save(upper, R"({"a":1})"));
  EXPECT_TRUE(fs::exists(record("0123456789abcdef0123456789abcdef")));
  auto path = room_vault_path(upper, box_.vault_env());
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, record("0123456789abcdef0123456789abcdef"));
}

// A missing folder means no records, not an error, and a read must not create it as a side effect.
TEST_F(RoomStore, ListingWithoutFolderIsEmptyAndCreatesNothing) {
  auto listed = list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, Json::array());
  EXPECT_FALSE(fs::exists(box_.rooms()));
}

TEST_F(RoomStore, SavedRecordsAreListedKeySortedAndCompact) {
  const std::string code = invite("k", 1, 1);
  // Whitespace and unsorted keys at both levels show that the text is normalised, not stored as it
  // came. The nested "d", "c" pair checks that sorting reaches inner objects.
  ASSERT_TRUE(save(room_id(1), "{ \"b\" : 1,\n \"a\": {\"d\": 2, \"c\": [3, 4.5]}, \"invite\": \"" + code + "\" }"));
  auto listed = list();
  ASSERT_TRUE(listed);
  // Each listed element is a string holding JSON text, not a parsed object.
  EXPECT_EQ(*listed, Json::array({R"({"a":{"c":[3,4.5],"d":2},"b":1,"invite":")" + code + "\"}"}));
}

TEST_F(RoomStore, FirstSaveAcceptsAnyJsonValue) {
  // With nothing stored there is nothing to merge with, so not even an object is required.
  ASSERT_TRUE(save(room_id(1), "[1,2]"));
  EXPECT_EQ(stored_text(room_id(1)), "[1,2]");
  // The stored value has no invitation now, which blocks later saves until delete.
  auto blocked = save(room_id(1), room_json("k", 1, 1, "n"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "Missing room invitation");
  ASSERT_TRUE(remove(room_id(1)));
  EXPECT_TRUE(save(room_id(1), room_json("k", 1, 1, "n")));
}

TEST_F(RoomStore, NonJsonDataIsRefusedAndTheStoredRecordKept) {
  ASSERT_TRUE(save(room_id(1), room_json("k", 1, 1, "n")));
  const std::string before = read_file(record(room_id(1)));
  // The text is 10 characters long: a brace, the 8 of "invite" with its quotes, and a colon. The
  // parser therefore reports the end of input at column 10.
  auto refused = save(room_id(1), "{\"invite\":");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "EOF while parsing a value at line 1 column 10");
  // Compares the raw protected bytes, so the refused save must have left the file itself
  // untouched.
  EXPECT_EQ(read_file(record(room_id(1))), before);
}

TEST_F(RoomStore, MergeRulesDecideWhatIsWritten) {
  // Stored at epoch 2, revision 0, the baseline for both saves below.
  ASSERT_TRUE(save(room_id(1), room_json("owner", 2, 0, "current")));
  const std::string before = read_file(record(room_id(1)));

  // Epoch 9 is newer than the stored 2, yet the different key refuses the save: a higher epoch
  // can't replace the creator.
  auto changed = save(room_id(1), room_json("intruder", 9, 9, "x"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "Room creator key changed");
  EXPECT_EQ(read_file(record(room_id(1))), before);

  // An older invitation keeps the stored invitation and name.
  ASSERT_TRUE(save(room_id(1), R"({"invite":")" + invite("owner", 1, 9) + R"(","name":"stale","note":1})"));
  // Epoch 1, revision 9 loses to epoch 2, revision 0, so the epoch is compared before the
  // revision. The save still succeeds, and a member outside the protected pair, "note", is taken
  // from the incoming text.
  EXPECT_EQ(Json::parse(stored_text(room_id(1))),
            (Json{{"invite", invite("owner", 2, 0)}, {"name", "current"}, {"note", 1}}));
}

TEST_F(RoomStore, UndecryptableStoredRecordIsReplacedSilently) {
  fs::create_directories(box_.rooms());
  // The foreign record carries another key and a higher epoch. Were it readable, the merge would
  // refuse the save; unreadable, it counts as absent.
  VaultSandbox::write_bytes(record(room_id(1)), box_.protect_foreign(room_json("other", 5, 5, "x")));
  StderrCapture err;
  ASSERT_TRUE(save(room_id(1), room_json("k", 1, 1, "mine")));
  // Unlike listing, a save prints no diagnostic about the record it replaces.
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(Json::parse(stored_text(room_id(1)))["name"], "mine");
}

TEST_F(RoomStore, FailedWriteKeepsTheStoredRecord) {
  ASSERT_TRUE(save(room_id(1), room_json("k", 1, 1, "first")));
  const std::string before = read_file(record(room_id(1)));
  // One failure at each stage: writing the data, syncing it, and renaming it over the record. The
  // old record must survive all three.
  for (FileStep failing : {FileStep::Write, FileStep::SyncFile, FileStep::Rename}) {
    // The hook fails just the chosen step and lets the others through, so the earlier steps really
    // run.
    FileFaultHook fault = [failing](FileStep step, const fs::path&) -> Result<void> {
      if (step == failing) return fail("Input/output error (os error 5)");
      return ok();
    };
    auto r = runtime_.block_on(save_room_record(runtime_, room_id(1), room_json("k", 2, 0, "second"), box_.vault_env(fault)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Input/output error (os error 5)");
    EXPECT_EQ(read_file(record(room_id(1))), before);
    // The += on a path appends to the file name without a separator, giving "<id>.vault.tmp". The
    // temporary file must be cleaned up after a failure at any of the three steps.
    EXPECT_FALSE(fs::exists(fs::path(record(room_id(1))) += ".tmp"));
  }
}

TEST_F(RoomStore, UnavailableProtectionWritesNothing) {
  ASSERT_TRUE(save(room_id(1), room_json("k", 1, 1, "first")));
  const std::string before = read_file(record(room_id(1)));
  write_file(box_.root() / "not-a-folder", "");
  // LOCALAPPDATA now names a plain file, so no folder can be opened or created beneath it. The
  // setting stays in force until the test ends.
  pexolan::testing::ScopedEnv env("LOCALAPPDATA", (box_.root() / "not-a-folder").string());
  EXPECT_FALSE(save(room_id(1), room_json("k", 2, 0, "second")));
  StderrCapture err;
  auto listed = list();
  ASSERT_TRUE(listed);
  // A record that can't be decrypted is left out, and the listing as a whole still succeeds.
  EXPECT_EQ(*listed, Json::array());
  EXPECT_NE(err.take().find("[ROOM_VAULT] Failed to decrypt "), std::string::npos);
  EXPECT_EQ(read_file(record(room_id(1))), before);
  // The fault lies with the protection and not with the record, so there is no quarantine.
  // Renaming here would set aside good records whenever the key is unavailable for a while.
  EXPECT_FALSE(fs::exists(fs::path(record(room_id(1))) += ".corrupt"));
}

TEST_F(RoomStore, ListingQuarantinesUnreadableRecordsWithADiagnostic) {
  fs::create_directories(box_.rooms());
  // Three of these are quarantined; not_json isn't, because listing asks for decryptable UTF-8 and
  // doesn't parse the text.
  const std::string empty = room_id(1), foreign = room_id(2), latin1 = room_id(3), not_json = room_id(4);
  write_file(record(empty), "");
  VaultSandbox::write_bytes(record(foreign), box_.protect_foreign("{}"));
  VaultSandbox::write_bytes(record(latin1), VaultSandbox::protect("{\"a\":\"\xe9\"}"));
  VaultSandbox::write_bytes(record(not_json), VaultSandbox::protect("not json"));
  write_file(box_.rooms() / "notes.txt", "ignored");
  // The extension match is case-sensitive, so a ".VAULT" file is neither listed nor quarantined.
  write_file(box_.rooms() / (room_id(5) + ".VAULT"), "ignored too");

  StderrCapture err;
  auto listed = list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, Json::array({"not json"}));
  const std::string lines = err.take();
  EXPECT_NE(lines.find("[ROOM_VAULT] Empty vault file quarantined: " + record(empty).string() + "\n"), std::string::npos)
      << lines;
  // The decryption error is quoted in the middle of the line, so the system's wording and code are
  // part of what is checked.
  EXPECT_NE(lines.find("[ROOM_VAULT] Failed to decrypt " + record(foreign).string() +
                       ": Key not valid for use in specified state. (0x8009000B), quarantining\n"),
            std::string::npos)
      << lines;
  // Index 6 counts the bytes ahead of the bad one: the six characters {"a":" take up 0 to 5.
  EXPECT_NE(lines.find("[ROOM_VAULT] Failed to decode UTF-8 from " + record(latin1).string() +
                       ": invalid utf-8 sequence of 1 bytes from index 6, quarantining\n"),
            std::string::npos)
      << lines;
  // Quarantine is a rename: the record disappears from its own name and shows up with ".corrupt"
  // added.
  for (const std::string& id : {empty, foreign, latin1}) {
    EXPECT_FALSE(fs::exists(record(id))) << id;
    EXPECT_TRUE(fs::exists(fs::path(record(id)) += ".corrupt")) << id;
  }
  EXPECT_TRUE(fs::exists(box_.rooms() / (room_id(5) + ".VAULT")));

  // A later quarantine of the same record keeps the earlier copies beside it.
  const fs::path first_copy = fs::path(record(foreign)) += ".corrupt";
  // Kept for comparison, since a later quarantine that reused the name would overwrite these
  // bytes.
  const std::string first_bytes = read_file(first_copy);
  // The first copy holds ".corrupt", so this one moves to ".corrupt.1" and the next to
  // ".corrupt.2".
  VaultSandbox::write_bytes(record(foreign), box_.protect_foreign("{\"later\":1}"));
  ASSERT_TRUE(list());
  VaultSandbox::write_bytes(record(foreign), box_.protect_foreign("{\"later\":2}"));
  ASSERT_TRUE(list());
  EXPECT_EQ(read_file(first_copy), first_bytes);
  EXPECT_TRUE(fs::exists(fs::path(record(foreign)) += ".corrupt.1"));
  EXPECT_TRUE(fs::exists(fs::path(record(foreign)) += ".corrupt.2"));
  EXPECT_FALSE(fs::exists(record(foreign)));
}

// Record files that are not plain files of a sane size: each is skipped with the read
// diagnostic and left where it is, and the good records around it still load.
TEST_F(RoomStore, ListingSkipsRecordsThatAreNotRegularFilesOrTooLarge) {
  fs::create_directories(box_.rooms());
  const std::string good_a = room_id(1), zero_link = room_id(2), fifo = room_id(3), huge = room_id(4),
                    good_b = room_id(5);
  put(good_a, R"({"name":"a"})", 1000);
  put(good_b, R"({"name":"b"})", 1001);
  // Reading through this link would never reach an end of file, so the size limit can't depend on
  // reading everything first.
  fs::create_symlink("/dev/zero", record(zero_link));
  // A plain blocking open of a FIFO for reading waits for a writer. None comes here, so such an
  // open would hang the listing.
  ASSERT_EQ(::mkfifo(record(fifo).c_str(), 0600), 0);
  {
    std::FILE* f = std::fopen(record(huge).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Extending with ftruncate gives a file one byte over the limit without writing its contents.
    ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(kMaxRoomFileBytes) + 1), 0);
    std::fclose(f);
  }

  StderrCapture err;
  auto listed = list();
  ASSERT_TRUE(listed);
  std::vector<std::string> texts;
  for (const Json& text : *listed) texts.push_back(text.get<std::string>());
  // Sorted because this test makes no claim about the order of the listing.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"name":"a"})", R"({"name":"b"})"}));
  const std::string lines = err.take();
  for (const std::string& id : {zero_link, fifo, huge}) {
    EXPECT_NE(lines.find("[ROOM_VAULT] Failed to read " + record(id).string() + ": "), std::string::npos)
        << id << "\n" << lines;
    // A read failure is not treated as corruption, so these entries stay under their own names.
    EXPECT_FALSE(fs::exists(fs::path(record(id)) += ".corrupt")) << id;
  }
  EXPECT_TRUE(fs::is_symlink(record(zero_link)));
  EXPECT_TRUE(fs::is_fifo(record(fifo)));
  EXPECT_EQ(fs::file_size(record(huge)), kMaxRoomFileBytes + 1);

  // A save over such a file replaces the entry itself, never what a link points at.
  ASSERT_TRUE(save(zero_link, R"({"name":"c"})"));
  // The link entry itself has to be gone; writing through it would have sent the record to the
  // device.
  EXPECT_FALSE(fs::is_symlink(record(zero_link)));
  EXPECT_EQ(stored_text(zero_link), R"({"name":"c"})");
}

TEST_F(RoomStore, PruneKeepsTheThirtyNewestUnsavedRecords) {
  fs::create_directories(box_.rooms());
  for (int i = 0; i < 31; ++i) {
    // Times run from 1000 to 1030, so record 0 is the oldest of 31 and the one over the limit of
    // 30.
    put(room_id(i), room_json("k", 1, 1, std::to_string(i)), 1000 + i);
    write_file(box_.rooms() / (room_id(i) + ".lock"), "");
  }
  auto pruned = prune_room_vault(box_.rooms(), kRoomPruneLimit);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1u);
  EXPECT_FALSE(fs::exists(record(room_id(0))));
  // The lock file goes with its record, or it would be left as an orphan.
  EXPECT_FALSE(fs::exists(box_.rooms() / (room_id(0) + ".lock")));
  for (int i = 1; i < 31; ++i) EXPECT_TRUE(fs::exists(record(room_id(i)))) << i;
  // At exactly 30 records a second prune finds nothing to do.
  EXPECT_EQ(*prune_room_vault(box_.rooms(), kRoomPruneLimit), 0u);
}

TEST_F(RoomStore, SavedAndOwnedRecordsAreNeverPruned) {
  fs::create_directories(box_.rooms());
  int n = 0;
  // Ids 0 to 34, with the oldest time in the folder, so age alone would remove them first.
  for (int i = 0; i < 35; ++i) put(room_id(n++), R"({"saved":true})", 10);
  // Ids 35 to 39: "owned" protects a record by itself, even beside an explicit "saved":false.
  for (int i = 0; i < 5; ++i) put(room_id(n++), R"({"owned":true,"saved":false})", 10);
  const std::string string_true = room_id(n++);
  put(string_true, R"({"saved":"true"})", 20);  // a string is not JSON true
  const std::string not_object = room_id(n++);
  put(not_object, "[true]", 21);
  // The number 1 is not JSON true either, so these 29 are prunable. With the two above that makes
  // 31 candidates, and the oldest, at time 20, is the one to go.
  for (int i = 0; i < 29; ++i) put(room_id(n++), R"({"owned":1})", 100 + i);

  auto listed = list();  // listing prunes first
  ASSERT_TRUE(listed);
  // 71 records were written and one is pruned: 35 saved, 5 owned and 30 others remain.
  EXPECT_EQ(listed->size(), 35u + 5u + 30u);
  EXPECT_FALSE(fs::exists(record(string_true)));
  EXPECT_TRUE(fs::exists(record(not_object)));
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(fs::exists(record(room_id(i)))) << i;
}

TEST_F(RoomStore, EqualTimesKeepTheGreaterPaths) {
  fs::create_directories(box_.rooms());
  // With all 32 times equal, the path breaks the tie: 32 - 30 = 2 records go, and those are the
  // lowest names, 0 and 1.
  for (int i = 0; i < 32; ++i) put(room_id(i), "{}", 500);
  auto pruned = prune_room_vault(box_.rooms(), kRoomPruneLimit);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 2u);
  EXPECT_FALSE(fs::exists(record(room_id(0))));
  EXPECT_FALSE(fs::exists(record(room_id(1))));
  EXPECT_TRUE(fs::exists(record(room_id(2))));
}

TEST_F(RoomStore, UnreadableRecordsAreNeverPruned) {
  fs::create_directories(box_.rooms());
  // Not valid protected data, and the oldest file present. It is neither removed nor counted:
  // counting it would make 32 candidates and prune two records instead of one.
  write_file(record(room_id(0)), "damaged");
  set_mtime(record(room_id(0)), 1);
  for (int i = 1; i <= 31; ++i) put(room_id(i), "{}", 100 + i);
  EXPECT_EQ(*prune_room_vault(box_.rooms(), kRoomPruneLimit), 1u);
  EXPECT_TRUE(fs::exists(record(room_id(0))));
  EXPECT_FALSE(fs::exists(record(room_id(1))));
}

TEST_F(RoomStore, PruneDeletesOrphanLocksAndSkipsBusyRecords) {
  fs::create_directories(box_.rooms());
  // A lock file with no record beside it.
  write_file(box_.rooms() / (room_id(99) + ".lock"), "");
  for (int i = 0; i < 31; ++i) put(room_id(i), "{}", 100 + i);
  {
    // Record 0 is the oldest and so the one due for removal. While it is locked it is passed over,
    // and no newer record is removed in its place.
    auto held = lock_room_record(record(room_id(0)));
    ASSERT_TRUE(held);
    EXPECT_EQ(*prune_room_vault(box_.rooms(), kRoomPruneLimit), 0u);
    EXPECT_TRUE(fs::exists(record(room_id(0))));
  }
  EXPECT_FALSE(fs::exists(box_.rooms() / (room_id(99) + ".lock")));
  // Once the lock is released, the same call removes the record it skipped.
  EXPECT_EQ(*prune_room_vault(box_.rooms(), kRoomPruneLimit), 1u);
  EXPECT_FALSE(fs::exists(record(room_id(0))));

  // A held orphan lock stays until it is free.
  const fs::path orphan = box_.rooms() / (room_id(98) + ".lock");
  {
    // Taking the lock creates the lock file even though no such record exists, so a held orphan
    // needs no other setup.
    auto held = lock_room_record(box_.rooms() / (room_id(98) + ".vault"));
    ASSERT_TRUE(held);
    ASSERT_TRUE(prune_room_vault(box_.rooms(), kRoomPruneLimit));
    EXPECT_TRUE(fs::exists(orphan));
  }
  ASSERT_TRUE(prune_room_vault(box_.rooms(), kRoomPruneLimit));
  EXPECT_FALSE(fs::exists(orphan));
}

TEST_F(RoomStore, DeleteRemovesTheRecordItsCopyAndItsLock) {
  EXPECT_EQ(remove(room_id(7)).value(), Json(nullptr));  // nothing there: fine
  // This save leaves its lock file behind after releasing the lock, which is what the check below
  // relies on.
  ASSERT_TRUE(save(room_id(7), "{}"));
  write_file(fs::path(record(room_id(7))) += ".corrupt", "old");
  write_file(fs::path(record(room_id(7))) += ".corrupt.1", "older");
  ASSERT_TRUE(fs::exists(box_.rooms() / (room_id(7) + ".lock")));
  EXPECT_EQ(remove(room_id(7)).value(), Json(nullptr));
  EXPECT_FALSE(fs::exists(record(room_id(7))));
  EXPECT_FALSE(fs::exists(fs::path(record(room_id(7))) += ".corrupt"));
  // Numbered copies from repeated quarantines must go as well, or old room data would outlive the
  // delete.
  EXPECT_FALSE(fs::exists(fs::path(record(room_id(7))) += ".corrupt.1"));
  EXPECT_FALSE(fs::exists(box_.rooms() / (room_id(7) + ".lock")));
}

TEST_F(RoomStore, ABusyLockIsTriedOnScheduleThenRefused) {
  fs::create_directories(box_.rooms());
  auto held = lock_room_record(record(room_id(1)));
  ASSERT_TRUE(held);
  // The second attempt comes from the same thread, so the lock also excludes holders within one
  // process. Five tries a millisecond apart keep the refusal quick.
  auto busy = lock_room_record(record(room_id(1)), LockSchedule{5, std::chrono::milliseconds(1)});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "Room vault is busy");
  // Locks are per record: a free one is obtained on the single try allowed, while record 1 is
  // still held.
  EXPECT_TRUE(lock_room_record(record(room_id(2)), LockSchedule{1, std::chrono::milliseconds(1)}));
}

TEST_F(RoomStore, AWaitingSaveGetsTheLockOnceReleased) {
  ASSERT_TRUE(save(room_id(1), room_json("k", 1, 1, "a")));
  // Taken before the watch is added, so this open isn't counted among the saver's.
  auto held = lock_room_record(record(room_id(1)));
  ASSERT_TRUE(held);
  // Every try at the lock opens its file: a second open is the saver waiting.
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), room_lock_path(record(room_id(1))).c_str(), IN_OPEN), 0);
  std::size_t opens = 0;
  // Adds to a running total, so each poll picks up where the last one stopped. The descriptor is
  // non-blocking, and the loop ends when read has nothing more and returns -1.
  const auto count_opens = [&] {
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch.get(), events, sizeof events)) > 0;) {
      opens += static_cast<std::size_t>(n) / sizeof(inotify_event);  // watched files carry no name
    }
    return opens;
  };
  // Atomic because the saver sets it while this thread polls it. The result in waited has no such
  // protection and is read only after the join.
  std::atomic<bool> done{false};
  Result<Json> waited = fail("not run");
  std::thread saver = spawn_thread("saver", [&] {
    waited = save(room_id(1), room_json("k", 2, 0, "b"));
    done = true;
  });
  // The first open is a failed try and the second a retry, so the saver is known to be waiting.
  // Checking done as well ends the poll early if the save got through a held lock.
  ASSERT_TRUE(eventually([&] { return count_opens() >= 2 || done.load(); }));
  EXPECT_FALSE(done.load());
  // Assigning an error destroys the lock kept in the result, and that releases it.
  held = fail("released");
  saver.join();
  ASSERT_TRUE(waited) << waited.error().text();
  // Epoch 2 beats the stored epoch 1, so the new name shows that the delayed save ran its full
  // merge.
  EXPECT_EQ(Json::parse(stored_text(room_id(1)))["name"], "b");
}

TEST_F(RoomStore, LockFailuresOtherThanBusyAreImmediate) {
  // The lock file can't be created in a missing folder. That error is passed on as it is, not
  // reported as a busy vault.
  auto missing = lock_room_record(box_.root() / "no-such-folder" / (room_id(1) + ".vault"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST(RoomBytes, EmptyCiphertextIsRefused) {
  // Not used by name again; it is here for what its construction and destruction do.
  VaultSandbox box;
  auto r = unprotect_room_bytes({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Ciphertext is empty");
  const std::string text = "{\"a\":1}";
  // Protects and unprotects without any record file, so a failure here points at the byte layer
  // and not at the store.
  auto blob = protect_room_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  ASSERT_TRUE(blob);
  auto back = unprotect_room_bytes(*blob);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), text);
}

}  // namespace
}  // namespace pexolan::vault
