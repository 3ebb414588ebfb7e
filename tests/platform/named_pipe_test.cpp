/*
 * Checks the pipe functions against real Unix sockets in a temporary folder. A pipe name is
 * reduced to one file name, a listener is bound under that name, and clients reach it with plain
 * socket calls. Each test that binds makes its own TempDir, so no socket file carries over between
 * tests. Closing a listener leaves its socket file behind, which the replacement and race tests
 * build on.
 */
#include "platform/win/system/named_pipe.h"

#include "fixtures.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace pexolan;
using pexolan::testing::TempDir;

namespace {

// lstat looks at the entry itself, so a link would report its own mode. The mask drops the file
// type and keeps the permission, setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(NamedPipe, PipeNamesMapToOneFileName) {
  EXPECT_EQ(win::pipe_socket_name("\\\\.\\pipe\\Pexolan_ServiceIPC"), "Pexolan_ServiceIPC");
  for (const char* bad : {"Pexolan_ServiceIPC", "\\\\.\\pipe\\", "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\a\\b", "\\\\.\\pipe\\..",
                          "\\\\server\\pipe\\x"}) {
    EXPECT_EQ(win::pipe_socket_name(bad), "") << bad;
  }
}

TEST(NamedPipe, FolderIsOursClosedToOthersWritesAndOpenForConnecting) {
  TempDir dir;
  // Made when missing, whatever the umask.
  const mode_t old_mask = ::umask(077);
  // Under umask 077 a plain mkdir with 0755 would end as 0700, so the modes expected below cannot
  // come from the creating call alone.
  auto made = win::create_pipe_listener(dir / "pipes", "\\\\.\\pipe\\Test");
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(mode_of(dir / "pipes"), 0755u);
  EXPECT_EQ(mode_of(dir / "pipes" / "Test"), 0666u);
  // A second server instance replaces the old socket file of its own folder.
  made->reset();
  ASSERT_TRUE(win::create_pipe_listener(dir / "pipes", "\\\\.\\pipe\\Test"));

  // Refused: a link, a file, a folder others may write.
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  pexolan::testing::write_file(dir / "file", "x");
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  for (const char* name : {"link", "file", "open"}) {
    EXPECT_FALSE(win::create_pipe_listener(dir / name, "\\\\.\\pipe\\Test")) << name;
  }
  // A listener that followed the link would have left its socket in the real folder.
  EXPECT_FALSE(fs::exists(dir / "real" / "Test"));
  EXPECT_FALSE(fs::exists(dir / "open" / "Test"));
}

// A pipe can be opened as soon as its name exists: a client that watches for the
// name and connects at once is never refused, and nothing else is left in the folder.
TEST(NamedPipe, AClientThatFindsTheNameIsNeverRefused) {
  TempDir dir;
  const fs::path folder = dir / "pipes";
  const fs::path path = folder / "Race";
  // Makes the folder beforehand, so the rounds race over the socket name alone. This listener
  // closes at once, but its file stays and is expected at the end.
  ASSERT_TRUE(win::create_pipe_listener(folder, "\\\\.\\pipe\\Warm"));
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> refused{false};
    std::thread client([&] {
      while (!fs::exists(path)) std::this_thread::yield();
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The zeroed address supplies the terminating zero, which is not copied.
      std::memcpy(address.sun_path, path.c_str(), path.string().size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
      ::close(fd);
    });
    auto listener = win::create_pipe_listener(folder, "\\\\.\\pipe\\Race");
    client.join();
    ASSERT_TRUE(listener) << listener.error().text();
    ASSERT_FALSE(refused) << "round " << round;
    listener->reset();
    // Without this the next client would find the old name with nobody listening behind it and be
    // refused.
    fs::remove(path);
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Warm"});
}

TEST(NamedPipe, ClientUidComesFromThePeerCredentials) {
  TempDir dir;
  auto listener = win::create_pipe_listener(dir / "pipes", "\\\\.\\pipe\\Uid");
  ASSERT_TRUE(listener) << listener.error().text();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir / "pipes" / "Uid").string();
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // connect finishes once the connection is queued, so one thread can connect first and accept
  // afterwards.
  UniqueFd served(::accept(listener->get(), nullptr, nullptr));
  ASSERT_TRUE(served);
  EXPECT_EQ(win::pipe_client_uid(served.get()), ::getuid());
  EXPECT_EQ(win::pipe_client_uid(-1), std::nullopt);
}

}  // namespace
