/*
 * Exercises the chat file functions against real files in a temporary folder: inspecting,
 * registering, reading ranges, importing, picking, and remembering sources in an index on disk.
 * The functions share one state object whose tables hold the sources, the open handles and the
 * temporary files, so a test acts through one function and checks the effect through another or in
 * the tables themselves. Asynchronous functions are driven to their result by run() on the
 * fixture's runtime. Failures are compared by their exact text, so rewording a message breaks
 * these tests.
 */
#include "files/chat_files.h"

#include "common/encoding.h"
#include "files_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace fs = std::filesystem;
using namespace pexolan;
using namespace pexolan::testing;

namespace {

// The digest of zero bytes of input, written out so that the empty file is checked once without
// relying on the external sum.
constexpr std::string_view kEmptyFileSha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A table whose lock a failing holder left broken.
template <class T>
void poison(files::Table<T>& table) {
  // The guard is still alive when the exception is thrown, so it is released by stack unwinding
  // rather than by a normal exit. That is what marks the table as poisoned; releasing the guard
  // before the throw would leave the table usable.
  try {
    auto guard = table.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // A failed ASSERT returns from this helper alone, so the calling test would carry on after it.
  ASSERT_TRUE(table.is_poisoned());
}

class ChatFiles : public ::testing::Test, public ChatFilesFixture {};

// Each path is either accepted, and then must report the size and hash of its content file, or
// refused with an exact message. Links are judged by what they point to: the link to a file passes
// with the target's digest, the link to a folder is refused like the folder.
TEST_F(ChatFiles, InspectAcceptsOnlyRegularFilesAndHashesLikeSha256sum) {
  const auto empty = file("empty", "");
  const auto small = file("small.txt", "hello chat\n");
  // 3 MiB plus 7 bytes is no multiple of a power-of-two buffer, so a hash that reads in blocks
  // must handle a short last block.
  const auto big = file("big.bin", varied_bytes(3 * 1024 * 1024 + 7));
  fs::create_directory(dir / "folder");
  fs::create_symlink(small, dir / "link-to-small");
  fs::create_symlink(dir / "folder", dir / "link-to-folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string error;  // empty: accepted
    fs::path content;   // whose hash and size it reports
  } cases[] = {
      {empty, "", empty},
      {small, "", small},
      {big, "", big},
      {dir / "link-to-small", "", small},
      {dir / "folder", "Only regular files can be shared", {}},
      {dir / "link-to-folder", "Only regular files can be shared", {}},
      // Neither blocks: the FIFO has no writer, /dev/zero never ends.
      {dir / "fifo", "Only regular files can be shared", {}},
      {"/dev/zero", "Only regular files can be shared", {}},
      {"/dev/null", "Only regular files can be shared", {}},
      {dir / "missing", "No such file or directory (os error 2)", {}},
  };
  for (const auto& c : cases) {
    auto digest = files::inspect_regular_file(c.path);
    if (!c.error.empty()) {
      EXPECT_EQ(error_text(digest), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(digest) << c.path << ": " << error_text(digest);
    EXPECT_EQ(digest->size, fs::file_size(c.content)) << c.path;
    EXPECT_EQ(digest->hash, sha256sum_of(c.content)) << c.path;
  }
  // The result is dereferenced unchecked, which holds because the loop has already asserted that
  // the same file is accepted.
  EXPECT_EQ(files::inspect_regular_file(empty)->hash, kEmptyFileSha256);
}

// The image flag follows the last extension, whatever its case: "archive.tar.PNG" counts,
// "x.png.txt" does not. A leading dot starts a hidden name and no extension, so ".png" is no image
// while ".a.png" is one.
TEST_F(ChatFiles, RecordsNameImagesAndShowInvalidFoldersAsReplacement) {
  struct Case {
    std::string name;
    bool image;
  } cases[] = {
      {"archive.tar.PNG", true}, {"photo.JPG", true},   {"a.jpeg", true},      {"a.webp", true},
      {"a.gif", true},           {"a.bmp", true},       {"photo.tiff", false}, {"photo.svg", false},
      {".png", false},           {"png", false},        {"name.", false},      {".a.png", true},
      {"x.pNg", true},           {"x.png.txt", false},
  };
  for (const auto& c : cases) {
    const auto path = file("images/" + c.name, "x");
    // The id comes from the caller and is stored as given; here it only has to be some text.
    auto info = files::build_chat_file_info("0123", path);
    ASSERT_TRUE(info) << c.name << ": " << error_text(info);
    EXPECT_EQ(info->is_image, c.image) << c.name;
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->path, path.string());
  }

  // A name that is not UTF-8 is hashed, then refused; a folder that is not UTF-8 shows
  // U+FFFD in the path.
  const auto bad_name = file(std::string("bad-\xff.txt"), "x");
  EXPECT_EQ(error_text(files::build_chat_file_info("1", bad_name)), "Invalid file name");
  const auto bad_folder = file(std::string("dir-\xfe/ok.png"), "pixels");
  auto info = files::build_chat_file_info("2", bad_folder);
  ASSERT_TRUE(info) << error_text(info);
  // The single byte FE cannot occur in UTF-8 and becomes the three bytes EF BF BD, so this path is
  // for display and no longer opens the file.
  EXPECT_EQ(info->path, (dir / "dir-\xEF\xBF\xBD/ok.png").string());
  EXPECT_TRUE(info->is_image);

  // Comparing the dumped text rather than the parsed values also fixes the order of the members.
  // The size 6 is the length of "pixels", and the path is dumped separately so that its characters
  // are escaped.
  const OrderedJson written = files::write_chat_file_info(*info);
  EXPECT_EQ(written.dump(), OrderedJson::parse(R"({"id":"2","name":"ok.png","path":)" +
                                               OrderedJson(info->path).dump() + R"(,"size":6,"hash":")" +
                                               info->hash + R"(","isImage":true})")
                                .dump());
}

// Registering one path twice gives two independent entries, so discarding the first must leave the
// second in place.
TEST_F(ChatFiles, RegistrationGivesFreshIdsAndDiscardNeverFails) {
  const auto path = file("a.txt", "abc");
  auto first = files::register_chat_file(*state, path);
  auto second = files::register_chat_file(*state, path);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id, second->id);
  for (const auto& id : {first->id, second->id}) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_TRUE(is_hex_text(id, 32));
    // Decoding and encoding again in lower case changes any upper-case digit, so equality proves
    // there was none. The check before it accepts valid hex, which makes the dereference of the
    // decoded value sound.
    EXPECT_EQ(id, hex_lower(*hex_decode(id)));  // lowercase
  }
  // The first star unwraps the result of lock(), the arrow then reaches the table. The guard is a
  // temporary that dies at the end of the statement, so the lock is free again before the next
  // call needs it.
  EXPECT_EQ((*state->sources.lock())->size(), 2u);

  files::discard_chat_entry(*state, "not-registered");
  EXPECT_EQ((*state->sources.lock())->size(), 2u);

  // A temporary chat file already gone: the entries go all the same.
  (**state->temporary_files.lock())[first->id] = dir / "gone.png";
  files::discard_chat_entry(*state, first->id);
  EXPECT_EQ((*state->sources.lock())->count(first->id), 0u);
  EXPECT_EQ((*state->temporary_files.lock())->count(first->id), 0u);
  EXPECT_EQ((*state->sources.lock())->count(second->id), 1u);
}

// All three files lie in the same folder, so what decides their fate is the table they are in: a
// registered source belongs to the user and stays, an entry in temporary_files is deleted with the
// state.
TEST_F(ChatFiles, DestroyingTheStateDeletesOnlyItsTemporaryFiles) {
  const auto kept = file("kept.txt", "k");
  const auto made = file("made.png", "m");
  const auto also_made = file("made2.png", "m");
  ASSERT_TRUE(files::register_chat_file(*state, kept));
  (**state->temporary_files.lock())["a"] = made;
  (**state->temporary_files.lock())["b"] = also_made;
  // Destroying the state here, and not at the end of the test, leaves time to look at the files
  // afterwards.
  state.reset();
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(made));
  EXPECT_FALSE(fs::exists(also_made));
}

// Commands that need a poisoned table report an error, whereas discarding an entry returns nothing
// and so has to pass over it.
TEST_F(ChatFiles, BrokenTablesFailCommandsAndAreSkippedByCleanUp) {
  const auto path = file("a.txt", "abc");
  auto info = files::register_chat_file(*state, path);
  ASSERT_TRUE(info);
  poison(state->sources);
  // The message is spelled out once here and compared through the constant below, which pins the
  // wording of the constant as well.
  EXPECT_EQ(error_text(files::register_chat_file(*state, path)), "poisoned lock: another task failed inside");
  EXPECT_EQ(error_text(files::insert_chat_file_source(*state, "x", path)), files::kPoisonedLock);
  EXPECT_EQ(error_text(run(files::read_source_range(runtime, *state, info->id, 0, 1, 10))), files::kPoisonedLock);
  files::discard_chat_entry(*state, info->id);  // skips the broken table silently

  poison(state->temporary_files);
  const auto made = file("made.png", "m");
  state.reset();  // a broken temporary table is left alone
  EXPECT_TRUE(fs::exists(made));
}

// ---- Ranged reads ----

TEST_F(ChatFiles, RangedReadsFollowTheLimitsAndTheSizeWhenOpened) {
  // 300,000 bytes lie between the two limits: more than a text chunk of 262,144, less than a
  // binary chunk of 4,194,304. One file can therefore show both a read cut by its length and a
  // read cut by the end of the file.
  const std::string content = varied_bytes(300'000);
  auto info = files::register_chat_file(*state, file("src.bin", content));
  ASSERT_TRUE(info);
  const std::uint64_t size = content.size();
  // Without a length the read takes 262,144 bytes even under the binary limit. A length of 0 or
  // one above the limit is refused, while a length past the end is shortened: offset 299,995 with
  // length 100 returns 5 bytes. An offset equal to the size gives an empty result, one more is an
  // error.
  struct Case {
    std::uint64_t offset;
    std::optional<std::uint64_t> length;
    std::uint64_t limit;
    std::string error;
    std::size_t returned;
  } cases[] = {
      {0, std::nullopt, files::kMaxTextChunkBytes, "", 262'144},
      {0, std::nullopt, files::kMaxBinaryChunkBytes, "", 262'144},
      {0, 0, files::kMaxTextChunkBytes, "Invalid chunk size", 0},
      {0, 262'145, files::kMaxTextChunkBytes, "Invalid chunk size", 0},
      {0, 262'144, files::kMaxTextChunkBytes, "", 262'144},
      {0, 4'194'304, files::kMaxBinaryChunkBytes, "", 300'000},
      {0, 4'194'305, files::kMaxBinaryChunkBytes, "Invalid chunk size", 0},
      {size, 10, files::kMaxTextChunkBytes, "", 0},
      {size + 1, 10, files::kMaxTextChunkBytes, "Invalid source offset", 0},
      {size - 5, 100, files::kMaxTextChunkBytes, "", 5},
      {123, 1, files::kMaxTextChunkBytes, "", 1},
  };
  for (const auto& c : cases) {
    auto bytes = run(files::read_source_range(runtime, *state, info->id, c.offset, c.length, c.limit));
    if (!c.error.empty()) {
      EXPECT_EQ(error_text(bytes), c.error) << c.offset;
      continue;
    }
    ASSERT_TRUE(bytes) << error_text(bytes);
    ASSERT_EQ(bytes->size(), c.returned) << c.offset;
    // For the offset equal to the size, substr() is still allowed and yields an empty string; one
    // further would throw, but that case has left the loop as an error.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content.substr(c.offset, c.returned));
  }
  // The size check comes before the lookup.
  EXPECT_EQ(error_text(run(files::read_source_range(runtime, *state, "nobody", 0, 262'145, 262'144))),
            "Invalid chunk size");
  EXPECT_EQ(error_text(run(files::read_source_range(runtime, *state, "nobody", 0, 1, 262'144))),
            "Source unavailable");
  // The reads above have opened this source, so this also shows that an open handle does not
  // outlive the discard.
  files::discard_chat_entry(*state, info->id);
  EXPECT_EQ(error_text(run(files::read_source_range(runtime, *state, info->id, 0, 1, 262'144))),
            "Source unavailable");
}

// A cached source keeps the size it had when opened, and ranges are measured against that size
// until inspect_chat_file runs. The steps build on each other: the file grows, is inspected,
// shrinks and is finally deleted, so their order matters.
TEST_F(ChatFiles, CachedHandlesKeepTheirSizeUntilInspected) {
  const auto path = file("grow.txt", "0123456789");
  auto info = files::register_chat_file(*state, path);
  ASSERT_TRUE(info);
  // A first read with a bad offset still caches the source.
  EXPECT_EQ(error_text(run(files::read_source_range(runtime, *state, info->id, 11, 1, 100))), "Invalid source offset");
  EXPECT_EQ((*state->open_sources.lock())->count(info->id), 1u);

  write_file(path, "0123456789abcdef");
  auto old_end = run(files::read_source_range(runtime, *state, info->id, 8, 100, 100));
  ASSERT_TRUE(old_end);
  // Asked for 100 bytes from offset 8, the read stops at the cached size of 10 and returns 2
  // bytes, although the file now holds 16.
  EXPECT_EQ(std::string(old_end->begin(), old_end->end()), "89");
  auto again = run(files::inspect_chat_file(runtime, *state, info->id));
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_EQ(again->id, info->id);
  EXPECT_EQ(again->size, 16u);
  EXPECT_EQ(again->hash, sha256sum_of(path));
  auto new_end = run(files::read_source_range(runtime, *state, info->id, 8, 100, 100));
  ASSERT_TRUE(new_end);
  // After the inspection the same request is measured against 16 and returns the remaining 8
  // bytes.
  EXPECT_EQ(std::string(new_end->begin(), new_end->end()), "89abcdef");

  // Shrunk under a cached handle: ranges past the new end fail.
  ASSERT_EQ(::truncate(path.c_str(), 4), 0);
  // The cached size is still 16, so offset 2 with length 10 passes the range check; the file then
  // runs out after 2 bytes, and the read fails instead of returning a short result.
  EXPECT_EQ(error_text(run(files::read_source_range(runtime, *state, info->id, 2, 10, 100))),
            "Unexpected end of source file");
  auto head = run(files::read_source_range(runtime, *state, info->id, 0, 4, 100));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), 4u);

  // Deleted while cached: still readable; once inspected it is gone for good.
  fs::remove(path);
  // On POSIX systems an open descriptor keeps the data of a deleted file alive, so the cached
  // handle still works.
  EXPECT_TRUE(run(files::read_source_range(runtime, *state, info->id, 0, 4, 100)));
  // Inspecting goes back to the path and fails there. The handle is dropped all the same, so the
  // next read has to open the path too and fails with the same message.
  EXPECT_EQ(error_text(run(files::inspect_chat_file(runtime, *state, info->id))),
            "No such file or directory (os error 2)");
  EXPECT_EQ(error_text(run(files::read_source_range(runtime, *state, info->id, 0, 4, 100))),
            "No such file or directory (os error 2)");
}

// The cache holds at most 32 open sources. Opening one more clears them all and keeps the
// newcomer; an eviction of a single entry would leave 32 here instead of 1.
TEST_F(ChatFiles, TheThirtyThirdOpenSourceEmptiesTheCache) {
  std::vector<std::string> ids;
  for (int i = 0; i < 33; ++i) {
    auto info = files::register_chat_file(*state, file("s" + std::to_string(i), "data" + std::to_string(i)));
    ASSERT_TRUE(info);
    ids.push_back(info->id);
  }
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(run(files::read_source_range(runtime, *state, ids[i], 0, 1, 10)));
  EXPECT_EQ((*state->open_sources.lock())->size(), 32u);
  ASSERT_TRUE(run(files::read_source_range(runtime, *state, ids[32], 0, 1, 10)));
  // This guard is named and keeps the table locked until the test ends, so no further read may be
  // added below it.
  auto open = state->open_sources.lock();
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)->size(), 1u);
  EXPECT_EQ((*open)->count(ids[32]), 1u);
}

TEST_F(ChatFiles, SourcesThatAreNoRegularFileAreRefusedAtOpen) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const fs::path& path : {dir / "fifo", fs::path("/dev/zero")}) {
    // Inserting a source does not look at the path, so the refusal has to come from the read that
    // opens it. The FIFO has no writer, and a plain blocking open would hang the test.
    ASSERT_TRUE(files::insert_chat_file_source(*state, "id", path));
    EXPECT_EQ(error_text(run(files::read_source_range(runtime, *state, "id", 0, 10, 100))),
              "Only regular files can be shared")
        << path;
  }
}

TEST_F(ChatFiles, ImportRegistersAllOrNothing) {
  EXPECT_EQ(error_text(run(files::import_chat_files(runtime, *state, {}))), "Select between 1 and 32 files");
  // One path repeated is enough, because duplicates are not merged: 32 copies give 32 infos and 32
  // entries.
  std::vector<std::string> many(33, file("one", "1").string());
  EXPECT_EQ(error_text(run(files::import_chat_files(runtime, *state, many))), "Select between 1 and 32 files");
  many.pop_back();
  auto infos = run(files::import_chat_files(runtime, *state, many));
  ASSERT_TRUE(infos) << error_text(infos);
  EXPECT_EQ(infos->size(), 32u);
  EXPECT_EQ((*state->sources.lock())->size(), 32u);

  fs::create_directory(dir / "folder");
  // A state of its own starts with no sources, so an empty table afterwards means that nothing was
  // added, not even for the two good files ahead of the folder.
  auto fresh = std::make_unique<files::ChatFileState>(dialogs);
  auto refused = run(files::import_chat_files(
      runtime, *fresh, {file("a", "a").string(), file("b", "b").string(), (dir / "folder").string()}));
  EXPECT_EQ(error_text(refused), "Only regular files can be shared");
  EXPECT_TRUE((*fresh->sources.lock())->empty());
}

// The three outcomes are queued first and taken in order, one by each pick. A failing dialog ends
// like a cancelled one: the call succeeds and holds no file.
TEST_F(ChatFiles, PickTakesTheDialogsChoice) {
  const auto path = file("picked.gif", "GIF89a");
  dialogs->cancel();
  dialogs->fail("no dialog");
  dialogs->choose(path);
  auto cancelled = run(files::pick_chat_file(runtime, *state));
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  auto failed = run(files::pick_chat_file(runtime, *state));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
  EXPECT_TRUE((*state->sources.lock())->empty());
  auto picked = run(files::pick_chat_file(runtime, *state));
  ASSERT_TRUE(picked && *picked) << error_text(picked);
  EXPECT_TRUE((*picked)->is_image);
  EXPECT_EQ((**state->sources.lock())[(*picked)->id], path);
}

// ---- Remembered sources ----

TEST_F(ChatFiles, RememberedSourcesSurviveInOneFile) {
  const auto first = file("first.txt", "one");
  const auto second = file("second.txt", "two");
  auto a = files::register_chat_file(*state, first);
  auto b = files::register_chat_file(*state, second);
  ASSERT_TRUE(a && b);
  // 160 and 80 characters are the longest room and message accepted; one more in either is
  // refused. Remember and restore apply the same limits, and empty texts are within them.
  const std::string room(160, 'r');
  const std::string message(80, 'm');
  struct Case {
    std::string room, message;
    bool fits;
  } cases[] = {{room, message, true}, {room + "r", message, false}, {room, message + "m", false}, {"", "", true}};
  for (const auto& c : cases) {
    auto remembered = run(files::remember_chat_file_source(runtime, *state, c.room, c.message, a->id));
    auto restored = run(files::restore_chat_file_source(runtime, *state, c.room, c.message));
    if (c.fits) {
      EXPECT_TRUE(remembered) << error_text(remembered);
      EXPECT_TRUE(restored && *restored);
    } else {
      EXPECT_EQ(error_text(remembered), "Invalid source reference");
      EXPECT_EQ(error_text(restored), "Invalid source reference");
    }
  }

  const fs::path stored = dir / "local" / "Kimbrask" / "chat-file-sources.json";
  ASSERT_TRUE(run(files::remember_chat_file_source(runtime, *state, "room", "msg", a->id)));
  // The same room and message again: the later source replaces the earlier one under the single
  // key "room:msg".
  ASSERT_TRUE(run(files::remember_chat_file_source(runtime, *state, "room", "msg", b->id)));
  auto document = nlohmann::json::parse(read_file(stored));
  EXPECT_EQ(document["room:msg"], second.string());
  // The index is written without spacing. The search covers the stored paths too, so the files
  // named here must have no space in their names.
  EXPECT_EQ(read_file(stored).find(' '), std::string::npos);

  auto restored = run(files::restore_chat_file_source(runtime, *state, "room", "msg"));
  ASSERT_TRUE(restored && *restored);
  // A restore registers the path anew, so it hands out a new id and inspects the file as it is
  // now. That is why the changed content below reports 15 bytes.
  EXPECT_NE((*restored)->id, b->id);
  EXPECT_EQ((*restored)->hash, sha256sum_of(second));
  write_file(second, "changed content");
  auto changed = run(files::restore_chat_file_source(runtime, *state, "room", "msg"));
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ((*changed)->size, 15u);
  fs::remove(second);
  auto gone = run(files::restore_chat_file_source(runtime, *state, "room", "msg"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // A file that has gone gives an empty result, not an error, and its entry stays in the index.
  EXPECT_TRUE(nlohmann::json::parse(read_file(stored)).contains("room:msg"));

  files::discard_chat_entry(*state, a->id);
  const std::string before = read_file(stored);
  EXPECT_EQ(error_text(run(files::remember_chat_file_source(runtime, *state, "r", "m", a->id))), "Source unavailable");
  // The id is looked up before anything is written, so a discarded source leaves the index byte
  // for byte as it was.
  EXPECT_EQ(read_file(stored), before);
}

TEST_F(ChatFiles, AFirstRememberCreatesTheFileWithOneMember) {
  auto a = files::register_chat_file(*state, file("first.txt", "one"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(run(files::remember_chat_file_source(runtime, *state, "room", "m1", a->id)));
  EXPECT_EQ(read_file(dir / "local" / "Kimbrask" / "chat-file-sources.json"),
            nlohmann::json({{"room:m1", (dir / "first.txt").string()}}).dump());
}

// A damaged index, in each way a file can be damaged, is moved aside whole and
// every later remember works again.
TEST_F(ChatFiles, DamagedSourcesFilesAreMovedAsideAndRememberWorksAgain) {
  auto a = files::register_chat_file(*state, file("first.txt", "one"));
  ASSERT_TRUE(a);
  const fs::path stored = dir / "local" / "Kimbrask" / "chat-file-sources.json";
  const fs::path corrupt = stored.string() + ".corrupt";
  write_file(dir / "elsewhere.json", "{\"x:y\":\"/p\"}");
  struct Case {
    std::string name;
    // Kept as a function because each case damages the index twice, once ahead of the restore and
    // once ahead of the remember.
    std::function<void()> damage;
    std::optional<std::string> kept;  // the moved-aside file's content, when it is a file
  };
  // The content is captured by copy since the parameter is gone when the damage runs; the path
  // outlives the cases and may be captured by reference. The name is cut to 12 characters to keep
  // the two-million-byte case out of the trace.
  const auto text = [&](std::string content) {
    return Case{content.substr(0, 12), [&stored, content] { write_file(stored, content); }, content};
  };
  std::vector<Case> cases = {
      text(""), text("{\"a:b\":1}"), text("[]"), text("{} x"), text(std::string(2'000'001, ' ')),
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(stored.c_str(), 0600), 0); }, std::nullopt},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", stored); }, std::nullopt},
      {"link to a valid file", [&] { fs::create_symlink(dir / "elsewhere.json", stored); }, std::nullopt},
      {"folder", [&] { fs::create_directory(stored); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(stored, ec);
    fs::remove_all(corrupt, ec);
    c.damage();
    // A restore finds nothing in it; a remember then starts a new index.
    auto restored = run(files::restore_chat_file_source(runtime, *state, "r", "m"));
    ASSERT_TRUE(restored) << error_text(restored);
    EXPECT_FALSE(*restored);
    // symlink_status looks at the moved link itself; following it would report on its target
    // instead.
    EXPECT_TRUE(fs::exists(fs::symlink_status(corrupt)));
    if (c.kept) EXPECT_EQ(read_file(corrupt), *c.kept);
    // The restore has moved the damaged entry away, which frees the name. Otherwise mkfifo and
    // create_symlink would fail because it exists.
    c.damage();
    // Without this removal the check after the remember could be satisfied by what the restore
    // left behind.
    fs::remove_all(corrupt, ec);
    EXPECT_TRUE(run(files::remember_chat_file_source(runtime, *state, "r", "m", a->id)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(corrupt)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stored)));
    auto again = run(files::restore_chat_file_source(runtime, *state, "r", "m"));
    ASSERT_TRUE(again && *again) << error_text(again);
  }
  EXPECT_EQ(read_file(dir / "elsewhere.json"), "{\"x:y\":\"/p\"}");  // a link's target is never touched
  // Trailing line ends, tabs and spaces are legal JSON white space, unlike the "x" after the
  // object in the damaged case.
  write_file(stored, "{\"x:y\":\"/p\"}\r\n\t ");
  EXPECT_TRUE(run(files::restore_chat_file_source(runtime, *state, "r", "m")));
  EXPECT_EQ(read_file(stored), "{\"x:y\":\"/p\"}\r\n\t ");  // a good file is never moved
}

TEST_F(ChatFiles, RemembersAtTheSameTimeLoseNoEntry) {
  auto a = files::register_chat_file(*state, file("first.txt", "one"));
  ASSERT_TRUE(a);
  constexpr int kCalls = 24;
  std::vector<std::future<Result<void>>> calls;
  // With std::launch::async the calls really overlap; the default policy could put each off until
  // get() and run them one after another. Each writes its own key, so an update lost between
  // reading and writing the index shows as fewer than 24 entries.
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return run(files::remember_chat_file_source(runtime, *state, "room", "m" + std::to_string(i), a->id));
    }));
  }
  // get() waits for every call, so the index is read below after the last write.
  for (auto& call : calls) EXPECT_TRUE(call.get());
  auto remembered = files::load_chat_file_sources();
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->size(), static_cast<std::size_t>(kCalls));
  EXPECT_FALSE(fs::exists(dir / "local" / "Kimbrask" / "chat-file-sources.tmp"));
}

}  // namespace
