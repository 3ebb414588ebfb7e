/*
 * Exercises named mutexes and pipes that are kept as lock and socket files in a folder private to
 * the user. The tests steer the choice of folder through XDG_RUNTIME_DIR and TMPDIR, then create
 * objects and look at the files and modes left on disk. Everything rests on that folder: if it is
 * refused, creating a mutex fails with the same error. Names are given in the Windows form, and
 * only their last part reaches the file system.
 */
#include "platform/win/system/named_objects.h"

#include "fixtures.h"
#include "platform/win/system/user_runtime_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace fs = std::filesystem;
using namespace pexolan;
using pexolan::testing::ScopedEnv;
using pexolan::testing::TempDir;

namespace {

// A runtime folder of mode 0700 for one test. The variable is a later member than the folder and
// so is destroyed first: it never names a folder that is already gone.
struct PrivateRuntime {
  TempDir root;
  ScopedEnv env;
  PrivateRuntime() {
    fs::create_directories(root / "run");
    ::chmod((root / "run").c_str(), 0700);
    env.set("XDG_RUNTIME_DIR", (root / "run").string());
  }
};

TEST(UserRuntimeDir, PrefersAPrivateXdgFolderElseMakesOne) {
  PrivateRuntime rt;
  EXPECT_EQ(*win::user_runtime_dir(), rt.root / "run");
  ::chmod((rt.root / "run").c_str(), 0755);  // open to others: not used
  // Puts the fallback inside this test's own root, so the folder it makes does not land in the
  // machine's real temporary folder.
  rt.env.set("TMPDIR", rt.root.path().string());
  auto dir = win::user_runtime_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->parent_path(), rt.root.path());
  EXPECT_TRUE(win::is_private_folder(*dir));
}

// The temporary folder for large files never is the XDG folder, private or not.
TEST(UserRuntimeDir, PrivateTempFolderSkipsTheXdgFolder) {
  PrivateRuntime rt;
  rt.env.set("TMPDIR", rt.root.path().string());
  auto dir = win::private_temp_dir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, rt.root / ("pexolan-" + std::to_string(::getuid())));
  EXPECT_TRUE(win::is_private_folder(*dir));
  // With the same variables set, the runtime folder is still the XDG one; only the folder for
  // large files avoids it.
  EXPECT_EQ(*win::user_runtime_dir(), rt.root / "run");
}

// Without a private XDG folder, a "pexolan-<uid>" that someone else made first, or
// that others can reach, is refused as it is (tests run as root: chown makes it foreign).
TEST(UserRuntimeDir, RefusesAFolderOfAnotherUserOrOpenToOthers) {
  TempDir root;
  ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  env.set("TMPDIR", root.path().string());
  const fs::path folder = root / ("pexolan-" + std::to_string(::getuid()));
  // Each case breaks a single rule: the foreign folder has the right mode, the open one has the
  // right owner, and the link points to a real folder but is not one itself.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"foreign", [&] { fs::create_directory(folder); ::chmod(folder.c_str(), 0700); (void)!::chown(folder.c_str(), 4242, 4242); },
       "the runtime folder " + folder.string() + " belongs to another user (uid 4242)"},
      {"open", [&] { fs::create_directory(folder); ::chmod(folder.c_str(), 0755); },
       "the runtime folder " + folder.string() + " has mode 0755, not 0700"},
      {"link", [&] { fs::create_directory(root / "elsewhere"); fs::create_directory_symlink(root / "elsewhere", folder); },
       "the runtime folder " + folder.string() + " is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto dir = win::user_runtime_dir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text(), c.error);
    auto mutex = win::create_named_mutex("Local\\Pexolan_Test_Mutex");
    ASSERT_FALSE(mutex);
    EXPECT_EQ(mutex.error().text(), c.error);
    // A refusal must leave nothing behind in the folder. For the link this looks through to its
    // target.
    EXPECT_TRUE(fs::is_empty(folder));
    // Removes the link itself and not its target. The path has to be free again for the next case
    // and for the fresh folder made after the loop.
    fs::remove(folder);
  }
  // A fresh one is made private.
  auto made = win::user_runtime_dir();
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, folder);
  EXPECT_TRUE(win::is_private_folder(folder));
}

TEST(NamedMutex, SecondCreatorSeesItExistUntilReleased) {
  PrivateRuntime rt;
  auto first = win::create_named_mutex("Local\\Pexolan_Test_Mutex");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->already_existed);
  EXPECT_TRUE(first->mutex.held());
  // Both creators live in one process, so the lock must also hold between two handles of the same
  // process. The second creation still succeeds; it reports the existing mutex and holds nothing.
  auto second = win::create_named_mutex("Local\\Pexolan_Test_Mutex");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->already_existed);
  EXPECT_FALSE(second->mutex.held());
  first->mutex.release();
  // The second object is still alive here but never held the lock, so releasing the first is
  // enough for a new creator to own it.
  auto third = win::create_named_mutex("Local\\Pexolan_Test_Mutex");
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->already_existed);
  EXPECT_TRUE(fs::exists(rt.root / "run" / "Pexolan_Test_Mutex.lock"));
}

TEST(NamedPipe, ClientReachesTheServerAndTheSocketIsPrivate) {
  PrivateRuntime rt;
  EXPECT_FALSE(win::open_named_pipe_client("\\\\.\\pipe\\Pexolan_Test"));  // nobody listens
  auto server = win::create_named_pipe_server("\\\\.\\pipe\\Pexolan_Test");
  ASSERT_TRUE(server) << server.error().text();
  // A stale socket file of an earlier process does not stop a new server.
  auto again = win::create_named_pipe_server("\\\\.\\pipe\\Pexolan_Test");
  ASSERT_TRUE(again) << again.error().text();
  // Both servers are open, but the later one has taken over the socket path, so the client reaches
  // "again" and the accept below must use that one.
  auto client = win::open_named_pipe_client("\\\\.\\pipe\\Pexolan_Test");
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_EQ(::write(client->get(), "WAKE\n", 5), 5);
  int accepted = -1;
  // Polls until accept returns a descriptor, which is kept in "accepted"; while it is negative the
  // next attempt follows, for up to 30 seconds.
  pexolan::testing::eventually(
      [&] { return (accepted = ::accept4(again->get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0; },
      std::chrono::seconds(30));
  ASSERT_GE(accepted, 0);
  UniqueFd peer(accepted);
  EXPECT_TRUE(win::peer_is_same_user(peer.get()));
  char buffer[8] = {};
  EXPECT_EQ(::read(peer.get(), buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "WAKE\n");
  struct stat st {};
  ASSERT_EQ(::stat((rt.root / "run" / "Pexolan_Test.sock").c_str(), &st), 0);
  // The mode is what keeps other users out: on Linux, connecting to a socket file needs write
  // permission on it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(NamedObjects, NamesCannotLeaveThePrivateFolder) {
  PrivateRuntime rt;
  // Everything up to the last backslash is dropped, so "Local\..\x" becomes plain "x.lock" inside
  // the folder. A last part of ".." or an empty name leaves nothing usable and is refused.
  EXPECT_EQ(*win::named_object_path("Local\\..\\x", ".lock"), rt.root / "run" / "x.lock");
  EXPECT_FALSE(win::named_object_path("Local\\..", ".lock"));
  EXPECT_FALSE(win::named_object_path("", ".lock"));
}

}  // namespace
