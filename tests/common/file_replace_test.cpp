/*
 * Tests writing files by way of a temporary path, setting damaged files aside and reading files of
 * limited size, on real files in a temporary folder made by each test. The checks look at what is
 * left on disk after a success and after a failure: the target must hold either its old or its new
 * contents, and a temporary file the call made itself must be gone. Some refusals are compared by
 * their full error text, whose numbers are those of Linux.
 */
#include "common/file_replace.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using pexolan::testing::read_file;
using pexolan::testing::TempDir;
using pexolan::testing::write_file;

namespace {

TEST(ReplaceFile, WritesThroughTheTemporaryPathAndRenames) {
  TempDir dir;
  write_file(dir / "window-placement.json", "old");
  ASSERT_TRUE(pexolan::replace_file(dir / "window-placement.json", dir / "window-placement.tmp", "new contents"));
  EXPECT_EQ(read_file(dir / "window-placement.json"), "new contents");
  EXPECT_FALSE(fs::exists(dir / "window-placement.tmp"));
  struct stat st {};
  ::stat((dir / "window-placement.json").c_str(), &st);
  // The mask drops the file-type bits. The mode is that of the file renamed into place: readable
  // and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ReplaceFile, FailureLeavesTheTargetUntouched) {
  TempDir dir;
  write_file(dir / "device.vault", "precious");
  // The target is a non-empty folder's sibling path that cannot be renamed over: use a folder.
  fs::create_directories(dir / "busy" / "child");
  // Only the target is unusable here, so the temporary file may already have been written when the
  // call fails, and it has to be gone afterwards.
  auto r = pexolan::replace_file(dir / "busy", dir / "busy.tmp", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("(os error "), std::string::npos) << r.error().text();
  EXPECT_FALSE(fs::exists(dir / "busy.tmp"));
  // A temporary path in a missing folder fails before anything is written.
  EXPECT_FALSE(pexolan::replace_file(dir / "device.vault", dir / "missing" / "device.tmp", "x"));
  EXPECT_EQ(read_file(dir / "device.vault"), "precious");
}

TEST(ReplaceFile, RefusesToWriteThroughALinkAtTheTemporaryPath) {
  TempDir dir;
  write_file(dir / "victim", "precious");
  // Following this link would put the new contents into victim. Creating the temporary file
  // exclusively fails on any existing name, a link included.
  fs::create_symlink(dir / "victim", dir / "x.tmp");
  EXPECT_FALSE(pexolan::replace_file(dir / "x.json", dir / "x.tmp", "evil"));
  EXPECT_EQ(read_file(dir / "victim"), "precious");
}

TEST(QuarantineFile, MovesTheFileAsideKeepingEarlierCopies) {
  TempDir dir;
  write_file(dir / "device.vault.corrupt", "older garbage");
  // The unnumbered name is taken by the older copy, so the first pass must move to ".corrupt.1"
  // and the second to ".corrupt.2".
  for (const char* garbage : {"garbage", "more garbage"}) {
    write_file(dir / "device.vault", garbage);
    auto moved = pexolan::quarantine_file(dir / "device.vault");
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(read_file(*moved), garbage);
    EXPECT_FALSE(fs::exists(dir / "device.vault"));
  }
  EXPECT_EQ(read_file(dir / "device.vault.corrupt"), "older garbage");
  EXPECT_EQ(read_file(dir / "device.vault.corrupt.1"), "garbage");
  EXPECT_EQ(read_file(dir / "device.vault.corrupt.2"), "more garbage");
  EXPECT_FALSE(pexolan::quarantine_file(dir / "device.vault"));

  // When every numbered name is taken the quarantine fails and the file stays.
  for (int copy = 3; copy <= pexolan::kMaxQuarantinedCopies; ++copy) {
    // Copies 1 and 2 and the unnumbered one exist from above, so filling 3 up to the limit leaves
    // no free name.
    write_file(dir / ("device.vault.corrupt." + std::to_string(copy)), "x");
  }
  write_file(dir / "device.vault", "latest");
  EXPECT_FALSE(pexolan::quarantine_file(dir / "device.vault"));
  EXPECT_EQ(read_file(dir / "device.vault"), "latest");

  // Takes the path of the original, not of a copy, and must leave the original itself in place.
  pexolan::remove_quarantined_copies(dir / "device.vault");
  EXPECT_FALSE(fs::exists(dir / "device.vault.corrupt"));
  EXPECT_FALSE(fs::exists(dir / ("device.vault.corrupt." + std::to_string(pexolan::kMaxQuarantinedCopies))));
  EXPECT_TRUE(fs::exists(dir / "device.vault"));
}

TEST(WriteFileDurably, KeepExistingLinksInOnceAndNeverReplaces) {
  TempDir dir;
  pexolan::DurableWrite keep;
  keep.placement = pexolan::Placement::KeepExisting;
  const std::string first = "first", second = "second";
  auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  ASSERT_TRUE(pexolan::write_file_durably(dir / "key", dir / "key.1.tmp", bytes(first), keep));
  // Losing the race to a file already in place is success, and that file stays.
  ASSERT_TRUE(pexolan::write_file_durably(dir / "key", dir / "key.2.tmp", bytes(second), keep));
  EXPECT_EQ(read_file(dir / "key"), "first");
  EXPECT_FALSE(fs::exists(dir / "key.1.tmp"));
  EXPECT_FALSE(fs::exists(dir / "key.2.tmp"));
  // The temporary file is created exclusively: an existing one is not written through.
  write_file(dir / "key.3.tmp", "someone else's");
  std::vector<std::pair<int, fs::path>> errors;
  // The hook gets the errno value and the path that failed, and what it returns becomes the error
  // of the call. It is set only now, so the calls above ran without it.
  keep.os_error = [&](int err, const fs::path& path) {
    errors.emplace_back(err, path);
    return pexolan::fail("mapped");
  };
  auto r = pexolan::write_file_durably(dir / "other", dir / "key.3.tmp", bytes(second), keep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "mapped");
  // A single entry with EEXIST for the temporary path shows that the call gave up there and not at
  // the target.
  EXPECT_EQ(errors, (std::vector<std::pair<int, fs::path>>{{EEXIST, dir / "key.3.tmp"}}));
  EXPECT_FALSE(fs::exists(dir / "other"));
}

// What the bounded reader refuses, each without blocking and before reading.
TEST(ReadRegularFile, RefusesWhatIsNotAPlainFileOfBoundedSize) {
  TempDir dir;
  write_file(dir / "plain", "12345");
  fs::create_symlink("/dev/zero", dir / "zero-link");
  fs::create_symlink(dir / "plain", dir / "plain-link");
  // Nobody opens the other end of this FIFO, so a plain blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::size_t limit;
    std::string error;  // empty: reads "12345"
  } cases[] = {
      {"plain", 5, ""},
      {"plain", 4, "File is too large (5 bytes, at most 4)"},
      {"zero-link", 1 << 20, "Too many levels of symbolic links (os error 40)"},
      {"plain-link", 1 << 20, "Too many levels of symbolic links (os error 40)"},
      {"fifo", 1 << 20, "Not a regular file"},
      {".", 1 << 20, "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at most " + std::to_string(c.limit));
    // The limit is inclusive: five bytes pass at 5 and are refused at 4. A link is refused even
    // when it leads to a plain file, as plain-link does.
    auto read = pexolan::read_regular_file(dir / c.name, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, "12345");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), c.error);
    }
  }
  auto missing = pexolan::read_regular_file_if_present(dir / "missing", 10);
  ASSERT_TRUE(missing);
  // There are two levels here: the call succeeded, and the optional inside it is empty. The plain
  // reader turns the same missing file into an error.
  EXPECT_FALSE(*missing);
  EXPECT_EQ(pexolan::read_regular_file(dir / "missing", 10).error().text(), "No such file or directory (os error 2)");
}

}  // namespace
