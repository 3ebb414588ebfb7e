// User-bound data protection: round trips, tamper evidence, the key file and its
// first-use race.
#include "platform/win/system/dpapi.h"

#include "fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pexolan::win {
namespace {

namespace fs = std::filesystem;
using pexolan::testing::read_file;
using pexolan::testing::ScopedEnv;
using pexolan::testing::TempDir;
using pexolan::testing::write_file;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// ASSERT macros need a function returning void, so this helper records a failed open with EXPECT.
// The protector is then moved out of the result that holds it.
UserDataProtector open_at(const fs::path& key) {
  auto p = UserDataProtector::open(key);
  EXPECT_TRUE(p) << p.error().text();
  return std::move(*p);
}

TEST(DpapiErrorText, HresultInUpperCaseHex) {
  EXPECT_EQ(dpapi_error_text("The data is invalid.", 0x8007000D), "The data is invalid. (0x8007000D)");
  // The code is padded to eight digits, so 0xab prints as 0x000000AB.
  EXPECT_EQ(dpapi_error_text("x", 0xab), "x (0x000000AB)");
  // With no message, the separating space and the parentheses go too, leaving the bare code.
  EXPECT_EQ(dpapi_error_text("", 0x80090005), "0x80090005");
}

TEST(DpapiProtect, RoundTripsAnyBytes) {
  TempDir dir;
  UserDataProtector p = open_at(dir / "k" / "dpapi-user.key");
  // The explicit length 3 keeps the leading NUL byte. Built from the literal alone, that string
  // would end at the NUL and repeat the empty case.
  for (const std::string& text : {std::string(), std::string("a"), std::string("\0\xff\x01", 3),
                                  std::string(200000, 'z')}) {
    auto blob = p.protect(bytes_of(text));
    ASSERT_TRUE(blob) << blob.error().text();
    // The overhead is a constant 33 bytes whatever the input: an empty text gives 33 bytes, and
    // the 200000-byte one gives 200033.
    EXPECT_EQ(blob->size(), text.size() + 33);
    // The blob opens with a five-byte header in clear, four letters and then the layout version,
    // 1. The refusal tests below rely on this split.
    EXPECT_EQ(std::string(blob->begin(), blob->begin() + 5), std::string("PXDP\x01"));
    auto plain = p.unprotect(*blob);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), text);
  }
}

TEST(DpapiProtect, SameInputGivesDifferentBlobs) {
  TempDir dir;
  UserDataProtector p = open_at(dir / "dpapi-user.key");
  // Protecting must bring in something fresh on each call. Otherwise equal plaintexts could be
  // recognised by comparing their blobs.
  EXPECT_NE(*p.protect(bytes_of("same")), *p.protect(bytes_of("same")));
}

// Flips the lowest bit of one byte at a time over the whole blob, here 15 bytes of text plus 33 of
// overhead, so 48 positions. No position may be ignored by unprotect.
TEST(DpapiUnprotect, EveryAlteredByteIsRefused) {
  TempDir dir;
  UserDataProtector p = open_at(dir / "dpapi-user.key");
  const std::vector<std::uint8_t> blob = *p.protect(bytes_of("device identity"));
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::vector<std::uint8_t> bad = blob;
    bad[i] ^= 0x01;
    auto plain = p.unprotect(bad);
    ASSERT_FALSE(plain) << "byte " << i;
    // Damage in the header (bytes 0 to 4) is reported as malformed data. From byte 5 on the blob
    // still looks well formed, so the change surfaces as a key mismatch instead.
    const std::string expected = i < 5 ? "The data is invalid. (0x8007000D)"
                                       : "Key not valid for use in specified state. (0x8009000B)";
    EXPECT_EQ(plain.error().text(), expected) << "byte " << i;
  }
}

TEST(DpapiUnprotect, TruncatedOrForeignBlobsAreRefused) {
  TempDir dir;
  UserDataProtector mine = open_at(dir / "me" / "dpapi-user.key");
  UserDataProtector theirs = open_at(dir / "them" / "dpapi-user.key");
  const std::vector<std::uint8_t> blob = *mine.protect(bytes_of("secret"));

  struct Case {
    std::vector<std::uint8_t> input;
    std::string error;
  };
  // The whole blob is 39 bytes, 6 of text plus 33. Cut to 32 it is one byte below the smallest
  // possible blob and fails as malformed. Cut to 38 it is still long enough to try, so it fails
  // like a wrong key.
  const std::vector<Case> cases = {
      {{}, "The data is invalid. (0x8007000D)"},
      {std::vector<std::uint8_t>(blob.begin(), blob.begin() + 32), "The data is invalid. (0x8007000D)"},
      {std::vector<std::uint8_t>(blob.begin(), blob.end() - 1), "Key not valid for use in specified state. (0x8009000B)"},
  };
  for (const Case& c : cases) {
    auto plain = mine.unprotect(c.input);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().text(), c.error);
  }
  // Each protector opened its own key file, so this blob is intact but made under another key. It
  // gets the same error as an altered body.
  auto foreign = theirs.unprotect(blob);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "Key not valid for use in specified state. (0x8009000B)");

  std::vector<std::uint8_t> future = blob;
  future[4] = 2;  // an unknown layout version
  EXPECT_FALSE(mine.unprotect(future));
}

TEST(DpapiKeyFile, CreatedPrivateOnFirstUseAndReusedAfter) {
  TempDir dir;
  const fs::path key = dir / "share" / "pexolan" / "dpapi-user.key";
  // The first protector is destroyed at the end of this block, so the later unprotect can succeed
  // only through the key stored on disk.
  std::vector<std::uint8_t> blob;
  {
    UserDataProtector p = open_at(key);
    blob = *p.protect(bytes_of("kept"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // The parent folder did not exist either, so open had to create it, and with access for the
  // owner alone.
  ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Read before the second open, so that the comparison further down would show a key rewritten by
  // reopening.
  const std::string key_bytes = read_file(key);

  UserDataProtector again = open_at(key);
  auto plain = again.unprotect(blob);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(read_file(key), key_bytes);
  // No temporary files are left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1);
}

// A key that cannot be used must produce an error and stay as it is. Silently writing a new one
// would make every blob protected under the old key unreadable.
TEST(DpapiKeyFile, DamagedOrExposedKeysAreRefusedNotReplaced) {
  TempDir dir;
  const fs::path key = dir / "dpapi-user.key";
  // One byte short of the 32 a key needs. The mode is set to 0600 so that the length is the sole
  // reason for refusal.
  write_file(key, std::string(31, 'k'));
  ::chmod(key.c_str(), 0600);
  auto short_key = UserDataProtector::open(key);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().text(),
            "The user protection key is damaged: " + key.string() + " (0x8007000D)");
  EXPECT_EQ(read_file(key), std::string(31, 'k'));

  // Now the length is right and the mode is at fault: 0644 lets group and others read the key.
  write_file(key, std::string(32, 'k'));
  ::chmod(key.c_str(), 0644);
  auto exposed = UserDataProtector::open(key);
  ASSERT_FALSE(exposed);
  EXPECT_EQ(exposed.error().text(),
            "The user protection key is open to other users: " + key.string() + " (0x80070005)");

  // symlink fails if the name already exists, so the old key file has to go first.
  fs::remove(key);
  ASSERT_EQ(::symlink("/dev/null", key.c_str()), 0);
  auto linked = UserDataProtector::open(key);
  ASSERT_FALSE(linked);
  // A key path that is a symbolic link must fail with some coded error. Which code is left open,
  // so the test looks just for the hex prefix.
  EXPECT_NE(linked.error().text().find("(0x"), std::string::npos);
}

// Eight processes open the same missing key at once, and each protects a text of its own. If two
// of them ended up with different keys, at least one blob could not be opened by the parent
// afterwards.
TEST(DpapiKeyFile, ConcurrentFirstUsesAgreeOnOneKey) {
  TempDir dir;
  const fs::path key = dir / "race" / "dpapi-user.key";
  constexpr int kChildren = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto p = UserDataProtector::open(key);
      // _exit ends the child without running destructors or exit handlers, so it does not clean up
      // state copied from the parent or carry on with the remaining tests.
      if (!p) ::_exit(1);
      auto blob = p->protect(bytes_of("child " + std::to_string(i)));
      if (!blob) ::_exit(1);
      // A child's memory is separate from the parent's, so the blob is handed back through a file
      // named after the child's index.
      write_file(dir / ("blob-" + std::to_string(i)), std::string(blob->begin(), blob->end()));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // Reaping the children first guarantees that the blob files are complete before they are read,
  // and turns a failure inside a child into a test failure.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  UserDataProtector p = open_at(key);
  for (int i = 0; i < kChildren; ++i) {
    const std::string blob = read_file(dir / ("blob-" + std::to_string(i)));
    auto plain = p.unprotect(bytes_of(blob));
    ASSERT_TRUE(plain) << "child " << i << ": " << plain.error().text();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "child " + std::to_string(i));
  }
}

TEST(DpapiKeyFile, LivesInTheUsersLocalDataFolder) {
  TempDir dir;
  {
    ScopedEnv env("LOCALAPPDATA", (dir / "local").string());
    EXPECT_EQ(user_key_path(), dir / "local" / "pexolan" / "dpapi-user.key");
    // The free functions take no key path, so this call must find and create the key through the
    // user's folder settings.
    auto blob = crypt_protect_data(bytes_of("x"));
    ASSERT_TRUE(blob) << blob.error().text();
    EXPECT_TRUE(fs::exists(dir / "local" / "pexolan" / "dpapi-user.key"));
    EXPECT_TRUE(crypt_unprotect_data(*blob));
  }
  // With LOCALAPPDATA unset, the folder comes from XDG_DATA_HOME, or else from .local/share under
  // HOME. The steps below check the HOME fallback first, then that XDG_DATA_HOME wins over it.
  ScopedEnv env("LOCALAPPDATA", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", (dir / "home").string());
  EXPECT_EQ(user_key_path(), dir / "home" / ".local" / "share" / "pexolan" / "dpapi-user.key");
  env.set("XDG_DATA_HOME", (dir / "xdg").string());
  EXPECT_EQ(user_key_path(), dir / "xdg" / "pexolan" / "dpapi-user.key");
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  // With no variable left to go by there is no key path, and protecting fails with a path error
  // rather than choosing some other place.
  EXPECT_FALSE(user_key_path());
  auto none = crypt_protect_data(bytes_of("x"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "The system cannot find the path specified. (0x80070003)");
}

}  // namespace
}  // namespace pexolan::win
