// The status pipe of the running service, with Debian's socat (and a raw socket
// where the order of writes matters) as clients.
#include "system/windows_service.h"

#include "common/unique_fd.h"
#include "fixtures.h"
#include "requirements.h"
#include "service_world.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace pexolan::system {
namespace {

using namespace std::chrono_literals;
using pexolan::testing::built_program;
using pexolan::testing::eventually;
using pexolan::testing::run_process;

constexpr std::string_view kStatusReply = "OK PexolanService RUNNING v1.2.3\n";
constexpr std::string_view kPong = "PONG PexolanService\n";

class ServicePipe : public ::testing::Test {
 protected:
  void SetUp() override {
    world.create_service(built_program("src/app/pexolan"));
    auto started = world.sc({"start", "PexolanService"});
    ASSERT_EQ(started.exit_code, 0) << started.out;
    ASSERT_TRUE(world.controller->wait_for_statuses("PexolanService", 2, 30s));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(world.pipe_socket()); }, 30s));
  }
  void TearDown() override {
    (void)world.sc({"stop", "PexolanService"});
    EXPECT_TRUE(world.controller->wait_for_exit("PexolanService", 30s));
  }
  // socat as the client: `input` is written, then the write side is closed.
  std::string socat(const std::string& input, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {"/bin/sh", "-c", "printf '%b' \"$1\" | socat -t 30 - UNIX-CONNECT:\"$2\"", "sh", input,
                             world.pipe_socket().string()});
    auto result = run_process(args.front(), {args.begin() + 1, args.end()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }
  UniqueFd connect_raw() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = world.pipe_socket().string();
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    return fd;
  }
  static std::string read_all(int fd) {
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  pexolan::testing::ServiceWorld world;
};

TEST_F(ServicePipe, RequestsAndReplies) {
  struct Case {
    const char* input;  // printf %b escapes
    std::string_view reply;
  };
  const std::string long_request = "PING" + std::string(252, ' ') + "MORE DATA THAT IS NEVER READ";
  for (const Case& c : {Case{"PING\\r\\n", kPong}, Case{"ping", kStatusReply}, Case{"", kStatusReply},
                        Case{"\\0342\\0200\\0250PING\\0302\\0240", kPong},
                        Case{"ATTACH_INPUT_DESKTOP\\n", "OK ATTACH=true\n"}, Case{long_request.c_str(), kPong},
                        Case{"PINGX", kStatusReply}}) {
    EXPECT_EQ(socat(c.input), c.reply) << c.input;
  }
}

// Connections write nothing to the log: a stream of them cannot fill the disk.
TEST_F(ServicePipe, ClientsLeaveNoLogLines) {
  ASSERT_EQ(socat("PING"), kPong);
  const std::string before = world.log_text();
  for (int i = 0; i < 200; ++i) {
    UniqueFd client = connect_raw();
    ASSERT_EQ(::write(client.get(), "PING", 4), 4);
    ASSERT_EQ(read_all(client.get()), kPong);
  }
  EXPECT_EQ(world.log_text(), before);
}

// A request longer than what is judged is answered, and the stream then ends: the
// client reads the reply and the end, never a reset.
TEST_F(ServicePipe, ALongRequestEndsWithTheStreamsEnd) {
  for (std::size_t size : {kServicePipeRequestLimit + 1, std::size_t{4096}, std::size_t{60000}}) {
    SCOPED_TRACE(size);
    UniqueFd client = connect_raw();
    const std::string request = "PING" + std::string(size - 4, ' ');
    ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(client.get(), buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << std::strerror(errno);
    EXPECT_EQ(reply, kPong);
  }
}

TEST_F(ServicePipe, SplitRequestIsJudgedByItsFirstRead) {
  UniqueFd client = connect_raw();
  ASSERT_EQ(::write(client.get(), "PI", 2), 2);
  // The reply to "PI" ends the exchange; the rest of the request comes too late.
  std::string reply;
  char buffer[128];
  ssize_t n = ::read(client.get(), buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  reply.assign(buffer, static_cast<std::size_t>(n));
  (void)!::send(client.get(), "NG", 2, MSG_NOSIGNAL);
  reply += read_all(client.get());
  EXPECT_EQ(reply, kStatusReply);
  EXPECT_EQ(socat("PING"), kPong);
}

TEST_F(ServicePipe, ClientThatConnectsAndClosesIsPassedOver) {
  { UniqueFd gone = connect_raw(); }
  EXPECT_EQ(socat("PING"), kPong);
}

TEST_F(ServicePipe, SilentClientIsAnsweredAfterTheLimitAndTheNextOneIsServed) {
  UniqueFd silent = connect_raw();
  std::string next;
  std::thread waiting([&] { next = socat("PING"); });
  EXPECT_EQ(read_all(silent.get()), kStatusReply);
  waiting.join();
  EXPECT_EQ(next, kPong);
}

TEST_F(ServicePipe, OtherUsersAreAnsweredButCannotPlaceFilesInThePipeFolder) {
  if (::geteuid() != 0) PEXOLAN_SKIP_OR_FAIL("needs root to run a client as nobody");
  const std::vector<std::string> nobody{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  EXPECT_EQ(socat("PING", nobody), kPong);
  const auto planted = world.pipe_folder() / "planted";
  auto touch = run_process(nobody.front(), {nobody[1], nobody[2], nobody[3], "/bin/sh", "-c",
                                            "echo x > \"$0\"", planted.string()});
  EXPECT_NE(touch.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(planted));
  auto replace = run_process(nobody.front(), {nobody[1], nobody[2], nobody[3], "/bin/rm", "-f",
                                              world.pipe_socket().string()});
  EXPECT_NE(replace.exit_code, 0);
  EXPECT_TRUE(std::filesystem::exists(world.pipe_socket()));
}

// Another user holds silent connections: they get no more than that user's share,
// and a real client is answered at once beside them, not after them.
TEST_F(ServicePipe, SilentClientsOfAnotherUserDelayNoOne) {
  if (::geteuid() != 0) PEXOLAN_SKIP_OR_FAIL("needs root to connect as nobody");
  constexpr std::size_t kSilent = 2 * kMaxServicePipeClientsPerUser;
  std::vector<UniqueFd> silent;
  ASSERT_EQ(::seteuid(65534), 0);  // the pipe takes the connecting user from the socket
  for (std::size_t i = 0; i < kSilent; ++i) silent.push_back(connect_raw());
  ASSERT_EQ(::seteuid(0), 0);
  UniqueFd client = connect_raw();
  ASSERT_EQ(::write(client.get(), "PING", 4), 4);
  EXPECT_EQ(read_all(client.get()), kPong);
  // Answered while the other user's served connections still wait for their deadline.
  std::size_t waiting = 0;
  for (const UniqueFd& fd : silent) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) ++waiting;
  }
  EXPECT_GT(waiting, 0u);
  std::size_t answered = 0;
  for (const UniqueFd& fd : silent) answered += read_all(fd.get()) == kStatusReply ? 1 : 0;
  EXPECT_EQ(answered, kMaxServicePipeClientsPerUser);
}

// Another user made the pipe's folder first: the pipe stays down, and the service
// says so in its log, once.
TEST(ServicePipeFolder, AFolderAnotherUserMadeIsRefusedAndSaidOnce) {
  if (::geteuid() != 0) PEXOLAN_SKIP_OR_FAIL("needs root to make a folder as nobody");
  pexolan::testing::ServiceWorld world;
  ASSERT_TRUE(std::filesystem::create_directory(world.pipe_folder()));
  ASSERT_EQ(::chown(world.pipe_folder().c_str(), 65534, 65534), 0);
  world.create_service(built_program("src/app/pexolan"));
  ASSERT_EQ(world.sc({"start", "PexolanService"}).exit_code, 0);
  const std::string refusal = "] Falha ao criar Named Pipe ServiceIPC: ";
  EXPECT_TRUE(eventually([&] { return world.log_text().find(refusal) != std::string::npos; }, 30s));
  (void)world.sc({"stop", "PexolanService"});
  ASSERT_TRUE(world.controller->wait_for_exit("PexolanService", 30s));
  const std::string log = world.log_text();
  std::size_t count = 0;
  for (auto at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) ++count;
  EXPECT_EQ(count, 1u);
  EXPECT_NE(log.find(world.pipe_folder().string() + " belongs to another user"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(world.pipe_socket()));
}

}  // namespace
}  // namespace pexolan::system
