// The LAN room client engine on 127.0.0.1: joining the real room server, and
// against a scripted server that misbehaves on purpose.
#include "common/runtime.h"
#include "lan/lan_signaling_client.h"
#include "lan/lan_signaling_protocol.h"
#include "lan/lan_signaling_server.h"
#include "lan_signaling_test_peer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pexolan::lan {
namespace {

using namespace std::chrono_literals;
using testing::FrameStream;
using testing::Got;
using testing::RawListener;
using testing::EventLog;
using testing::eventually;

using testing::kRoom;
using testing::kToken;

// The 300 ms limits let the tests that wait for a timeout finish quickly. The other settings keep
// their defaults; a test that needs another write_timeout or ping_period sets it on the returned
// copy.
LanRoomClientConfig quick() {
  LanRoomClientConfig config;
  config.connect_timeout = 300ms;
  config.auth_timeout = 300ms;
  return config;
}

LanRoomAddress loopback(std::uint16_t port) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  return {endpoint, lan_host_text(endpoint)};
}

// Port 0 lets the kernel choose a free port, so tests read the real one back from
// local_endpoint(). The server is declared after the runtime it runs on, and so is released before
// it.
class RoomClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = LanRoomServer::start(runtime_.executor(), {asio::ip::make_address("127.0.0.1"), 0}, kRoom, kToken);
    ASSERT_TRUE(started);
    server_ = *started;
  }
  void TearDown() override { server_->stop_and_wait(); }

  // Runs the connect coroutine on the runtime and blocks the test thread until it has a link or an
  // error. Only the port, token and config vary; the room is the fixture's own kRoom.
  Result<LanRoomLink> connect(std::uint16_t port, const std::string& token = kToken,
                              LanRoomClientConfig config = quick()) {
    return runtime_.block_on(connect_lan_room(runtime_.executor(), loopback(port), kRoom, token, config));
  }

  // Connects to the fixture's server and starts a session whose events reach the log as the event
  // name, a space and the JSON. For id "aaaa" the name is "lan-signaling-aaaa". Tests declare the
  // log before the session, so the log is destroyed after the session handle.
  std::shared_ptr<LanRoomSession> join(const std::string& id, EventLog& log) {
    auto link = connect(server_->local_endpoint().port());
    EXPECT_TRUE(link) << link.error().text();
    return LanRoomSession::start(std::move(*link), "lan-signaling-" + id, log.sink());
  }

  Runtime runtime_{2, 1};
  std::shared_ptr<LanRoomServer> server_;
};

TEST_F(RoomClientTest, TwoMembersSubscribePublishAndReceive) {
  EventLog a_events;
  EventLog b_events;
  auto a = join("aaaa", a_events);
  auto b = join("bbbb", b_events);
  // b subscribes, then calls on the "ack" topic until a (subscribed there) hears it;
  // b's subscription was handled before any of those calls.
  ASSERT_TRUE(a->try_send(R"({"kind":"subscribe","topic":"ack"})"));
  ASSERT_TRUE(b->try_send(R"({"kind":"subscribe","topic":"room"})"));
  // The two subscriptions travel on separate connections, so early calls may reach the server
  // before a is subscribed and go unheard. With 100 tries of up to 30 ms each, the loop gives up
  // after about 3 s.
  for (int i = 0; i < 100 && a_events.events().empty(); ++i) {
    ASSERT_TRUE(b->try_send(R"({"kind":"publish","topic":"ack","data":"ready"})"));
    a_events.wait_for(1, 30ms);
  }
  ASSERT_FALSE(a_events.events().empty());
  EXPECT_EQ(a_events.events()[0], R"(lan-signaling-aaaa {"data":"ready","kind":"message","topic":"ack"})");
  // Several "ready" messages may have arrived by now, so the check for a's own publication counts
  // from this number and not from zero.
  const std::size_t heard = a_events.events().size();

  // The data is a JSON string that itself contains JSON. It has to arrive with its inner quotes
  // still escaped, as text and not as a nested object.
  ASSERT_TRUE(a->try_send(R"({"kind":"publish","topic":"room","data":"{\"sdp\":\"offer\"}"})"));
  ASSERT_EQ(b_events.wait_for(1).size(), 1u);
  EXPECT_EQ(b_events.events()[0], R"(lan-signaling-bbbb {"data":"{\"sdp\":\"offer\"}","kind":"message","topic":"room"})");
  EXPECT_EQ(a_events.events().size() - heard, 0u);  // never its own publication
  EXPECT_TRUE(a->running());
  EXPECT_TRUE(b->running());
}

TEST_F(RoomClientTest, AWrongTokenIsRefused) {
  // This token has a valid form, 64 lowercase hex digits, but another value, so it is the
  // authentication that fails.
  auto link = connect(server_->local_endpoint().port(), std::string(64, 'e'));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "LAN authentication failed");
}

TEST_F(RoomClientTest, ARefusedConnectionIsReported) {
  std::uint16_t closed_port = 0;
  {
    // The listener exists only to obtain a port number. Once the block closes it nothing listens
    // there, and the kernel refuses the connection at once.
    RawListener listener;
    closed_port = listener.port();
  }
  auto link = connect(closed_port);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "Could not connect to the LAN host; check the VPN and firewall");
}

TEST_F(RoomClientTest, AServerThatNeverAnswersTheHandshakeTimesOut) {
  RawListener listener;  // the kernel completes TCP; nobody answers the upgrade
  // The upgrade counts as part of connecting: TCP is already up here, yet the text is the
  // connection timeout and not the "LAN authentication timed out" that a silent host gets after
  // the upgrade.
  auto link = connect(listener.port());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "LAN host connection timed out; check the VPN and firewall");
}

TEST_F(RoomClientTest, SessionEndsWhenTheRoomStops) {
  EventLog log;
  auto session = join("cccc", log);
  server_->stop_and_wait();
  const auto events = log.wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"(lan-signaling-cccc {"kind":"closed"})");
  // The event may be logged a moment before running() turns false, so this polls instead of
  // checking once.
  EXPECT_TRUE(eventually([&] { return !session->running(); }));
  EXPECT_FALSE(session->try_send(R"({"kind":"subscribe","topic":"a"})"));
}

// ---- Against a scripted server ------------------------------------------------------

// Serves one connection on a thread: answers the handshake, reads the auth frame,
// then runs `script` with the socket and the frame stream.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd, FrameStream& stream)>;

  // The thread starts in the constructor body, when the listener, mutex and condition variable it
  // uses are already built. If accept yields no descriptor the thread ends without running the
  // script, and request() and auth() stay empty.
  explicit ScriptedServer(Script script) {
    thread_ = std::thread([this, script = std::move(script)] {
      testing::Fd fd = listener_.accept();
      if (!fd) return;
      FrameStream stream(fd.get());
      std::string request = RawListener::answer_handshake(fd.get(), stream);
      const auto auth = stream.next(3s);
      {
        // The results are stored before the script runs. A script that sends the ready frame
        // therefore guarantees that a test whose connect succeeded can read request() and auth()
        // without further waiting.
        std::lock_guard lock(mutex_);
        request_ = std::move(request);
        auth_ = auth.payload;
        auth_masked_ = auth.masked;
      }
      script(fd.get(), stream);
      // Keep the connection until the test is done with it.
      std::unique_lock lock(mutex_);
      // Returning would destroy fd and hang up, and the "silence" case would then see a closed
      // connection in place of a timeout. The predicate covers a destructor that set done_ before
      // this wait began.
      finished_.wait(lock, [&] { return done_; });
    });
  }
  // Releases the thread and joins it. The join also waits for the script to return, so a script
  // must end by itself, and whatever it captures by reference must be declared before the server.
  ~ScriptedServer() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_all();
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }
  std::string auth() {
    std::lock_guard lock(mutex_);
    return auth_;
  }
  bool auth_masked() {
    std::lock_guard lock(mutex_);
    return auth_masked_;
  }

 private:
  RawListener listener_;
  std::string request_;
  std::string auth_;
  bool auth_masked_ = false;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::thread thread_;
};

// 0x81 is a final text frame in WebSocket terms; the tests also use 0x82 for binary, 0x88 for
// close and 0x89 for ping. The last argument leaves the frame unmasked, as the protocol requires
// of a server.
void send_server_text(int fd, std::string_view text) { testing::send_all(fd, testing::encode_frame(0x81, text, false)); }

// One thing the host may do after reading the auth frame, and the exact error text that
// connect_lan_room must give for it.
struct AuthCase {
  const char* name;
  std::function<void(int)> reply;
  const char* error;
};

class AuthReply : public ::testing::TestWithParam<AuthCase> {};

// The reply runs on the server's thread once the auth frame has been read, so each case tests the
// wait for the ready frame and nothing earlier.
TEST_P(AuthReply, OnlyTheExactReadyFrameAdmits) {
  Runtime runtime(2, 1);
  ScriptedServer server([&](int fd, FrameStream&) { GetParam().reply(fd); });
  auto link = runtime.block_on(connect_lan_room(runtime.executor(), loopback(server.port()), kRoom, kToken, quick()));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), GetParam().error);
}

// The ready frame is compared as bytes: the two spaced variants parse to the same JSON and are
// still refused. The right bytes in a binary frame fail too, and so does a ping sent first. Only
// silence runs into the 300 ms auth_timeout and gets the other text; a hang-up counts as a failed
// authentication.
INSTANTIATE_TEST_SUITE_P(
    Table, AuthReply,
    ::testing::Values(
        AuthCase{"spaced_ready", [](int fd) { send_server_text(fd, R"({"kind": "ready"})"); }, "LAN authentication failed"},
        AuthCase{"reordered_ready", [](int fd) { send_server_text(fd, R"({ "kind":"ready"})"); }, "LAN authentication failed"},
        AuthCase{"other_text", [](int fd) { send_server_text(fd, R"({"kind":"message"})"); }, "LAN authentication failed"},
        AuthCase{"ping_first", [](int fd) { testing::send_all(fd, testing::encode_frame(0x89, "", false)); }, "LAN authentication failed"},
        AuthCase{"binary_ready", [](int fd) { testing::send_all(fd, testing::encode_frame(0x82, R"({"kind":"ready"})", false)); }, "LAN authentication failed"},
        AuthCase{"close", [](int fd) { testing::send_all(fd, testing::encode_frame(0x88, "", false)); }, "LAN authentication failed"},
        AuthCase{"hang_up", [](int fd) { ::shutdown(fd, SHUT_RDWR); }, "LAN authentication failed"},
        AuthCase{"silence", [](int) {}, "LAN authentication timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RoomClientWire, HandshakeAndAuthFrameAreExact) {
  Runtime runtime(2, 1);
  ScriptedServer server([](int fd, FrameStream&) { send_server_text(fd, R"({"kind":"ready"})"); });
  auto link = runtime.block_on(connect_lan_room(runtime.executor(), loopback(server.port()), kRoom, kToken, quick()));
  ASSERT_TRUE(link) << link.error().text();
  const std::string request = server.request();
  EXPECT_TRUE(request.starts_with("GET / HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos) << request;
  // The client offers neither a subprotocol nor an extension such as compression, so a header for
  // either one would be a change on the wire.
  EXPECT_EQ(request.find("Sec-WebSocket-Protocol"), std::string::npos);
  EXPECT_EQ(request.find("Sec-WebSocket-Extensions"), std::string::npos);
  // This compares the whole payload, so the key order kind, room, token and the absence of spaces
  // are fixed as well.
  EXPECT_EQ(server.auth(), R"({"kind":"auth","room":")" + kRoom + R"(","token":")" + kToken + "\"}");
  EXPECT_TRUE(server.auth_masked());
}

TEST(RoomClientWire, AWrongAcceptKeyIsAFailedConnection) {
  Runtime runtime(2, 1);
  testing::RawListener listener;
  std::thread peer([&] {
    testing::Fd fd = listener.accept();
    FrameStream stream(fd.get());
    // The status line and the upgrade headers are right, and only the accept value does not match
    // the key the client sent. The refusal must therefore come from checking that value.
    RawListener::answer_handshake(fd.get(), stream,
                                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n");
    // Keeps the connection open for up to 1 s, longer than the client's 300 ms limits, so that the
    // client fails on the key and not on a hang-up.
    stream.next(1s);
  });
  auto link = runtime.block_on(connect_lan_room(runtime.executor(), loopback(listener.port()), kRoom, kToken, quick()));
  // The join comes before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable would terminate the process.
  peer.join();
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "Could not connect to the LAN host; check the VPN and firewall");
}

// A session on a scripted server: the script runs after the ready frame was sent.
struct ScriptedSession {
  explicit ScriptedSession(ScriptedServer::Script script, LanRoomClientConfig config = quick())
      : server([script = std::move(script)](int fd, FrameStream& stream) {
          send_server_text(fd, R"({"kind":"ready"})");
          script(fd, stream);
        }) {
    auto link = runtime.block_on(connect_lan_room(runtime.executor(), loopback(server.port()), kRoom, kToken, config));
    EXPECT_TRUE(link) << link.error().text();
    session = LanRoomSession::start(std::move(*link), "lan-signaling-s1", log.sink(), config);
  }
  // Members are destroyed in reverse order: the session handle goes first, then the server, which
  // joins its script thread, then the log and the runtime. Test locals captured by a script are
  // declared before the ScriptedSession and so outlive that join.
  Runtime runtime{2, 1};
  EventLog log;
  ScriptedServer server;
  std::shared_ptr<LanRoomSession> session;
};

TEST(RoomClientSession, PingsAtOnceAnswersPingsAndWritesQueuedTextsUnchanged) {
  std::mutex seen_mutex;
  std::vector<testing::Received> seen;
  std::atomic<bool> ponged{false};
  ScriptedSession s([&](int fd, FrameStream& stream) {
    auto keep = [&](testing::Received got) {
      std::lock_guard lock(seen_mutex);
      seen.push_back(std::move(got));
    };
    keep(stream.next(3s));  // the first ping, at once
    testing::send_all(fd, testing::encode_frame(0x89, "abc", false));
    keep(stream.next(3s));  // the pong
    ponged = true;
    keep(stream.next(3s));  // the queued text
  });
  // The odd spacing shows that the session writes the text as given. Parsing and dumping it again
  // would remove the spaces and sort the keys.
  const std::string text = "{ \"kind\" : \"publish\", \"topic\":\"t\", \"data\":\"x\" }";
  // The text is queued only after the host has read the pong, which fixes the order of the three
  // frames in seen.
  ASSERT_TRUE(eventually([&] { return ponged.load(); }));
  ASSERT_TRUE(s.session->try_send(text));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen_mutex);
    return seen.size() == 3;
  }));
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(seen[0].kind, Got::Ping);
  EXPECT_TRUE(seen[0].payload.empty());
  EXPECT_TRUE(seen[0].masked);
  EXPECT_EQ(seen[1].kind, Got::Pong);
  EXPECT_EQ(seen[1].payload, "abc");
  EXPECT_EQ(seen[2].kind, Got::Text);
  EXPECT_EQ(seen[2].payload, text);
  EXPECT_TRUE(seen[2].masked);
}

// A hostile host sends Pings and reads nothing: the session owes it at most one
// Pong, the latest Ping's.
TEST(RoomClientSession, PingsFromAHostThatNeverReadsOweAtMostOnePong) {
  constexpr int kBatches = 320;
  constexpr int kPerBatch = 1000;
  std::atomic<bool> read_now{false};
  std::atomic<int> last_pong{-1};
  std::atomic<int> pongs{0};
  std::atomic<bool> read_all{false};
  const std::int64_t before = testing::resident_bytes();
  LanRoomClientConfig config = quick();
  config.write_timeout = 60s;  // the host is slow here, not gone
  ScriptedSession s(
      [&](int fd, FrameStream& stream) {
        for (int b = 0; b < kBatches; ++b) {
          // Each batch continues the numbering: batch 2 starts at 2000, and the last Ping of all
          // is 320 * 1000 - 1 = 319999. A failed send ends the script early.
          if (!testing::send_all(fd, testing::numbered_pings(b * kPerBatch, kPerBatch, false))) return;
        }
        send_server_text(fd, R"({"data":"end","kind":"message","topic":"t"})");
        // Blocks until the test sets read_now, so nothing is read from the session while its
        // memory is being measured.
        read_now.wait(false);
        for (;;) {
          // Half a second without a frame gives a kind other than Ping or Pong and ends the loop,
          // which is how the script knows that it has read everything.
          const auto got = stream.next(500ms);
          if (got.kind == Got::Ping) continue;  // the session's own
          if (got.kind != Got::Pong) break;
          last_pong = std::stoi(got.payload);
          ++pongs;
        }
        read_all = true;
      },
      config);
  // The event comes after every Ping was handled.
  ASSERT_EQ(s.log.wait_for(1, 30s).size(), 1u);
  // Measured before the host starts to read, while any Pongs the session owes are still held in
  // memory. The limit below is 8 << 20 bytes, or 8 MiB.
  const std::int64_t grown = testing::resident_bytes() - before;
  read_now = true;
  read_now.notify_all();
  // Owing every Pong the sockets do not hold would take about 40 MB here.
  EXPECT_LT(grown, 8 << 20) << "resident memory grew by " << grown << " bytes";
  ASSERT_TRUE(eventually([&] { return read_all.load(); }, 30s));
  // The last Pong must answer Ping 319999, the latest one. Fewer Pongs than Pings shows that older
  // ones were replaced and not queued.
  EXPECT_EQ(last_pong.load(), kBatches * kPerBatch - 1);
  EXPECT_LT(pongs.load(), kBatches * kPerBatch);
  EXPECT_TRUE(s.session->running());
}

// A host that stops reading while the session has output for it: the write runs
// out of time and the session ends as if the host had gone.
TEST(RoomClientSession, AHostThatTakesNothingEndsTheSession) {
  LanRoomClientConfig config = quick();
  config.write_timeout = 300ms;
  // The script returns at once, but ScriptedServer keeps the socket open until its destructor. The
  // host is thus connected and reads nothing more, which is different from a hang-up.
  ScriptedSession s(
      [&](int, FrameStream&) {},
      config);
  const std::string data(60000, 'x');
  const std::string text = R"({"kind":"publish","topic":"t","data":")" + data + "\"}";
  // Far more than the sockets between the two hold, a bounded number of times.
  for (int i = 0; i < 400 && s.session->running(); ++i) {
    if (!s.session->try_send(text)) {
      ASSERT_TRUE(eventually([&] { return !s.session->running() || s.session->try_send(text); }));
    }
  }
  EXPECT_TRUE(eventually([&] { return !s.session->running(); }));
  EXPECT_EQ(s.log.wait_for(1).back(), R"(lan-signaling-s1 {"kind":"closed"})");
}

TEST(RoomClientSession, EmitsOnlyMessageObjectsThenClosedOnceAndSendsAnEmptyClose) {
  testing::Received close;
  std::atomic<bool> got_close{false};
  ScriptedSession s([&](int fd, FrameStream& stream) {
    stream.next(3s);  // ping
    // None of the next four texts may end the session or give an event: a second ready, text that
    // is not JSON, a kind that is not a string, and an array.
    send_server_text(fd, R"({"kind":"ready"})");
    send_server_text(fd, "not json");
    send_server_text(fd, R"({"kind":5})");
    send_server_text(fd, R"(["message"])");
    send_server_text(fd, R"({"topic":"t","kind":"message","extra":[1,2.5,null]})");
    testing::send_all(fd, testing::encode_frame(0x88, "", false));
    // Plain memory written by the script's thread. The atomic store that follows publishes it, and
    // the test reads it only after seeing got_close true.
    close = stream.next(3s);
    got_close = true;
  });
  const auto events = s.log.wait_for(2);
  ASSERT_EQ(events.size(), 2u);
  // Unknown fields are kept, but the object is written out anew: nlohmann::json sorts keys, so
  // "extra" now comes before "kind" and "topic".
  EXPECT_EQ(events[0], R"(lan-signaling-s1 {"extra":[1,2.5,null],"kind":"message","topic":"t"})");
  EXPECT_EQ(events[1], R"(lan-signaling-s1 {"kind":"closed"})");
  ASSERT_TRUE(eventually([&] { return got_close.load(); }));
  EXPECT_EQ(close.kind, Got::Close);
  EXPECT_TRUE(close.payload.empty());
  EXPECT_TRUE(close.masked);
  EXPECT_FALSE(s.session->running());
  EXPECT_FALSE(s.session->try_send(R"({"kind":"subscribe","topic":"a"})"));
  EXPECT_EQ(s.log.events().size(), 2u);
}

struct EndingCase {
  const char* name;
  std::function<void(int)> act;
};

class SessionEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(SessionEnding, EmitsClosed) {
  ScriptedSession s([&](int fd, FrameStream& stream) {
    // Waiting for the first ping shows that the session is running, so the act ends a session and
    // does not disturb the connect step.
    stream.next(3s);
    GetParam().act(fd);
  });
  const auto events = s.log.wait_for(1);
  // Exactly one event: the offending frame itself must not be passed on as a message.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"(lan-signaling-s1 {"kind":"closed"})");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionEnding,
    ::testing::Values(
        EndingCase{"hang_up", [](int fd) { ::shutdown(fd, SHUT_RDWR); }},
        EndingCase{"binary", [](int fd) { testing::send_all(fd, testing::encode_frame(0x82, "b", false)); }},
        EndingCase{"masked_frame", [](int fd) { testing::send_all(fd, testing::encode_frame(0x81, "{}", true)); }},
        EndingCase{"text_over_128KiB", [](int fd) {
          // One byte over kLanMaxMessageBytes, the smallest size that has to be refused.
          testing::send_all(fd, testing::encode_frame(0x81, std::string(kLanMaxMessageBytes + 1, ' '), false));
        }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RoomClientSession, CancelEndsWithoutClosedEventOrCloseFrame) {
  std::string ending;
  std::atomic<bool> ended{false};
  ScriptedSession s([&](int fd, FrameStream& stream) {
    stream.next(3s);  // ping
    (void)fd;
    // Records each frame until the connection ends, so that the exact result "eof" proves no Close
    // frame was sent first. One stray frame would give "frame;eof".
    for (;;) {
      const auto got = stream.next(3s);
      if (got.kind == Got::Eof || got.kind == Got::Timeout) {
        ending += got.kind == Got::Eof ? "eof" : "timeout";
        break;
      }
      ending += "frame;";
    }
    ended = true;
  });
  s.session->cancel();
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_EQ(ending, "eof");
  EXPECT_FALSE(s.session->running());
  // A local cancel is silent, unlike the endings caused by the host, each of which logs a closed
  // event.
  EXPECT_TRUE(s.log.events().empty());
}

TEST(RoomClientSession, PingsEveryPeriod) {
  std::atomic<int> pings{0};
  LanRoomClientConfig config = quick();
  config.ping_period = 20ms;
  ScriptedSession s(
      [&](int, FrameStream& stream) {
        // The first ping comes at once and the others 20 ms apart, so the third is due after about
        // 40 ms. Any other frame, or 3 s of silence, stops the count and fails the test.
        while (pings < 3) {
          const auto got = stream.next(3s);
          if (got.kind != Got::Ping) break;
          ++pings;
        }
      },
      config);
  EXPECT_TRUE(eventually([&] { return pings.load() >= 3; }));
}

}  // namespace
}  // namespace pexolan::lan
