#include "common/file_replace.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ReplaceFile, FailureLeavesTheTargetUntouched) {
  TempDir dir;
  write_file(dir / "device.vault", "precious");
  // The target is a non-empty folder's sibling path that cannot be renamed over: use a folder.
  fs::create_directories(dir / "busy" / "child");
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
  fs::create_symlink(dir / "victim", dir / "x.tmp");
  EXPECT_FALSE(pexolan::replace_file(dir / "x.json", dir / "x.tmp", "evil"));
  EXPECT_EQ(read_file(dir / "victim"), "precious");
}

TEST(QuarantineFile, MovesTheFileAsideAsCorrupt) {
  TempDir dir;
  write_file(dir / "device.vault", "garbage");
  write_file(dir / "device.vault.corrupt", "older garbage");
  auto moved = pexolan::quarantine_file(dir / "device.vault");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, dir / "device.vault.corrupt");
  EXPECT_EQ(read_file(*moved), "garbage");
  EXPECT_FALSE(fs::exists(dir / "device.vault"));
  EXPECT_FALSE(pexolan::quarantine_file(dir / "device.vault"));
}

}  // namespace
