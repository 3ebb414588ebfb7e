/*
 * Checks how a chat download travels from its announced name, size and hash to a finished file on
 * disk. A download is registered under an id with choose_chat_download, filled in order by chunk
 * writes, and then ended by finishing or cancelling; these calls meet in the shared state, which
 * holds the entry for each id. Bytes go to a temporary .part file beside the target and take the
 * final name only after the size and hash agree. The first tests exercise the pure rules for
 * names, hashes and headers without a fixture, while the rest run against a scratch directory with
 * scripted dialogs and a recording launcher.
 */
#include "files/chat_files.h"

#include "common/encoding.h"
#include "common/sha256.h"
#include "files_fixture.h"
#include "platform/win/system/launcher.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

namespace fs = std::filesystem;
using namespace pexolan;
using namespace pexolan::testing;

namespace {

// Announced for a zero-byte download, so that test compares against a fixed literal rather than a
// value computed by sha256_hex.
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The span only borrows the string's bytes. Passing a literal such as "x" makes a temporary string
// that lives until the end of the full expression, long enough for a call that takes the span
// directly, but the result must not be stored.
std::span<const std::uint8_t> as_span(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class ChatDownloads : public ::testing::Test, public ChatFilesFixture {
 protected:
  // The default folder as the tests expect it below the scratch directory. Nothing here creates
  // it, so a test that puts files there before choosing has to make it first.
  fs::path downloads() const { return dir / "home" / "Downloads" / "Kimbrask Downloads"; }

  // A registered download into the default folder.
  void choose(const std::string& id, const std::string& name, const std::string& content,
              std::optional<std::string> hash = std::nullopt) {
    // The final false selects the default folder instead of asking through a dialog. Without a
    // hash argument the true hash of the content is announced; passing one lets a test announce a
    // value that will not match. A failed ASSERT leaves only this helper, not the calling test.
    auto chosen = run(files::choose_chat_download(runtime, *state, id, name, content.size(),
                                                  hash ? *hash : sha256_hex(content), false));
    ASSERT_TRUE(chosen) << error_text(chosen);
    ASSERT_TRUE(*chosen);
  }

  // Sends the content in consecutive pieces, the last one possibly shorter, and checks that each
  // write returns the running total rather than the size of the piece. Empty content causes no
  // write at all.
  void write_all(const std::string& id, const std::string& content, std::size_t piece) {
    for (std::size_t at = 0; at < content.size(); at += piece) {
      auto part = content.substr(at, piece);
      auto written = files::write_download_chunk(*state, id, at, as_span(part), files::kMaxBinaryChunkBytes);
      ASSERT_TRUE(written) << error_text(written);
      ASSERT_EQ(*written, at + part.size());
    }
  }

  // Looks only at the folder itself, not below it, and the folder must exist because the directory
  // iterator throws otherwise.
  std::vector<fs::path> leftovers(const fs::path& folder) const {
    std::vector<fs::path> parts;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".part") parts.push_back(entry.path());
    }
    return parts;
  }
};

// Besides reserved characters and the names "." and "..", this pins the length limit of 180. The
// NUL case passes an explicit length of 5, since a plain literal would end at the NUL and look
// like an acceptable name.
TEST(ChatDownloadNames, FileNameRule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"report.pdf", true},
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {std::string(180, 'a'), true},
      {std::string(181, 'a'), false},
      {[] {
         // Each of these letters takes two bytes in UTF-8, which shows that the limit counts bytes
         // and not characters: 90 of them make 180 bytes and pass, 91 make 182 and fail.
         std::string s;
         for (int i = 0; i < 90; ++i) s += "é";
         return s;
       }(),
       true},
      {[] {
         std::string s;
         for (int i = 0; i < 91; ++i) s += "é";
         return s;
       }(),
       false},
      {"tab\there", false},
      {"q?", false},
      {"a|b", false},
      {"a\\b", false},
      {"a/b", false},
      {"a:b", false},
      {"a*b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {std::string("nul\0x", 5), false},
      {"del\x7f", false},
      {"c1\xc2\x85", false},       // U+0085
      {"c1\xc2\xa0ok", true},      // U+00A0 is no control
      {"bad\xff", false},          // not UTF-8
      {"trailing dot.", true},
      {"CON", true},
      {" spaced ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(files::check_file_name(c.name)), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(files::check_file_name(c.name).error().text(), "Invalid file name");
    }
  }
}

// Only the last extension is replaced, so archive.tar.gz keeps its .tar. The leading dot of
// .profile does not start an extension, and the lone dot ending "name." is dropped. The format
// decides which tag stands before the 32-character part.
TEST(ChatDownloadNames, TemporaryNamesReplaceTheExtension) {
  const std::string x(32, 'a');
  struct Case {
    std::string target;
    files::TempNameFormat format;
    std::string temp;
  } cases[] = {
      {"/d/photo.jpg", files::TempNameFormat::Chat, "/d/photo.kimbrask-" + x + ".part"},
      {"/d/archive.tar.gz", files::TempNameFormat::Chat, "/d/archive.tar.kimbrask-" + x + ".part"},
      {"/d/README", files::TempNameFormat::Chat, "/d/README.kimbrask-" + x + ".part"},
      {"/d/.profile", files::TempNameFormat::Chat, "/d/.profile.kimbrask-" + x + ".part"},
      {"/d/name.", files::TempNameFormat::Chat, "/d/name.kimbrask-" + x + ".part"},
      {"/d/report.pdf", files::TempNameFormat::FileManager, "/d/report.pexolan-" + x + ".part"},
      {"/d/notes (1)", files::TempNameFormat::FileManager, "/d/notes (1).pexolan-" + x + ".part"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files::temporary_download_path(c.target, c.format, x).string(), c.temp) << c.target;
  }
}

// A hash must be exactly 64 hexadecimal digits, in either letter case. This checks the form only;
// the comparison with the received bytes happens at the finish.
TEST(ChatDownloadNames, AnnouncedHashes) {
  EXPECT_TRUE(files::check_announced_hash(std::string(64, 'a')));
  EXPECT_TRUE(files::check_announced_hash(std::string(64, 'F')));
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    EXPECT_EQ(error_text(files::check_announced_hash(bad)), "Invalid file metadata") << bad;
  }
}

// Header names match in either spelling shown. The offset must be plain decimal digits: leading
// zeros are fine, while signs, spaces and 2^64 are refused, 2^64 - 1 being the largest value. A
// value with non-ASCII bytes counts as missing, whereas an empty or over 80 characters long id
// counts as invalid.
TEST(ChatDownloadNames, RawChunkHeaders) {
  struct Case {
    std::map<std::string, std::string> headers;
    std::string error;
    std::uint64_t offset;
  } cases[] = {
      {{{"x-chat-download-id", "d1"}, {"x-chat-offset", "0"}}, "", 0},
      {{{"X-Chat-Download-Id", "d1"}, {"X-Chat-Offset", "0042"}}, "", 42},
      {{{"x-chat-download-id", "d1"}, {"x-chat-offset", "18446744073709551615"}}, "", UINT64_MAX},
      {{{"x-chat-download-id", "d1"}, {"x-chat-offset", "18446744073709551616"}}, "Invalid download offset", 0},
      {{{"x-chat-download-id", "d1"}, {"x-chat-offset", "+1"}}, "Invalid download offset", 0},
      {{{"x-chat-download-id", "d1"}, {"x-chat-offset", " 1"}}, "Invalid download offset", 0},
      {{{"x-chat-download-id", "d1"}, {"x-chat-offset", "1 "}}, "Invalid download offset", 0},
      {{{"x-chat-download-id", "d1"}, {"x-chat-offset", ""}}, "Invalid download offset", 0},
      {{{"x-chat-download-id", "d1"}, {"x-chat-offset", "1\xc3\xa9"}}, "Missing download offset", 0},
      {{{"x-chat-download-id", "d1"}}, "Missing download offset", 0},
      {{{"x-chat-offset", "0"}}, "Missing download ID", 0},
      {{{"x-chat-download-id", "caf\xc3\xa9"}, {"x-chat-offset", "0"}}, "Missing download ID", 0},
      {{{"x-chat-download-id", "a\tb"}, {"x-chat-offset", "0"}}, "", 0},
      {{{"x-chat-download-id", ""}, {"x-chat-offset", "0"}}, "Invalid download ID", 0},
      {{{"x-chat-download-id", std::string(80, 'i')}, {"x-chat-offset", "0"}}, "", 0},
      {{{"x-chat-download-id", std::string(81, 'i')}, {"x-chat-offset", "0"}}, "Invalid download ID", 0},
  };
  for (const auto& c : cases) {
    auto read = files::read_raw_chunk_headers(c.headers);
    // error_text gives "<ok>" for a success, so one comparison serves accepted and refused rows
    // alike.
    EXPECT_EQ(error_text(read), c.error.empty() ? "<ok>" : c.error) << c.headers.begin()->second;
    if (read) {
      EXPECT_EQ(read->offset, c.offset);
    }
  }
}

TEST_F(ChatDownloads, AWholeDownloadEndsAtAFreeNameWithItsHashChecked) {
  fs::create_directories(downloads());
  // With the plain name and (1) both taken, the next free name is photo (2).jpg.
  write_file(downloads() / "photo.jpg", "old");
  write_file(downloads() / "photo (1).jpg", "older");
  // Three bytes over 5 MiB, so the pieces of 4,194,304 bytes end in a short one: the second write
  // carries 1,048,579 bytes.
  const std::string content = varied_bytes(5 * 1024 * 1024 + 3);
  choose("d1", "photo.jpg", content);
  auto parts = leftovers(downloads());
  ASSERT_EQ(parts.size(), 1u);
  // The numbered name is settled when the download is chosen, before any byte arrives, and the
  // temporary file already carries it.
  EXPECT_TRUE(std::regex_match(parts[0].filename().string(), std::regex(R"(photo \(2\)\.kimbrask-[0-9a-f]{32}\.part)")))
      << parts[0];
  write_all("d1", content, 4'194'304);
  auto finished = run(files::finish_chat_download(runtime, *state, "d1"));
  ASSERT_TRUE(finished) << error_text(finished);
  EXPECT_EQ(*finished, (downloads() / "photo (2).jpg").string());
  EXPECT_EQ(sha256sum_of(*finished), sha256_hex(content));
  EXPECT_EQ(read_file(downloads() / "photo.jpg"), "old");
  EXPECT_TRUE(leftovers(downloads()).empty());

  // A successful finish ends the download, so it cannot be finished twice, yet the id still leads
  // to the finished file for revealing.
  EXPECT_EQ(error_text(run(files::finish_chat_download(runtime, *state, "d1"))), "Download unavailable");
  win::RecordingLauncher launcher;
  ASSERT_TRUE(files::reveal_chat_download(*state, launcher, "d1"));
  ASSERT_EQ(launcher.requests().size(), 1u);
  EXPECT_EQ(launcher.requests()[0], (win::LaunchRequest{"explorer.exe", {"/select,", *finished}}));
  // The recorded request keeps its Explorer form; turning it into a native one opens the
  // containing folder, without selecting the file.
  EXPECT_EQ(win::SystemLauncher::native_request(launcher.requests()[0]),
            (win::LaunchRequest{"xdg-open", {downloads().string()}}));
  EXPECT_EQ(error_text(files::reveal_chat_download(*state, launcher, "never")), "Download unavailable");
  fs::remove(*finished);
  EXPECT_EQ(error_text(files::reveal_chat_download(*state, launcher, "d1")), "Downloaded file is no longer available");
}

TEST_F(ChatDownloads, WritesGoStrictlyInOrderWithinTheAnnouncedSize) {
  const std::string content(300, 'z');
  choose("d", "z.bin", content);
  // The steps build on each other within 300 announced bytes. After the first 100, offsets 0 and
  // 99 are refused because only 100 continues the file; 201 bytes from there would end at 301,
  // while 200 end exactly at 300. A refused step leaves the position unchanged, as the next
  // accepted one shows.
  struct Step {
    std::uint64_t offset;
    std::size_t length;
    std::string error;  // empty: accepted
  } steps[] = {
      {0, 0, "Invalid chunk size"},
      {0, 100, ""},
      {0, 100, "Invalid chunk offset"},
      {99, 100, "Invalid chunk offset"},
      {100, 201, "Invalid chunk offset"},
      {100, 200, ""},
      {300, 1, "Invalid chunk offset"},
  };
  std::uint64_t written = 0;
  for (const auto& s : steps) {
    // The part is cut from the start of the content whatever its offset. The final hash still
    // matches only because all 300 bytes are the same letter.
    const std::string part = content.substr(0, s.length);
    auto r = files::write_download_chunk(*state, "d", s.offset, as_span(part), files::kMaxBinaryChunkBytes);
    if (s.error.empty()) {
      ASSERT_TRUE(r) << error_text(r);
      written += s.length;
      EXPECT_EQ(*r, written);
    } else {
      EXPECT_EQ(error_text(r), s.error) << s.offset;
    }
  }
  EXPECT_EQ(error_text(files::write_download_chunk(*state, "other", 0, as_span(content), 1000)),
            "Download unavailable");
  EXPECT_TRUE(run(files::finish_chat_download(runtime, *state, "d")));
}

TEST_F(ChatDownloads, ChunkSizesOfBothWritePaths) {
  // One byte more than a single raw chunk may carry, so the download needs both write paths or
  // several chunks.
  const std::string big(4'194'305, 'b');
  choose("d", "big.bin", big);
  const std::string text_max(262'144, 'b');
  // The text path limits the decoded size, not the length of the base64 text: 262,144 bytes pass
  // and one more is refused.
  auto decoded_max = files::write_chat_download_chunk(*state, "d", 0, base64_encode(text_max));
  ASSERT_TRUE(decoded_max) << error_text(decoded_max);
  EXPECT_EQ(*decoded_max, 262'144u);
  EXPECT_EQ(error_text(files::write_chat_download_chunk(*state, "d", 262'144, base64_encode(text_max + "b"))),
            "Invalid chunk size");
  // Decoding is strict: "YQ" lacks its closing "==", and the space in "Y Q=" is reported as symbol
  // 32 at index 1.
  EXPECT_EQ(error_text(files::write_chat_download_chunk(*state, "d", 262'144, "YQ")), "Invalid padding");
  EXPECT_EQ(error_text(files::write_chat_download_chunk(*state, "d", 262'144, "Y Q=")), "Invalid symbol 32, offset 1.");

  // The raw path continues at 262,144, where the base64 write stopped, because both advance the
  // same position. The refused text chunks in between did not move it.
  const std::map<std::string, std::string> headers{{"x-chat-download-id", "d"}, {"x-chat-offset", "262144"}};
  EXPECT_EQ(error_text(files::write_chat_download_bytes(*state, headers, std::nullopt)), "Expected binary file bytes");
  files::Bytes too_big(4'194'305, 'b');
  // This chunk would also overrun the announced size, so the error shows that the chunk limit is
  // checked before the offset.
  EXPECT_EQ(error_text(files::write_chat_download_bytes(*state, headers, too_big)), "Invalid chunk size");
  // The remaining 3,932,161 bytes, which fit into one raw chunk.
  files::Bytes most(big.size() - 262'144, 'b');
  auto raw = files::write_chat_download_bytes(*state, headers, most);
  ASSERT_TRUE(raw) << error_text(raw);
  EXPECT_EQ(*raw, big.size());
  auto finished = run(files::finish_chat_download(runtime, *state, "d"));
  ASSERT_TRUE(finished) << error_text(finished);
  EXPECT_EQ(sha256sum_of(*finished), sha256_hex(big));
}

TEST_F(ChatDownloads, FailedFinishesLeaveNothingBehind) {
  fs::create_directories(downloads());
  struct Case {
    std::string name;
    std::string content;
    std::string hash;
    std::size_t write;
    bool target_appears;
    std::string error;
  } cases[] = {
      {"short.bin", "abcdef", sha256_hex(std::string("abcdef")), 3, false, "Incomplete download"},
      {"upper.bin", "abcdef", [] {
         // Upper-case digits pass the check made when choosing, but the finish compares the text
         // exactly with a lower-case hash and reports a mismatch.
         std::string h = sha256_hex(std::string("abcdef"));
         for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return h;
       }(), 6, false, "File signature mismatch"},
      {"wrong.bin", "abcdef", sha256_hex(std::string("abcdeg")), 6, false, "File signature mismatch"},
      {"taken.bin", "abcdef", sha256_hex(std::string("abcdef")), 6, true, "Destination already exists"},
  };
  for (const auto& c : cases) {
    choose(c.name, c.name, c.content, c.hash);
    write_all(c.name, c.content.substr(0, c.write), 4096);
    // Written only after choosing, when the name was still free; otherwise the download would have
    // moved to a numbered name and met no conflict.
    if (c.target_appears) write_file(downloads() / c.name, "someone else's");
    EXPECT_EQ(error_text(run(files::finish_chat_download(runtime, *state, c.name))), c.error) << c.name;
    EXPECT_TRUE(leftovers(downloads()).empty()) << c.name;
    // A failed finish also drops the entry, so the id cannot be written to or retried without
    // choosing again.
    EXPECT_EQ(error_text(files::write_download_chunk(*state, c.name, 0, as_span(c.content), 100)),
              "Download unavailable");
  }
  EXPECT_EQ(read_file(downloads() / "taken.bin"), "someone else's");
}

TEST_F(ChatDownloads, AFileMadeAtTheTargetJustBeforeTheRenameSurvives) {
  fs::create_directories(dir / "race");
  const fs::path temp = dir / "race" / "file.kimbrask-x.part";
  const fs::path target = dir / "race" / "file.txt";
  write_file(temp, "downloaded");
  write_file(target, "made in between");
  // Placing must refuse an occupied target rather than replace it as a plain POSIX rename would.
  // The temporary file is removed on refusal too, which is why it is written anew before each
  // further attempt.
  EXPECT_EQ(error_text(files::place_download(temp, target)), "Destination already exists");
  EXPECT_EQ(read_file(target), "made in between");
  EXPECT_FALSE(fs::exists(temp));

  write_file(temp, "downloaded");
  // The link points to nothing, so an existence check that follows links would call the name free.
  // It still has to count as taken, and the link must survive.
  fs::create_symlink(dir / "nowhere", dir / "race" / "dangling");
  EXPECT_EQ(error_text(files::place_download(temp, dir / "race" / "dangling")), "Destination already exists");
  EXPECT_TRUE(fs::is_symlink(dir / "race" / "dangling"));

  write_file(temp, "downloaded");
  EXPECT_TRUE(files::place_download(temp, dir / "race" / "free.txt"));
  EXPECT_EQ(read_file(dir / "race" / "free.txt"), "downloaded");
}

TEST_F(ChatDownloads, EmptyDownloadsFinishAtOnce) {
  choose("e", "empty.txt", "", std::string(kEmptySha256));
  // With zero bytes announced, even one byte at offset 0 runs past the end. The finish needs no
  // earlier write.
  EXPECT_EQ(error_text(files::write_download_chunk(*state, "e", 0, as_span("x"), 100)), "Invalid chunk offset");
  auto finished = run(files::finish_chat_download(runtime, *state, "e"));
  ASSERT_TRUE(finished) << error_text(finished);
  EXPECT_EQ(fs::file_size(*finished), 0u);
}

TEST_F(ChatDownloads, ChoosingChecksBeforeTouchingTheDisk) {
  const std::string hash = sha256_hex(std::string("x"));
  struct Case {
    std::string name;
    std::uint64_t size;
    std::string hash;
    std::string error;
  } cases[] = {
      {"..", 1, hash, "Invalid file name"},
      {"ok.txt", std::uint64_t{1} << 53, hash, "File size cannot be represented exactly"},
      {"ok.txt", 1, hash.substr(1), "Invalid file metadata"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(run(files::choose_chat_download(runtime, *state, "d", c.name, c.size, c.hash, false))),
              c.error);
  }
  // None of the refused calls may have created the folder.
  EXPECT_FALSE(fs::exists(dir / "home" / "Downloads"));
  // The default folder is derived from HOME, so without it even valid metadata cannot be placed.
  env.set("HOME", std::nullopt);
  EXPECT_EQ(error_text(run(files::choose_chat_download(runtime, *state, "d", "ok.txt", 1, hash, false))),
            "Downloads folder unavailable");
}

TEST_F(ChatDownloads, SaveAsTakesTheChosenPathOrNothing) {
  const std::string hash = sha256_hex(std::string("x"));
  // The scripted answers are used up in this order, one for each choose call with the dialog
  // enabled.
  dialogs->cancel();
  dialogs->fail("dialog failed");
  dialogs->choose(dir / "chosen" / "mine.txt");
  fs::create_directories(dir / "chosen");
  // A cancelled dialog and a failed one look the same to the caller: a successful result holding
  // false, not an error.
  for (int i = 0; i < 2; ++i) {
    auto chosen = run(files::choose_chat_download(runtime, *state, "s", "x.txt", 1, hash, true));
    ASSERT_TRUE(chosen);
    EXPECT_FALSE(*chosen);
  }
  auto chosen = run(files::choose_chat_download(runtime, *state, "s", "x.txt", 1, hash, true));
  ASSERT_TRUE(chosen && *chosen);
  // The dialog is offered the announced name, but the file ends up under the name picked there.
  EXPECT_EQ(dialogs->asked().back(), (win::ScriptedFileDialogs::Asked{true, "x.txt"}));
  write_all("s", "x", 1);
  auto finished = run(files::finish_chat_download(runtime, *state, "s"));
  ASSERT_TRUE(finished) << error_text(finished);
  EXPECT_EQ(*finished, (dir / "chosen" / "mine.txt").string());
}

TEST_F(ChatDownloads, CancelAndReplacement) {
  fs::create_directories(downloads());
  // Cancelling an id that was never chosen does nothing.
  files::cancel_chat_download(*state, "unknown");
  choose("c", "c.txt", "abc");
  files::cancel_chat_download(*state, "c");
  EXPECT_TRUE(leftovers(downloads()).empty());
  EXPECT_EQ(error_text(files::write_download_chunk(*state, "c", 0, as_span("a"), 100)), "Download unavailable");

  choose("r", "r.txt", "abc");
  write_all("r", "ab", 2);
  choose("r", "r.txt", "abc");  // replaces the first; its temporary file stays
  EXPECT_EQ(leftovers(downloads()).size(), 2u);
  // Starts again at offset 0, although two bytes had gone to the first download: the replacement
  // begins with its own count and its own temporary file.
  write_all("r", "abc", 3);
  EXPECT_TRUE(run(files::finish_chat_download(runtime, *state, "r")));
}

// A write that fails half-way must not shift where the retried bytes land: the file
// size limit lets the kernel take part of a write, then refuse the rest.
TEST_F(ChatDownloads, AWriteThatFailsHalfWayIsRetriedAtTheSameOffset) {
  const std::string content = varied_bytes(300'000);
  choose("h", "half.bin", content);
  // The file size limit and the ignored signal apply to the whole process, so they are set in a
  // child and cannot disturb the other tests. The child gets a copy of the state but shares the
  // open file with its parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // SIGXFSZ would by default kill the child at the limit; once ignored, the write fails with an
  // error instead. Each way out uses _exit with a code of its own, which skips the destructors and
  // exit handlers that belong to the parent.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit is lowered. The hard one stays, so the child may raise the soft limit
    // back for the retry.
    rlimit low = limit;
    low.rlim_cur = 100'000;
    ::setrlimit(RLIMIT_FSIZE, &low);
    auto refused = files::write_download_chunk(*state, "h", 0, as_span(content), files::kMaxBinaryChunkBytes);
    if (refused) ::_exit(10);
    {
      // Bytes that reached the disk before the failure must not be counted as accepted. The inner
      // block gives up the lock before the retry.
      auto entry = state->downloads.lock();
      if ((**entry)["h"].written != 0) ::_exit(11);
    }
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The retry has to overwrite the first 100,000 bytes. Continuing from where the broken write
    // left the file position would shift the content by that much and spoil the hash.
    auto retried = files::write_download_chunk(*state, "h", 0, as_span(content), files::kMaxBinaryChunkBytes);
    if (!retried || *retried != content.size()) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Code 10 means the limited write was accepted, 11 that the count moved despite the failure, and
  // 12 that the retry failed or returned a wrong total.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The child wrote through the same open file: mark the bytes accepted here too.
  (**state->downloads.lock())["h"].written = content.size();
  // Without the count set above, this process would still see zero bytes written and call the
  // download incomplete. It never handled the bytes itself, so the hash check passes on what the
  // child left in the file.
  auto finished = run(files::finish_chat_download(runtime, *state, "h"));
  ASSERT_TRUE(finished) << error_text(finished);
  EXPECT_EQ(sha256sum_of(*finished), sha256_hex(content));
}

}  // namespace
