// The loopback video bridge against a WebSocket client that is not ours (Node's ws):
// credential forms, refusals, the cached notice before frames, and the port fallback.
#include "capture/screen_sources.h"
#include "capture/screen_sources_bridge.h"
#include "capture/video_pacer.h"
#include "fixtures.h"
#include "test_backend.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace pexolan::capture {
namespace {

using namespace std::chrono_literals;

// `after`: what the client does besides sending the credential (video_bridge_client.cjs).
// The bound is for a hung client only: Node alone can take tens of seconds to start on
// two loaded cores.
std::vector<Json> run_client(std::uint16_t port, const std::string& credential, int messages,
                             const std::string& after = "") {
  const std::string source = PEXOLAN_SOURCE_DIR;
  // Blocks until the client process ends or the 90 seconds are over, so anything that must happen
  // during the connection needs another thread.
  auto result = testing::run_process("/usr/bin/node",
                                     {source + "/tests/capture/video_bridge_client.cjs", std::to_string(port),
                                      credential, std::to_string(messages), after},
                                     {{"NODE_PATH", source + "/tests/node/node_modules"}}, {}, 90s);
  std::vector<Json> lines;
  std::istringstream out(result.out);
  // The client prints one JSON object per line, in the order of its events; the tests index into
  // that order.
  for (std::string line; std::getline(out, line);) {
    if (!line.empty()) lines.push_back(Json::parse(line));
  }
  // An EXPECT, not an ASSERT: the lines are still returned, and the message shows what the client
  // wrote.
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  return lines;
}

class VideoBridge : public ::testing::Test {
 protected:
  VideoBridge() {
    CaptureSessionTableOptions options;
    options.machine = std::make_shared<win::Machine>();
    options.backends = backend_.backends();
    options.preferred_bridge_port = 0;
    table_ = std::make_unique<CaptureSessionTable>(std::move(options));
  }
  // Runs before the members are destroyed, so the sessions are told to stop while both the table
  // and the backend still exist.
  ~VideoBridge() override { (void)stop_native_screen_capture(*table_); }

  // The port reads 0 until the bridge has one. If the wait runs out, 0 is returned, which is why
  // each caller asserts on it before connecting.
  std::uint16_t start_session(const std::string& id) {
    StartCaptureArgs args;
    args.session_id = id;
    args.source_id = "screen:0";
    args.feedback_token = "tok";
    EXPECT_TRUE(start_capture_session(*table_, args).value());
    pexolan::testing::eventually([&] { return table_->video_ws_port() != 0; }, 30s);
    return table_->video_ws_port();
  }
  std::string token() { return table_->video_ws_token().value(); }

  // Declared before the table so that it is destroyed after it: the table's callbacks point into
  // this object, whose destructor then waits for the capture threads.
  TestBackend backend_;
  std::unique_ptr<CaptureSessionTable> table_;
};

TEST_F(VideoBridge, AuthenticatedClientGetsAuthOkThenTheCachedNoticeThenPackets) {
  const std::uint16_t port = start_session("s1");
  ASSERT_NE(port, 0);
  // The table's lock is a temporary that ends with this statement, so it is not held during the
  // publish call.
  SharedSession session = (**table_->lock()).at("s1").state;
  // Published before any client is connected, so the notice can only arrive if the bridge keeps it
  // for later clients.
  publish_capture_fallback(*table_, *session, "capture_error");
  // Six messages are the "auth-ok", the notice and four binary ones; the client's close line comes
  // after them.
  const auto lines = run_client(port, token() + ":s1", 6);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], Json({{"kind", "text"}, {"text", "auth-ok"}}));
  EXPECT_EQ(lines[1], Json({{"kind", "text"}, {"text", R"({"type":"fallback","reason":"capture_error"})"}}));
  int packets = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    EXPECT_EQ(lines[i]["kind"], "binary");
    if (lines[i]["head"] == "KBNV") ++packets;
  }
  EXPECT_GE(packets, 1);  // the rest may be repeat ticks
  EXPECT_EQ(lines.back()["kind"], "close");
}

// The session id itself holds a colon, so the last form works only if the split is at the first
// one. The bare token and ":default" are accepted although no session called "default" was
// started.
TEST_F(VideoBridge, CredentialForms) {
  const std::uint16_t port = start_session("abc:def");
  ASSERT_NE(port, 0);
  for (const std::string& credential : {token(), token() + ":default", token() + ":abc:def"}) {
    const auto lines = run_client(port, credential, 1);
    ASSERT_FALSE(lines.empty()) << credential;
    EXPECT_EQ(lines[0], Json({{"kind", "text"}, {"text", "auth-ok"}})) << credential;
  }
}

TEST_F(VideoBridge, RefusalsAreACloseFrameWithoutStatus) {
  const std::uint16_t port = start_session("s1");
  ASSERT_NE(port, 0);
  std::string wrong = token();
  // Changes one character and keeps the length, so the content alone causes the refusal. The
  // condition guarantees a difference even when the token already starts with 'a'.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string name, credential, after;
  };
  // Apart from the wrong, shortened and empty ones, the cases use the right token, so each of
  // those is refused for another reason.
  const std::vector<Case> cases = {
      {"wrong token", wrong + ":s1", ""},
      {"missing session", token() + ":missing", ""},
      {"short token", token().substr(0, 63), ""},
      {"empty", "", ""},
      {"credential above the limit", token() + ":" + std::string(5000, 's'), ""},
      {"silent for 3 seconds", token(), "silent"},
  };
  for (const Case& c : cases) {
    const auto lines = run_client(port, c.credential, 1, c.after);
    // Exactly one line: neither an "auth-ok" nor a frame may come before the close.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], Json({{"kind", "close"}, {"code", 1005}})) << c.name;  // 1005: no status code
  }
}

TEST_F(VideoBridge, ClientMessagesAfterAuthenticationAreIgnoredWhateverTheirSize) {
  const std::uint16_t port = start_session("s1");
  ASSERT_NE(port, 0);
  // Above the largest frame packet: the stream goes on, and the close is the client's own.
  const std::size_t big = kMaxVideoFramePayload + kVideoFramePacketHeaderSize + 1;
  const auto lines = run_client(port, token() + ":s1", 6, "send:" + std::to_string(big));
  // The client's close waits behind its big message, so more frames may come first.
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0]["text"], "auth-ok");
  // Each line between the first and the last must be a frame or tick; a text message or an early
  // close would show up here.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i]["kind"], "binary") << i;
  // 1000 is the normal closure code, unlike the 1005 seen for refusals.
  EXPECT_EQ(lines.back(), Json({{"kind", "close"}, {"code", 1000}}));
}

TEST_F(VideoBridge, NamedSessionClientIsDisconnectedWhenItsSessionStops) {
  const std::uint16_t port = start_session("s1");
  ASSERT_NE(port, 0);
  // On its own thread because run_client blocks this one until the client has ended.
  std::thread stopper([this] {
    // Once the page's receiver is subscribed (it then has its "auth-ok"), stop. No
    // sender is kept here: the channel must close when the session's threads end.
    auto subscribed = [this] {
      // The lock lives only for one poll; it is released before the stop call and between polls,
      // so the bridge can get at the table.
      auto sessions = table_->lock();
      return sessions && (**sessions).at("s1").frame_channel.receiver_count() > 0;
    };
    pexolan::testing::eventually(subscribed, 30s);
    (void)stop_capture_session(*table_, "s1");
  });
  // Far more messages than can arrive before the stop, so the client does not reach its count and
  // close first.
  const auto lines = run_client(port, token() + ":s1", 1'000'000);
  // Joined before the assertions: an ASSERT returns from the test, and destroying a joinable
  // thread ends the process.
  stopper.join();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0]["text"], "auth-ok");
  EXPECT_EQ(lines.back()["kind"], "close");
}

TEST(VideoBridgePort, TakenPreferredPortFallsBackToAFreeOne) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  // The port stays 0 from the zero initialisation, so the system picks a free one for the holder;
  // getsockname then reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The holder keeps listening until the end of the test, so the port stays occupied while the
  // bridge looks for one.
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t taken = ntohs(address.sin_port);

  TestBackend backend;
  CaptureSessionTableOptions options;
  options.machine = std::make_shared<win::Machine>();
  options.backends = backend.backends();
  options.preferred_bridge_port = taken;
  CaptureSessionTable table(std::move(options));
  // Starts the bridge without a session, as only the choice of port matters here.
  table.ensure_video_bridge_thread();
  pexolan::testing::eventually([&] { return table.video_ws_port() != 0; }, 30s);
  EXPECT_NE(table.video_ws_port(), 0);
  EXPECT_NE(table.video_ws_port(), taken);
  ::close(holder);
}

// A credential without a colon means the session "default". Everything after the first colon is
// the id, so "tok:abc:def" gives "tok" and "abc:def", and ":x" gives an empty token and not an
// error.
TEST(VideoBridgeCredential, SplitsAtTheFirstColon) {
  EXPECT_EQ(split_bridge_credential("tok").session_id, "default");
  EXPECT_EQ(split_bridge_credential("tok:default").session_id, "default");
  EXPECT_EQ(split_bridge_credential("tok:abc:def").session_id, "abc:def");
  EXPECT_EQ(split_bridge_credential("tok:abc:def").token, "tok");
  EXPECT_EQ(split_bridge_credential(":x").token, "");
}

}  // namespace
}  // namespace pexolan::capture
