// The LAN room server engine on 127.0.0.1, driven by raw WebSocket clients:
// admission, relay, the protocol's limits and violations, the connection limit,
// queue overflow, stopping, and accept errors.
#include "common/runtime.h"
#include "lan/lan_signaling_protocol.h"
#include "lan/lan_signaling_server.h"
#include "lan_signaling_test_peer.h"
#include "platform/win/machine/clock.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fcntl.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pexolan::lan {
namespace {

using namespace std::chrono_literals;
using testing::Got;
using testing::RawClient;

using testing::kRoom;
using testing::kToken;

// The frame builders paste their arguments in unescaped, so the caller must pass text that is
// valid inside a JSON string. Topics are not checked either, which lets the violation tests send
// bad ones.
std::string subscribe_frame(std::string_view topic) { return std::string(R"({"kind":"subscribe","topic":")") + std::string(topic) + "\"}"; }
std::string unsubscribe_frame(std::string_view topic) { return std::string(R"({"kind":"unsubscribe","topic":")") + std::string(topic) + "\"}"; }
std::string publish_frame(std::string_view topic, std::string_view data) {
  return std::string(R"({"kind":"publish","topic":")") + std::string(topic) + R"(","data":")" + std::string(data) + "\"}";
}
// The exact text a subscriber should get, with the keys in the server's order. It fits only data
// that needs no escaping, since nothing is escaped here.
std::string message(std::string_view topic, std::string_view data) {
  return std::string(R"({"data":")") + std::string(data) + R"(","kind":"message","topic":")" + std::string(topic) + "\"}";
}

using testing::eventually;

// Runs a fresh server for each test. The rate window follows the manual clock and moves only when
// a test advances it, whereas the handshake and authentication timeouts pass in real time: tests
// wait for them without touching the clock.
class RoomServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override {
    // `server_` is null when start() failed in SetUp.
    if (server_) server_->stop_and_wait();
  }

  void start(LanRoomServerConfig config) {
    config.clock = clock_;
    // A timeout of 5 s is taken as not chosen by the test and shortened, so that the timeout tests
    // end quickly. A test that wants a longer one must set another value, as
    // OnlyMembersCountAgainstTheCap does with 30 s.
    if (config.handshake_timeout == std::chrono::seconds(5)) config.handshake_timeout = 300ms;
    if (config.auth_timeout == std::chrono::seconds(5)) config.auth_timeout = 300ms;
    // Port 0 lets the system pick a free port, so tests can run side by side; port() reads back
    // the one it chose.
    auto started = LanRoomServer::start(runtime_.executor(), {asio::ip::make_address("127.0.0.1"), 0}, kRoom,
                                        kToken, std::move(config));
    ASSERT_TRUE(started) << started.error().text();
    server_ = *started;
  }

  std::uint16_t port() const { return server_->local_endpoint().port(); }

  // A connection admitted to the room, subscribed to `topics`.
  RawClient member(std::vector<std::string> topics = {}) {
    RawClient client = RawClient::connect(port());
    // EXPECT and not ASSERT, because ASSERT macros need a function that returns void.
    EXPECT_TRUE(client.join(kRoom, kToken));
    // The server sends no answer to a subscribe, so the subscriptions may not be in place when
    // this returns. Call sync() before another connection publishes to them.
    for (const auto& topic : topics) client.send_text(subscribe_frame(topic));
    return client;
  }

  // Makes sure everything `client` sent so far was handled (the server handles one
  // connection's messages in order): a publish on a private topic reaches `probe`.
  void sync(RawClient& client, RawClient& probe, const std::string& probe_topic) {
    // This publish counts as one of `client`'s 128 messages in the window. `probe` must have
    // nothing unread, because the very next message it receives is compared.
    client.send_text(publish_frame(probe_topic, "sync"));
    const auto got = probe.receive();
    ASSERT_EQ(got.kind, Got::Text);
    ASSERT_EQ(got.payload, message(probe_topic, "sync"));
  }

  // Members are destroyed in reverse order, so the runtime must stay first: the server runs on its
  // executor and has to go before it.
  Runtime runtime_{2, 1};
  std::shared_ptr<win::ManualClock> clock_ = std::make_shared<win::ManualClock>();
  std::shared_ptr<LanRoomServer> server_;
};

// ---- Admission -------------------------------------------------------------------

TEST_F(RoomServerTest, AdmitsOnAnyPathWithTheExactReadyText) {
  // The path and query play no part in admission, and the token stands before the room to show
  // that the key order is free too.
  RawClient client = RawClient::connect(port());
  ASSERT_TRUE(client.handshake("/any/path?x=1"));
  client.send_text(R"({"token":")" + kToken + R"(","kind":"auth","room":")" + kRoom + "\"}");
  const auto reply = client.receive();
  EXPECT_EQ(reply.kind, Got::Text);
  EXPECT_EQ(reply.payload, R"({"kind":"ready"})");
  EXPECT_FALSE(reply.masked);
  // Polled, because the member count can lag behind the ready reply.
  EXPECT_TRUE(eventually([&] { return server_->room_members() == 1; }));
}

// `first` is sent as the first text message after the handshake, in place of a proper auth frame.
struct RefusalCase {
  const char* name;
  std::string first;
};

// RoomServerTest already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class AuthRefusal : public RoomServerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AuthRefusal, IsAnsweredWithACloseFrameWithoutCode) {
  RawClient client = RawClient::connect(port());
  ASSERT_TRUE(client.handshake());
  client.send_text(GetParam().first);
  // The ending is the same for a wrong token, a wrong room and plain garbage, so the client cannot
  // tell which check it failed.
  EXPECT_EQ(client.read_to_end(), "close;eof");
  EXPECT_EQ(server_->room_members(), 0u);
}

// The first two rows have a well-formed id or token that is simply not this room's, so they pass
// the format rules and fail on the comparison. The others break the format, the order or the Frame
// rules.
INSTANTIATE_TEST_SUITE_P(
    Table, AuthRefusal,
    ::testing::Values(
        RefusalCase{"wrong_token", R"({"kind":"auth","room":")" + kRoom + R"(","token":")" + std::string(64, 'f') + "\"}"},
        RefusalCase{"wrong_room", R"({"kind":"auth","room":")" + std::string(32, 'f') + R"(","token":")" + kToken + "\"}"},
        RefusalCase{"upper_case_room", R"({"kind":"auth","room":"0123456789ABCDEF0123456789ABCDEF","token":")" + kToken + "\"}"},
        RefusalCase{"short_token", R"({"kind":"auth","room":")" + kRoom + R"(","token":")" + kToken.substr(1) + "\"}"},
        RefusalCase{"not_auth_first", subscribe_frame("a")},
        RefusalCase{"not_a_frame", "hello"},
        RefusalCase{"auth_with_extra_key", R"({"kind":"auth","room":")" + kRoom + R"(","token":")" + kToken + R"(","x":"y"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Before authentication a text that is refused gets a Close frame, but any other message type just
// ends the connection. Even a Ping gets no Pong here. Each type needs its own connection, since
// the first message ends it.
TEST_F(RoomServerTest, NonTextFirstMessagesEndWithoutCloseFrame) {
  for (const std::string& frame : {testing::encode_frame(0x82, "bin"), testing::encode_frame(0x89, "ping"),
                                   testing::encode_frame(0x8a, ""), testing::encode_frame(0x88, "")}) {
    RawClient client = RawClient::connect(port());
    ASSERT_TRUE(client.handshake());
    client.send_raw(frame);
    EXPECT_EQ(client.read_to_end(), "eof");
  }
}

// The authentication timeout runs in real time, so the test just waits; the client did finish its
// handshake, which separates this from the next test.
TEST_F(RoomServerTest, SilenceAfterHandshakeEndsWithoutCloseFrame) {
  RawClient client = RawClient::connect(port());
  ASSERT_TRUE(client.handshake());
  EXPECT_EQ(client.read_to_end(), "eof");  // auth timeout (300 ms here)
}

// The headers lack their closing blank line, so the server keeps waiting until the handshake
// timeout. The result "eof" shows that no HTTP error or Close frame was sent first.
TEST_F(RoomServerTest, NoHandshakeWithinTheLimitEndsWithNothingSent) {
  RawClient client = RawClient::connect(port());
  client.send_raw("GET / HTTP/1.1\r\nHost: x\r\n");  // never finished
  EXPECT_EQ(client.read_to_end(), "eof");
}

TEST_F(RoomServerTest, InvalidUpgradeGetsNoAnswer) {
  RawClient client = RawClient::connect(port());
  // The blank line makes this request complete, but it has none of the headers that ask for a
  // WebSocket upgrade.
  client.send_raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read_to_end(), "eof");
}

// ---- Relay -----------------------------------------------------------------------

TEST_F(RoomServerTest, PublicationsReachOtherSubscribersNeverThePublisher) {
  RawClient a = member({"chat"});
  RawClient b = member({"chat"});
  RawClient c = member({"other"});
  RawClient probe = member({"probe"});
  // All three subscriptions must be in place before the first publish. Otherwise a missing message
  // could mean a late subscribe and not a relay rule.
  sync(a, probe, "probe");
  sync(b, probe, "probe");
  sync(c, probe, "probe");

  a.send_text(publish_frame("chat", "from a"));
  b.send_text(publish_frame("chat", "from b"));
  // Each of the two can receive only the other's message, so it doesn't matter which publish the
  // server handles first.
  EXPECT_EQ(b.receive().payload, message("chat", "from a"));
  EXPECT_EQ(a.receive().payload, message("chat", "from b"));
  // Nothing else arrives: not the own publication, nothing on other topics.
  sync(a, probe, "probe");
  // After these syncs the server has handled both publications, so the short waits below need to
  // cover only the delivery of a wrong copy.
  sync(b, probe, "probe");
  EXPECT_EQ(a.receive(100ms).kind, Got::Timeout);
  EXPECT_EQ(b.receive(100ms).kind, Got::Timeout);
  EXPECT_EQ(c.receive(100ms).kind, Got::Timeout);
}

TEST_F(RoomServerTest, PublisherWithoutSubscriptionReachesSubscribersInOrder) {
  RawClient listener = member({"t1", "t2"});
  RawClient probe = member({"probe"});
  sync(listener, probe, "probe");
  RawClient publisher = member();
  // Odd numbers go to t1 and even ones to t2. The listener must see 0 to 19 in sequence, so the
  // order holds across topics and not just within one.
  for (int i = 0; i < 20; ++i) publisher.send_text(publish_frame(i % 2 ? "t1" : "t2", std::to_string(i)));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(listener.receive().payload, message(i % 2 ? "t1" : "t2", std::to_string(i)));
}

TEST_F(RoomServerTest, DataIsRelayedWithStandardEscapes) {
  RawClient listener = member({"t"});
  RawClient probe = member({"probe"});
  sync(listener, probe, "probe");
  RawClient publisher = member();
  publisher.send_text(R"({"kind":"publish","topic":"t","data":"q\"\\\n\u0001\u00e9/"})");
  EXPECT_EQ(listener.receive().payload, "{\"data\":\"q\\\"\\\\\\n\\u0001\xC3\xA9/\",\"kind\":\"message\",\"topic\":\"t\"}");
}

// Repeated subscribes and unsubscribes of topics not held must neither fail nor use up one of the
// two places. If the second "a" counted, or "b" were not released, the 96-byte topic would be a
// third one and end the connection.
TEST_F(RoomServerTest, SubscriptionRulesAtTheirLimits) {
  RawClient listener = member({"a", "b"});
  listener.send_text(subscribe_frame("a"));   // already held: accepted, nothing changes
  listener.send_text(unsubscribe_frame("zz"));  // not held: accepted
  listener.send_text(unsubscribe_frame("b"));
  listener.send_text(subscribe_frame(std::string(96, 'L')));  // two held again, the longest topic
  RawClient probe = member({"probe"});
  sync(listener, probe, "probe");
  RawClient publisher = member();
  // Published first on purpose: if the unsubscribe had no effect, "gone" would be the first
  // message received, so no waiting for silence is needed.
  publisher.send_text(publish_frame("b", "gone"));
  publisher.send_text(publish_frame(std::string(96, 'L'), "long"));
  publisher.send_text(publish_frame("a", std::string(kLanMaxDataBytes, 'd')));
  EXPECT_EQ(listener.receive().payload, message(std::string(96, 'L'), "long"));
  EXPECT_EQ(listener.receive().payload, message("a", std::string(kLanMaxDataBytes, 'd')));
}

TEST_F(RoomServerTest, TextMessageOfExactly128KiBIsRead) {
  RawClient listener = member({"t"});
  RawClient probe = member({"probe"});
  sync(listener, probe, "probe");
  RawClient publisher = member();
  std::string frame = publish_frame("t", "x");
  // Pads with spaces before the closing brace. They are legal JSON white space, so the message
  // grows to exactly the limit while the frame stays valid and its data stays one byte long.
  frame.insert(frame.size() - 1, std::string(kLanMaxMessageBytes - frame.size(), ' '));
  ASSERT_EQ(frame.size(), kLanMaxMessageBytes);
  publisher.send_text(frame);
  EXPECT_EQ(listener.receive().payload, message("t", "x"));
}

// ---- Violations --------------------------------------------------------------------

struct ServerViolationCase {
  const char* name;
  std::vector<std::string> texts;  // sent after admission, in order
};

// The texts are sent in order on one admitted connection, and the last one is what breaks a rule;
// the earlier ones in "third_topic" are accepted.
class AdmittedViolation : public RoomServerTest, public ::testing::WithParamInterface<ServerViolationCase> {};

TEST_P(AdmittedViolation, EndsTheConnectionWithACloseFrameWithoutCode) {
  RawClient watcher = member({"t"});
  RawClient client = member();
  for (const auto& text : GetParam().texts) client.send_text(text);
  EXPECT_EQ(client.read_to_end(), "close;eof");
  // The one member left is `watcher`: the offender's place must be given up, and the others must
  // not be touched.
  EXPECT_TRUE(eventually([&] { return server_->room_members() == 1; }));
  // The room carries on.
  RawClient other = member();
  other.send_text(publish_frame("t", "still here"));
  EXPECT_EQ(watcher.receive().payload, message("t", "still here"));
}

// "second_auth" carries the right room and token and is still refused, because auth is valid only
// as the first message. "unsubscribe_bad_topic" shows that the topic is checked before it is
// looked up: a well-formed topic that is not held would be accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, AdmittedViolation,
    ::testing::Values(
        ServerViolationCase{"not_a_frame", {"{}"}},
        ServerViolationCase{"publish_with_room_key", {R"({"kind":"publish","topic":"t","data":"x","room":"r"})"}},
        ServerViolationCase{"second_auth", {R"({"kind":"auth","room":")" + kRoom + R"(","token":")" + kToken + "\"}"}},
        ServerViolationCase{"topic_of_97_bytes", {subscribe_frame(std::string(97, 'a'))}},
        ServerViolationCase{"empty_topic", {subscribe_frame("")}},
        ServerViolationCase{"topic_with_hyphen", {subscribe_frame("a-b")}},
        ServerViolationCase{"unsubscribe_bad_topic", {unsubscribe_frame("a b")}},
        ServerViolationCase{"publish_bad_topic", {publish_frame("a.b", "x")}},
        ServerViolationCase{"data_of_65537_bytes", {publish_frame("t", std::string(kLanMaxDataBytes + 1, 'd'))}},
        ServerViolationCase{"third_topic", {subscribe_frame("a"), subscribe_frame("b"), subscribe_frame("c")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoomServerTest, OversizedOrBinaryMessagesEndTheConnection) {
  {
    RawClient client = member();
    std::string frame = publish_frame("t", "x");
    // One byte over the limit, again made of white space, so the size is the only thing wrong with
    // this frame.
    frame.insert(frame.size() - 1, std::string(kLanMaxMessageBytes + 1 - frame.size(), ' '));
    client.send_text(frame);
    const std::string ending = client.read_to_end();
    // Whether the Close frame outruns the reset of unread data is up to the kernel.
    EXPECT_TRUE(ending == "close;eof" || ending == "eof") << ending;
  }
  {
    // Data within 65536 bytes whose escaped form exceeds 128 KiB.
    RawClient client = member();
    std::string escaped;
    // Each escape takes 6 bytes on the wire and decodes to 1: 30000 of them make 180000 bytes of
    // text for 30000 bytes of data. The data limit would accept this, so the message limit must be
    // applied to the text as received.
    for (int i = 0; i < 30000; ++i) escaped += "\\u0001";
    client.send_text(publish_frame("t", escaped));
    const std::string ending = client.read_to_end();
    EXPECT_TRUE(ending == "close;eof" || ending == "eof") << ending;
  }
  {
    RawClient client = member();
    client.send_binary("bytes");
    EXPECT_EQ(client.read_to_end(), "close;eof");
  }
  {
    RawClient client = member();
    // A client's own Close is answered with a Close before the connection ends.
    client.send_close();
    EXPECT_EQ(client.read_to_end(), "close;eof");
  }
  // All four clients above are gone, so no way of ending may leave a connection behind.
  EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
}

TEST_F(RoomServerTest, PingsAreAnsweredAndNotCounted) {
  RawClient client = member();
  // 200 Pings are more than the 128 messages allowed in a window, and the clock stands still, so
  // counting them would end the connection.
  for (int i = 0; i < 200; ++i) client.send_ping("p" + std::to_string(i));
  client.send_pong("ignored");
  for (int i = 0; i < 200; ++i) {
    const auto got = client.receive();
    ASSERT_EQ(got.kind, Got::Pong);
    ASSERT_EQ(got.payload, "p" + std::to_string(i));
  }
  RawClient listener = member({"t"});
  RawClient probe = member({"probe"});
  sync(listener, probe, "probe");
  // Unsubscribing from a topic that isn't held changes nothing but is counted, which makes it a
  // handy filler. These 127 and the publish make exactly 128, so the Pong sent above must not be
  // counted either, nor the auth frame.
  for (int i = 0; i < 127; ++i) client.send_text(unsubscribe_frame("x"));
  client.send_text(publish_frame("t", "128th"));
  EXPECT_EQ(listener.receive().payload, message("t", "128th"));
}

TEST_F(RoomServerTest, The129thTextMessageInOneWindowEndsTheConnection) {
  RawClient listener = member({"t"});
  RawClient probe = member({"probe"});
  sync(listener, probe, "probe");
  RawClient client = member();
  for (int i = 0; i < 127; ++i) client.send_text(unsubscribe_frame("x"));
  client.send_text(publish_frame("t", "128th"));
  // Receiving this proves that the 128th message was accepted, so the ending below is due to the
  // 129th.
  EXPECT_EQ(listener.receive().payload, message("t", "128th"));
  client.send_text(unsubscribe_frame("x"));
  EXPECT_EQ(client.read_to_end(), "close;eof");
}

TEST_F(RoomServerTest, AWholeSecondLaterANewWindowStarts) {
  RawClient listener = member({"t"});
  RawClient probe = member({"probe"});
  sync(listener, probe, "probe");
  RawClient client = member();
  for (int i = 0; i < 127; ++i) client.send_text(unsubscribe_frame("x"));
  client.send_text(publish_frame("t", "first window"));
  // Waits until the first 128 messages are handled. If the clock moved earlier, some of them would
  // be counted in the second window and the numbers below would no longer fit.
  EXPECT_EQ(listener.receive().payload, message("t", "first window"));
  clock_->advance(1s);
  for (int i = 0; i < 127; ++i) client.send_text(unsubscribe_frame("x"));
  client.send_text(publish_frame("t", "second window"));
  EXPECT_EQ(listener.receive().payload, message("t", "second window"));
  // The 129th of the second window: the limit applies again in full after the change.
  client.send_text(unsubscribe_frame("x"));
  EXPECT_EQ(client.read_to_end(), "close;eof");
}

// ---- Connection limit, overflow, stop -------------------------------------------

TEST_F(RoomServerTest, The33rdConnectionIsClosedUntilOneOfThe32MembersEnds) {
  std::vector<RawClient> clients;
  for (std::size_t i = 0; i < kLanMaxConnections; ++i) clients.push_back(member());
  // Polled to be sure the server counts all 32 before the next connection arrives.
  ASSERT_TRUE(eventually([&] { return server_->admitted_connections() == kLanMaxConnections; }));

  RawClient refused = RawClient::connect(port());
  // With the room full the connection ends before the handshake is answered, unlike a client
  // already past its handshake, which is refused at authentication (next test).
  EXPECT_FALSE(refused.handshake());
  EXPECT_EQ(refused.read_to_end(), "eof");

  clients.front().close();
  // The place is free only once the server has noticed the close; connecting sooner could be
  // refused.
  ASSERT_TRUE(eventually([&] { return server_->admitted_connections() == kLanMaxConnections - 1; }));
  RawClient admitted = RawClient::connect(port());
  EXPECT_TRUE(admitted.join(kRoom, kToken));
}

// Connections without the token do not count against the 32: with 31 members and
// many connections still in their handshake, one more member gets in; and the one
// after the 32nd member is refused at its authentication.
TEST_F(RoomServerTest, OnlyMembersCountAgainstTheCap) {
  // The fixture's server has the short timeouts, so it is replaced. It must be stopped first,
  // because start() overwrites `server_`.
  server_->stop_and_wait();
  LanRoomServerConfig config;
  config.handshake_timeout = 30s;  // the silent ones must outlast the checks
  start(std::move(config));
  std::vector<RawClient> clients;
  // Stops at 31, one short of the limit.
  for (std::size_t i = 0; i + 1 < kLanMaxConnections; ++i) clients.push_back(member());
  std::vector<RawClient> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(RawClient::connect(port()));
  ASSERT_TRUE(eventually([&] { return server_->pending_connections() == 4; }));
  RawClient waiting = RawClient::connect(port());
  // This client finishes its handshake while a place is still free, so it gets past the check made
  // on arrival and is stopped only by the one at authentication.
  ASSERT_TRUE(waiting.handshake());
  // The 32nd member gets in with five other connections open: four silent ones and `waiting`.
  clients.push_back(member());
  EXPECT_EQ(server_->admitted_connections(), kLanMaxConnections);
  // The room is full now: the one that waited is refused like a wrong token.
  waiting.send_text(R"({"kind":"auth","room":")" + kRoom + R"(","token":")" + kToken + "\"}");
  EXPECT_EQ(waiting.read_to_end(), "close;eof");
  EXPECT_EQ(server_->admitted_connections(), kLanMaxConnections);
}

TEST_F(RoomServerTest, ASubscriberThatStopsReadingIsDroppedAndTheRoomCarriesOn) {
  RawClient slow = RawClient::connect(testing::loopback_address(port()), 4096);
  ASSERT_TRUE(slow.join(kRoom, kToken));
  slow.send_text(subscribe_frame("t"));
  RawClient fast = member({"t"});
  RawClient probe = member({"probe"});
  sync(slow, probe, "probe");
  sync(fast, probe, "probe");
  // slow, fast and probe. The loop below waits for the count to drop from 4, with the publisher,
  // back to 3.
  ASSERT_EQ(server_->room_members(), 3u);

  RawClient publisher = member();
  // The ready frame goes out just before the registry entry is made.
  ASSERT_TRUE(eventually([&] { return server_->room_members() == 4; }));
  const std::string data(60000, 'x');
  int sent = 0;
  // Publish until the slow member's queue overflows; the fast one keeps reading.
  while (server_->room_members() == 4 && sent < 2000) {
    publisher.send_text(publish_frame("t", data));
    ++sent;
    // The fast member reads each message before the next is sent, so its own queue can't fill up,
    // and the member that is dropped must be the slow one.
    ASSERT_EQ(fast.receive().payload.size(), message("t", data).size()) << sent;
    // A new window every 120 messages keeps the publisher below its limit of 128; otherwise it
    // would be the one to be disconnected.
    if (sent % 120 == 0) clock_->advance(1s);
  }
  ASSERT_EQ(server_->room_members(), 3u) << "no overflow after " << sent;
  // The publisher and the other subscriber carry on.
  publisher.send_text(publish_frame("t", "after"));
  EXPECT_EQ(fast.receive().payload, message("t", "after"));
  // The dropped member gets what was queued for it, then a Close frame.
  int texts = 0;
  for (;;) {
    const auto got = slow.receive();
    if (got.kind != Got::Text) {
      EXPECT_EQ(got.kind, Got::Close) << static_cast<int>(got.kind) << " after " << texts << " of " << sent;
      // An empty payload means a Close frame without a status code.
      EXPECT_TRUE(got.payload.empty());
      break;
    }
    ++texts;
  }
  // The queue held 64 messages when it overflowed, and they are still delivered. The total stays
  // below `sent` because the message that did not fit was never queued.
  EXPECT_GE(texts, 64);
  EXPECT_LT(texts, sent);
  EXPECT_EQ(slow.receive().kind, Got::Eof);
}

TEST_F(RoomServerTest, StopEndsEveryConnectionWithoutCloseAndFreesThePort) {
  RawClient a = member({"t"});
  RawClient b = member();
  // Connected but without a handshake, so stopping must also end connections that are not members
  // yet.
  RawClient pending = RawClient::connect(port());
  const auto endpoint = server_->local_endpoint();
  server_->stop_and_wait();
  EXPECT_FALSE(server_->serving());
  EXPECT_EQ(a.read_to_end(), "eof");
  EXPECT_EQ(b.read_to_end(), "eof");
  EXPECT_EQ(pending.read_to_end(), "eof");
  // Checked without polling: when stop_and_wait returns, no connection may be left.
  EXPECT_EQ(server_->open_connections(), 0u);

  // Binds the very same port at once. The empty config bypasses the fixture's start(), so this
  // server has neither the manual clock nor the short timeouts.
  auto again = LanRoomServer::start(runtime_.executor(), endpoint, kRoom, kToken, {});
  ASSERT_TRUE(again) << again.error().text();
  // Hands the new server to the fixture so that TearDown stops it.
  server_ = *again;
  RawClient c = RawClient::connect(port());
  EXPECT_TRUE(c.join(kRoom, kToken));
}

TEST_F(RoomServerTest, ATakenPortIsRefusedWithTheBindText) {
  // The fixture's server still holds this port, so the bind must fail and come back as an error
  // value.
  auto second = LanRoomServer::start(runtime_.executor(), server_->local_endpoint(), kRoom, kToken, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Could not bind the LAN port; it may already be in use");
}

// ---- Hostile members -------------------------------------------------------------

// A member that sends Pings and never reads: the host owes it at most one Pong, the
// latest Ping's, however long the flood.
TEST_F(RoomServerTest, PingsFromAMemberThatNeverReadsOweAtMostOnePong) {
  RawClient flooder = RawClient::connect(testing::loopback_address(port()), 4096);
  ASSERT_TRUE(flooder.join(kRoom, kToken));
  RawClient probe = member({"probe"});
  // Clients and server live in one process, so this figure includes the test's own buffers; it is
  // taken after both have joined to leave their setup out.
  const std::int64_t before = testing::resident_bytes();
  // 160,000 Pings of 125 bytes (21 MB) in batches; each carries its number.
  constexpr int kBatches = 160;
  // A Ping takes 125 bytes of payload, 2 of header and 4 of mask: 131 bytes, times 160,000, is
  // about 21 MB.
  constexpr int kPerBatch = 1000;
  for (int b = 0; b < kBatches; ++b) {
    // The client reads nothing meanwhile, so these sends go through only if the server keeps
    // reading while its own Pongs are stuck.
    ASSERT_TRUE(flooder.send_raw(testing::numbered_pings(b * kPerBatch, kPerBatch, true))) << b;
  }
  sync(flooder, probe, "probe");  // every Ping has been handled
  const std::int64_t grown = testing::resident_bytes() - before;
  // Owing every Pong would hold about 30 MB here.
  EXPECT_LT(grown, 8 << 20) << "resident memory grew by " << grown << " bytes";

  // The Pongs come in order, and the last one answers the last Ping.
  int last = -1;
  int pongs = 0;
  for (;;) {
    // The number of Pongs is not known in advance, so half a second of silence marks the end.
    const auto got = flooder.receive(500ms);
    if (got.kind != Got::Pong) {
      ASSERT_EQ(got.kind, Got::Timeout);
      break;
    }
    const int n = std::stoi(got.payload);
    // Gaps are allowed, as a newer Ping replaces a Pong still owed, but a number must never repeat
    // or go back.
    ASSERT_GT(n, last);
    last = n;
    ++pongs;
  }
  // The numbers start at 0, so the last Ping is 159,999. It must be answered even if most before
  // it were not.
  EXPECT_EQ(last, kBatches * kPerBatch - 1);
  EXPECT_LT(pongs, kBatches * kPerBatch);
  // Flooding with Pings breaks no rule: the flooder is still a member, next to the probe.
  EXPECT_EQ(server_->room_members(), 2u);
}

struct StuckEnding {
  const char* name;
  bool reset;  // the member resets its connection; otherwise it breaks a rule
};

class StuckMember : public RoomServerTest, public ::testing::WithParamInterface<StuckEnding> {};

// Members whose connections no longer take data (they never read) and then leave:
// every slot is freed and the room admits again.
TEST_P(StuckMember, LeavingFreesItsSlot) {
  // Restarts with a short write timeout, as the connections below can end only when their blocked
  // writes are given up.
  server_->stop_and_wait();
  LanRoomServerConfig config;
  config.write_timeout = 300ms;
  start(std::move(config));
  std::vector<RawClient> stuck;
  for (std::size_t i = 0; i < kLanMaxConnections; ++i) {
    stuck.push_back(RawClient::connect(testing::loopback_address(port()), 4096));
    ASSERT_TRUE(stuck.back().join(kRoom, kToken)) << i;
    stuck.back().send_text(subscribe_frame("t"));
  }
  ASSERT_TRUE(eventually([&] { return server_->room_members() == kLanMaxConnections; }));
  // 7 MB of publications from two of them: far more than any socket holds, so every
  // member's writes are left waiting, and most queues overflow (those members are
  // dropped from the room and only have their queues left to send).
  const std::string data(60000, 'x');
  // Each publisher sends 60 messages, well below the 128 per window. The two receive just the
  // other's 60, fewer than the 64 a queue holds, while the remaining 30 members are owed 120 and
  // overflow.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(stuck[0].send_text(publish_frame("t", data)));
    ASSERT_TRUE(stuck[1].send_text(publish_frame("t", data)));
  }
  for (RawClient& client : stuck) {
    if (GetParam().reset) {
      // Lingering switched on with a time of 0 makes close() reset the connection and discard
      // unsent data, instead of closing it in order.
      const linger abort_on_close{1, 0};
      ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
      client.close();
    } else {
      // The member can still send, and a binary message is a violation. The Close frame for it
      // can't get out, because this client never reads, so the slot must be freed by the write
      // timeout.
      client.send_binary("bye");
    }
  }
  // Open connections are counted and not members, because those dropped from the room earlier
  // still held a connection while their queues were being sent.
  EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }, 5s))
      << "open=" << server_->open_connections() << " members=" << server_->room_members();
  RawClient later = RawClient::connect(port());
  EXPECT_TRUE(later.join(kRoom, kToken));
}

INSTANTIATE_TEST_SUITE_P(Table, StuckMember,
                         ::testing::Values(StuckEnding{"reset", true}, StuckEnding{"binary_message", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Descriptors run out while a connection waits: the listener pauses, then serves it.
TEST(RoomServerAccept, ADescriptorShortageIsRiddenOut) {
  Runtime runtime(1, 1);
  // Atomic because the accept callback runs on a runtime thread while the test polls the value.
  std::atomic<int> shortages{0};
  LanRoomServerConfig config;
  config.accept_backoff = 20ms;
  config.on_accept_error = [&](const boost::system::error_code& ec) {
    // EMFILE is the error for a process that has reached its own descriptor limit, which is the
    // shortage caused below; other accept errors are not counted.
    if (ec.value() == EMFILE) ++shortages;
  };
  auto started = LanRoomServer::start(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0}, kRoom, kToken,
                                      std::move(config));
  ASSERT_TRUE(started);
  auto server = *started;

  // Fill the descriptor table but for one, which the client's socket takes: the
  // server then has none left to accept it with.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit lowered = saved;
  // Lowers only the soft limit, so that filling the table takes at most 4096 opens. The hard limit
  // stays, which lets the process raise the soft one again afterwards.
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ::setrlimit(RLIMIT_NOFILE, &lowered);
  std::vector<int> fillers;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The failed open is the sign that the table is full.
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  ::close(fillers.back());
  // The descriptor just closed must leave the list. Its number is likely to be reused for the
  // client's socket, and the cleanup loop would then close that socket.
  fillers.pop_back();
  // The system completes the connection in the listener's backlog, so the client connects although
  // the server can't accept it yet.
  RawClient client = RawClient::connect(server->local_endpoint().port());
  // Kept in a variable and not asserted here: a failing ASSERT would leave the test before the
  // descriptors are closed and the limit is restored.
  const bool saw_shortage = eventually([&] { return shortages.load() > 0; });
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(saw_shortage);
  EXPECT_TRUE(server->serving());
  // The same connection that could not be accepted is served now, without connecting again.
  EXPECT_TRUE(client.join(kRoom, kToken));
  server->stop_and_wait();
}

}  // namespace
}  // namespace pexolan::lan
