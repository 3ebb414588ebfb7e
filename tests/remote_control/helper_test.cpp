// The elevated input helper: a real second process of this program on a loopback
// link, its token check, the batch protocol and the integrity tests.
#include "host_fixture.h"

#include "common/unique_fd.h"
#include "fixtures.h"
#include "platform/win/desktop/input.h"
#include "platform/win/system/loopback_tcp.h"
#include "platform/win/system/process.h"
#include "remote_control/remote_control.h"
#include "remote_control/remote_control_elevation.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

using namespace pexolan;
using namespace pexolan::remote_control;
using namespace pexolan::remote_control::testing;
using pexolan::testing::ScopedEnv;
using pexolan::testing::TempDir;

namespace {

const std::string kToken = std::string(32, 'a') + std::string(32, '7');

// The records the helper process injected, read back from its machine's log.
std::vector<win::InputFields> helper_records(const std::filesystem::path& log) {
  std::ifstream in(log, std::ios::binary);
  std::vector<win::InputFields> out;
  win::InputRecord r{};
  while (in.read(reinterpret_cast<char*>(r.data()), static_cast<std::streamsize>(r.size()))) {
    out.push_back(win::decode_input(r));
  }
  return out;
}

struct Listener {
  UniqueFd fd;
  std::uint16_t port = 0;
  Listener() {
    auto made = win::listen_loopback_tcp(8);
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return;
    fd = std::move(made->socket);
    port = made->port;
  }
};

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Whether what `peer` sent is all taken by its acceptor: acknowledged, and no
// longer waiting in the accepted socket (an entry of /proc/thread-self/net/tcp,
// "local remote state tx_queue:rx_queue" in hexadecimal).
bool read_by_acceptor(int peer, std::uint16_t listener_port) {
  int unacknowledged = -1;
  if (::ioctl(peer, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0) return false;
  sockaddr_in own{};
  socklen_t size = sizeof own;
  if (::getsockname(peer, reinterpret_cast<sockaddr*>(&own), &size) != 0) return false;
  const auto port_of = [](const std::string& address) { return std::stoul(address.substr(address.find(':') + 1), nullptr, 16); };
  std::ifstream table("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    if (port_of(local) != listener_port || port_of(remote) != ntohs(own.sin_port)) continue;
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
  }
  return true;  // the acceptor closed it
}

void send_text(int fd, std::string_view text) { ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }

// A host whose "runas" starts the built program in its helper role, with the
// helper's data folders and its injected-input log in a temporary folder.
class RealHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("APPDATA", (dir / "roaming").string());
    env.set("LOCALAPPDATA", (dir / "local").string());
    env.set("PEXOLAN_WIN_INPUT_LOG", log.string());
    f.machine().set_module_path(pexolan::testing::built_program("src/app/pexolan").string());
    f.activate_state();
    f.host().host_priority_enabled.store(false);
  }
  // The process of the connected helper.
  pid_t helper_pid() {
    auto link = f.host().helper->link.lock();
    return (**link)->process.pid();
  }
  TempDir dir;
  std::filesystem::path log = dir / "helper-input.bin";
  ScopedEnv env;
  HostFixture f;
};

TEST_F(RealHelper, InjectsAnElevatedControllersInputAndAllOfALongRelease) {
  auto enabled = enable_remote_control_elevation(f.host(), "main");
  ASSERT_TRUE(enabled) << enabled.error().text();
  EXPECT_TRUE(*enabled);
  EXPECT_TRUE(*is_remote_control_elevation_ready(f.host(), "main"));
  ASSERT_TRUE(set_remote_control_controller_elevation(f.host(), "main", "admin", true));

  EXPECT_TRUE(f.apply("admin", key_event("KeyA", "a", true)).accepted);
  EXPECT_TRUE(f.apply("other", key_event("KeyB", "b", true)).accepted);
  EXPECT_EQ(helper_records(log), (std::vector<win::InputFields>{key_record(0x41, 0x1E, 0)}));
  EXPECT_EQ(f.take_records(), (std::vector<win::InputFields>{key_record(0x42, 0x30, 0)}));

  // 70 keys held through the helper: the release is 71 records, more than one batch.
  for (std::uint16_t vk = 0x60; vk < 0x60 + 70; ++vk) {
    Key k = key_event("Unidentified", "Unidentified", true);
    k.vk = vk;
    ASSERT_TRUE(f.apply("admin", k).accepted);
  }
  std::filesystem::remove(log);
  EXPECT_TRUE(f.apply("admin", ReleaseAll{}).accepted);
  const auto released = helper_records(log);
  ASSERT_EQ(released.size(), 71u);
  for (const auto& r : released) EXPECT_TRUE(r.flags & win::kKeyEventKeyUp);
  auto guard = f.host().state.lock();
  EXPECT_TRUE((*guard)->pending_key_releases.empty());
}

// The state letter of a process (/proc/<pid>/stat), or 0 when it is gone.
char process_state(pid_t pid) {
  const std::string stat = pexolan::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

TEST_F(RealHelper, AKeyWhoseReplyIsLateIsPressedOnlyByTheHelperAndReleasedOnBothRoads) {
  ASSERT_TRUE(enable_remote_control_elevation(f.host(), "main"));
  ASSERT_TRUE(set_remote_control_controller_elevation(f.host(), "main", "admin", true));
  const pid_t pid = helper_pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume_at_the_end{pid};
  ASSERT_TRUE(pexolan::testing::eventually([&] { return process_state(pid) == 'T'; }));
  // The batch waits in the stopped helper's socket; its reply does not come in time.
  EXPECT_TRUE(f.apply("admin", key_event("KeyA", "a", true)).accepted);
  EXPECT_FALSE(is_elevated_input_helper_ready(f.host()));
  EXPECT_EQ(f.take_records(), (std::vector<win::InputFields>{key_record(0x41, 0x1E, win::kKeyEventKeyUp)}));
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  // Resumed, the helper injects the batch it was given, finds the link gone and lets
  // go of the key before it ends.
  EXPECT_TRUE(pexolan::testing::eventually([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_EQ(helper_records(log), (std::vector<win::InputFields>{key_record(0x41, 0x1E, 0),
                                                                 key_record(0x41, 0x1E, win::kKeyEventKeyUp)}));
}

TEST_F(RealHelper, TwoConcurrentCallsShowOneConsentPrompt) {
  Result<bool> first = fail("not run");
  Result<bool> second = fail("not run");
  std::thread a([&] { first = enable_remote_control_elevation(f.host(), "main"); });
  std::thread b([&] { second = enable_remote_control_elevation(f.host(), "main"); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(f.machine().faults().count(win::Call::ShellExecuteEx), 1u);
}

TEST_F(RealHelper, AGoneHelperIsNoticedAndInputFallsBackToLocalInjection) {
  ASSERT_TRUE(enable_remote_control_elevation(f.host(), "main"));
  ASSERT_TRUE(set_remote_control_controller_elevation(f.host(), "main", "admin", true));
  const pid_t pid = helper_pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(pexolan::testing::eventually([&] { return !is_elevated_input_helper_ready(f.host()); },
                                           std::chrono::seconds(30)));
  EXPECT_TRUE(f.apply("admin", key_event("KeyA", "a", true)).accepted);
  EXPECT_EQ(f.take_records(), (std::vector<win::InputFields>{key_record(0x41, 0x1E, 0)}));
}

TEST_F(RealHelper, StopSendsTheStopByteAndEmptiesTheLink) {
  ASSERT_TRUE(enable_remote_control_elevation(f.host(), "main"));
  const pid_t pid = helper_pid();
  // Its command line, readable by every local user, holds only the placeholder.
  const std::string cmdline = pexolan::testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_NE(cmdline.find(std::string("--pexolan-rc-helper\0", 20)), std::string::npos);
  EXPECT_TRUE(cmdline.ends_with(std::string(kHelperTokenPlaceholder) + '\0')) << cmdline;
  stop_elevated_input_helper(f.host());
  EXPECT_FALSE(is_elevated_input_helper_ready(f.host()));
  // The helper leaves its loop and ends (its handle was closed, so it is reaped in the
  // background): wait until the process is gone.
  EXPECT_TRUE(pexolan::testing::eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30)));
}

TEST_F(RealHelper, RefusedConsentFailsWithTheSystemText) {
  f.machine().set_elevation_consent(false);
  auto refused = enable_remote_control_elevation(f.host(), "main");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Remote control administrator access requires Windows consent: The operation was canceled by the user. "
            "(os error 1223)");
  EXPECT_EQ(enable_remote_control_elevation(f.host(), "pip-1").error().text(),
            "Only the main window can enable administrator remote control");
  EXPECT_FALSE(is_elevated_input_helper_ready(f.host()));
}

TEST_F(RealHelper, AnElevatedProcessNeedsNoHelper) {
  f.machine().set_process_integrity(f.machine().process_id(), win::kSecurityMandatoryHighRid);
  EXPECT_TRUE(*enable_remote_control_elevation(f.host(), "main"));
  EXPECT_EQ(f.machine().faults().count(win::Call::ShellExecuteEx), 0u);
  ASSERT_TRUE(set_remote_control_controller_elevation(f.host(), "main", "admin", true));
  EXPECT_TRUE(f.apply("admin", key_event("KeyA", "a", true)).accepted);
  EXPECT_EQ(f.take_records().size(), 1u);  // injected here
}

// Before the helper connects, other programs connect to the application's port and
// stay silent: four of another account ("nobody") and one of this user. The consent
// step is played by a script that opens them, then becomes the real helper (same
// process), so that they wait in the listener's queue ahead of it.
class SilentConnectionsFirst : public RealHelper {
 protected:
  void SetUp() override {
    RealHelper::SetUp();
    env.set("PEXOLAN_TEST_REAL_HELPER", pexolan::testing::built_program("src/app/pexolan").string());
    const auto script = dir / "consent-with-squatters.sh";
    std::ofstream(script) << R"(#!/bin/bash
here=$(dirname "$0")
mkfifo "$here/ready"
exec 4<>"$here/ready"
squat='exec 3<>"/dev/tcp/127.0.0.1/$1" && echo $$ >&4 && exec sleep 120'
for i in 1 2 3 4; do
  setpriv --reuid=65534 --regid=65534 --clear-groups -- bash -c "$squat" squatter "$2" &
done
bash -c "$squat" squatter "$2" &
for i in 1 2 3 4 5; do read -r pid <&4; echo "$pid" >> "$here/squatters"; done
exec 4<&-
exec "$PEXOLAN_TEST_REAL_HELPER" "$@"
)";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    f.machine().set_module_path(script.string());
  }
  void TearDown() override {
    std::ifstream pids(dir / "squatters");
    for (pid_t pid = 0; pids >> pid;) {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }
};

TEST_F(SilentConnectionsFirst, DoNotKeepTheHelperOut) {
  // Served one at a time with the token limit each, the five silent connections would
  // take 10 s, beyond the connect limit.
  ElevationLimits limits;
  limits.connect = std::chrono::seconds(8);
  limits.token = std::chrono::seconds(2);
  auto enabled = enable_remote_control_elevation(f.host(), "main", limits);
  ASSERT_TRUE(enabled) << enabled.error().text();
  EXPECT_TRUE(*enabled);
  std::ifstream pids(dir / "squatters");
  EXPECT_EQ(std::distance(std::istream_iterator<std::string>(pids), std::istream_iterator<std::string>()), 5);
  ASSERT_TRUE(set_remote_control_controller_elevation(f.host(), "main", "admin", true));
  EXPECT_TRUE(f.apply("admin", key_event("KeyA", "a", true)).accepted);
  EXPECT_EQ(helper_records(log), (std::vector<win::InputFields>{key_record(0x41, 0x1E, 0)}));
  stop_elevated_input_helper(f.host());
}

TEST(HelperToken, OnlyTheStartedProcessMayProveItself) {
  // The right token from a connection of this process, while the helper is said to
  // be another process: refused like a stranger.
  Listener listener;
  std::thread peer([port = listener.port] {
    UniqueFd right = connect_to(port);
    send_text(right.get(), kToken);
    char byte = 0;
    (void)::recv(right.get(), &byte, 1, 0);
  });
  auto refused = accept_helper_connection(listener.fd.get(), kToken, ::getppid(),
                                          std::chrono::steady_clock::now() + std::chrono::milliseconds(500),
                                          std::chrono::milliseconds(300));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Elevated remote control helper did not connect in time");
  peer.join();
}

TEST(HelperToken, WrongShortAndSlowConnectionsAreDroppedThenTheRightOneAccepted) {
  Listener listener;
  std::thread peers([port = listener.port] {
    UniqueFd wrong = connect_to(port);
    send_text(wrong.get(), std::string(64, 'b'));
    UniqueFd silent = connect_to(port);  // sends nothing: dropped after the token limit
    UniqueFd right = connect_to(port);
    send_text(right.get(), kToken.substr(0, 10));
    // The first part is read on its own before the rest is sent.
    EXPECT_TRUE(pexolan::testing::eventually([&] { return read_by_acceptor(right.get(), port); }));
    send_text(right.get(), kToken.substr(10));
    char byte = 0;
    (void)::recv(right.get(), &byte, 1, 0);  // held open until the acceptor is done
  });
  auto accepted = accept_helper_connection(listener.fd.get(), kToken, ::getpid(),
                                           std::chrono::steady_clock::now() + std::chrono::seconds(20),
                                           std::chrono::milliseconds(300));
  ASSERT_TRUE(accepted) << accepted.error().text();
  accepted->reset();
  peers.join();
}

TEST(HelperToken, NoProvedConnectionBeforeTheDeadline) {
  Listener listener;
  auto none = accept_helper_connection(listener.fd.get(), kToken, ::getpid(),
                                       std::chrono::steady_clock::now() + std::chrono::milliseconds(50),
                                       std::chrono::milliseconds(300));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Elevated remote control helper did not connect in time");
}

// A helper played by the test on the other end of a real loopback link.
class ScriptedHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    f.activate_state();
    f.host().host_priority_enabled.store(false);
    Listener listener;
    UniqueFd client = connect_to(listener.port);
    UniqueFd server(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    peer = std::move(client);
    // A real, running process stands for the helper's process handle.
    win::ShellExecuteInfo info;
    info.mask = win::kSeeMaskNoCloseProcess;
    info.verb = "runas";
    info.file = "/bin/sleep";
    info.parameters = "30";
    auto process = win::shell_execute_ex(f.machine(), info);
    ASSERT_TRUE(process);
    sleeper_pid = process->pid();
    store_helper_connection(f.host(), std::move(server), std::move(*process));
    ASSERT_TRUE(set_remote_control_controller_elevation(f.host(), "main", "admin", true));
  }
  void TearDown() override {
    if (sleeper_pid > 0) ::kill(sleeper_pid, SIGKILL);
  }
  // Reads one batch; gives its record count, or -1 at the end of the link. The
  // records read are added to `received`.
  int read_batch() {
    std::uint8_t head[3];
    if (::recv(peer.get(), head, 3, MSG_WAITALL) != 3) return -1;
    const int n = head[1] | (head[2] << 8);
    std::vector<std::uint8_t> body(static_cast<std::size_t>(n) * 40);
    if (n > 0 && ::recv(peer.get(), body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return -1;
    for (std::size_t at = 0; at < body.size(); at += win::kInputRecordSize) {
      win::InputRecord r{};
      std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(at), r.size(), r.begin());
      received.push_back(win::decode_input(r));
    }
    return head[0] == 0x01 ? n : -2;
  }
  void reply(std::uint8_t byte) { ASSERT_EQ(::send(peer.get(), &byte, 1, MSG_NOSIGNAL), 1); }
  HostFixture f;
  UniqueFd peer;
  pid_t sleeper_pid = 0;
  std::vector<win::InputFields> received;
};

TEST_F(ScriptedHelper, ARefusalIsAFailureWithoutLocalRetry) {
  std::thread helper([this] {
    EXPECT_EQ(read_batch(), 1);
    reply(0x00);
  });
  EXPECT_EQ(f.apply("admin", key_event("KeyA", "a", true)), (RemoteInputResult{false, false, false}));
  helper.join();
  EXPECT_TRUE(f.take_records().empty());
}

TEST_F(ScriptedHelper, ABatchWrittenButNeverAnsweredIsNotPressedAgainHereOnlyReleased) {
  std::thread helper([this] {
    EXPECT_EQ(read_batch(), 1);
    peer.reset();  // the helper ends instead of answering: it may have pressed the key
  });
  EXPECT_TRUE(f.apply("admin", key_event("KeyA", "a", true)).accepted);
  helper.join();
  EXPECT_EQ(f.take_records(), (std::vector<win::InputFields>{key_record(0x41, 0x1E, win::kKeyEventKeyUp)}));
  auto link = f.host().helper->link.lock();
  EXPECT_FALSE((*link)->has_value());
}

TEST_F(ScriptedHelper, ARefusedChunkStillLetsTheLaterChunksReleasesGo) {
  // 64 presses the helper refuses, then a chunk mixing presses and releases: only its
  // releases follow, still through the helper, and nothing is injected here.
  const auto marker = kInjectedInputMarker;
  std::vector<win::InputRecord> records(64, win::keyboard_input(0x41, 0x1E, 0, marker));
  records.push_back(win::keyboard_input(0x42, 0x30, 0, marker));
  records.push_back(win::keyboard_input(0x43, 0x2E, win::kKeyEventKeyUp, marker));
  records.push_back(win::mouse_input(0, 0, 0, win::kMouseEventLeftDown, marker));
  records.push_back(win::mouse_input(0, 0, win::kXButton2, win::kMouseEventXUp, marker));
  records.push_back(win::keyboard_input(0, 0xE9, win::kKeyEventUnicode | win::kKeyEventKeyUp, marker));
  std::vector<int> sizes;
  std::thread helper([&] {
    sizes.push_back(read_batch());
    reply(0x00);
    sizes.push_back(read_batch());  // -1 when the link is stopped instead
    if (sizes.back() > 0) reply(0x01);
  });
  EXPECT_FALSE(send_input_batch(f.host(), true, records));
  {
    auto link = f.host().helper->link.lock();
    EXPECT_TRUE((*link)->has_value());
  }
  stop_elevated_input_helper(f.host());  // ends a helper still waiting for a batch
  helper.join();
  EXPECT_EQ(sizes, (std::vector<int>{64, 3}));
  ASSERT_EQ(received.size(), 67u);
  EXPECT_EQ(std::vector(received.begin() + 64, received.end()),
            (std::vector<win::InputFields>{key_record(0x43, 0x2E, win::kKeyEventKeyUp),
                                           mouse_record(0, 0, win::kXButton2, win::kMouseEventXUp),
                                           unicode_record(0xE9, true)}));
  EXPECT_TRUE(f.take_records().empty());
}

TEST_F(ScriptedHelper, ALinkThatBreaksAfterTheFirstChunkLeavesOnlyTheRestToLocalInjection) {
  std::vector<std::uint16_t> keys;
  {
    auto guard = f.host().state.lock();
    for (std::uint16_t vk = 0x30; vk < 0x30 + 100; ++vk) {
      (*guard)->held_keys["admin"].insert(vk);
      keys.push_back(vk);
    }
  }
  std::thread helper([this] {
    EXPECT_EQ(read_batch(), 64);
    reply(0x01);
    peer.reset();  // the helper's link breaks right after its first reply
  });
  EXPECT_TRUE(f.apply("admin", ReleaseAll{}).accepted);
  helper.join();
  std::vector<std::uint16_t> by_helper, locally;
  for (const auto& r : received) by_helper.push_back(r.vk);
  for (const auto& r : f.take_records()) {
    EXPECT_TRUE(r.flags & win::kKeyEventKeyUp);
    locally.push_back(r.vk);
  }
  EXPECT_EQ(by_helper, std::vector<std::uint16_t>(keys.begin(), keys.begin() + 64));
  EXPECT_EQ(locally, std::vector<std::uint16_t>(keys.begin() + 64, keys.end()));
  auto link = f.host().helper->link.lock();
  EXPECT_FALSE((*link)->has_value());
}

TEST_F(ScriptedHelper, LongListsGoInBatchesOf64EachAnswered) {
  std::vector<win::InputRecord> records(130, win::keyboard_input(0x41, 0x1E, win::kKeyEventKeyUp, kInjectedInputMarker));
  std::vector<int> sizes;
  std::thread helper([&] {
    for (int i = 0; i < 3; ++i) {
      sizes.push_back(read_batch());
      reply(0x01);
    }
  });
  EXPECT_EQ(forward_inputs_to_helper(f.host(), records), HelperDelivery::Delivered);
  helper.join();
  EXPECT_EQ(sizes, (std::vector<int>{64, 64, 2}));
}

TEST(IntegrityTests, ForegroundElevation) {
  struct Case {
    const char* name;
    std::uint32_t integrity;
    bool protect;
    std::optional<win::Call> failing;
    std::uint32_t code;
    bool elevated;
  };
  const Case cases[] = {
      {"medium", win::kSecurityMandatoryMediumRid, false, std::nullopt, 0, false},
      {"high", win::kSecurityMandatoryHighRid, false, std::nullopt, 0, true},
      {"system", win::kSecurityMandatorySystemRid, false, std::nullopt, 0, true},
      {"cannot_open_for_lack_of_rights", win::kSecurityMandatoryMediumRid, true, std::nullopt, 0, true},
      {"cannot_open_otherwise", win::kSecurityMandatoryHighRid, false, win::Call::OpenProcess, win::kErrorInvalidParameter, false},
      {"token_unreadable", win::kSecurityMandatoryMediumRid, false, win::Call::OpenProcessToken, win::kErrorAccessDenied, true},
      {"label_unreadable", win::kSecurityMandatoryHighRid, false, win::Call::GetTokenInformation, win::kErrorAccessDenied, false},
  };
  for (const auto& c : cases) {
    HostFixture f;
    EXPECT_FALSE(is_foreground_elevated(f.machine())) << "no foreground window";
    f.foreground_window(4242, c.integrity);
    f.machine().protect_process(4242, c.protect);
    if (c.failing) f.machine().faults().fail(*c.failing, c.code);
    EXPECT_EQ(is_foreground_elevated(f.machine()), c.elevated) << c.name;
  }
  HostFixture own;
  win::WindowSettings mine;
  mine.normal = win::Rect::from_size(0, 0, 10, 10);
  own.machine().set_foreground(own.machine().add_window(mine));
  EXPECT_FALSE(is_foreground_elevated(own.machine()));
  EXPECT_FALSE(is_process_elevated(own.machine()));
}

TEST(HexEncoding, LowercasePairsInOrder) {
  const std::uint8_t bytes[] = {0x0a, 0xff, 0x00, 0x7b};
  EXPECT_EQ(hex_encode_bytes(bytes), "0aff007b");
  EXPECT_EQ(hex_encode_bytes({}), "");
}

}  // namespace
