// The five LAN room commands: their checks and texts, then whole rooms hosted and
// joined between two "machines" (network namespaces with their own runtimes).
#include "common/runtime.h"
#include "lan/lan_signaling.h"
#include "lan/lan_signaling_protocol.h"
#include "lan_signaling_test_peer.h"
#include "netns_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <dirent.h>

#include <functional>
#include <optional>

namespace pexolan::lan {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::eventually;

using testing::kRoom;
using testing::kToken;
// 32 lowercase hex digits, the form that the id check accepts. LanCommandChecks does not register
// a session under it.
const std::string kId = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kGuard = "Only the main window can manage LAN rooms";

// Turns a result into one string so that a single comparison covers success and failure. A command
// that succeeds with a null value reads "ok: null".
std::string error_of(const Result<Json>& result) { return result ? "ok: " + result->dump() : result.error().text(); }

// ---- Checks that need no network ---------------------------------------------------

class LanCommandChecks : public ::testing::Test {
 protected:
  LanSignalingConfig config() {
    LanSignalingConfig config;
    config.adapters = adapters_;
    config.events = events_.sink();
    return config;
  }
  Result<Json> start(std::string window, std::string room, std::string endpoint, std::string token) {
    return runtime_.block_on(start_lan_signaling(state_, window, room, endpoint, token));
  }
  Result<Json> connect(std::string window, std::string id, std::string room, std::string endpoint, std::string token) {
    return runtime_.block_on(connect_lan_signaling(state_, window, id, room, endpoint, token));
  }

  Runtime runtime_{2, 1};
  std::shared_ptr<win::FixedAdapterList> adapters_ = std::make_shared<win::FixedAdapterList>(
      std::vector<win::NetworkInterface>{
          win::NetworkInterface{"Ethernet", {2, 0, 0, 0, 0, 1}, {{asio::ip::make_address("10.9.9.9"), 24}}}});
  EventLog events_;
  // Must stay the last member: its initialiser calls config(), which reads adapters_ and events_,
  // and it takes runtime_, so all three have to be constructed before it.
  LanSignalingState state_{runtime_, config()};
};

TEST_F(LanCommandChecks, EveryCommandRefusesOtherWindowsFirst) {
  // The other arguments are invalid as well, so any check made before the window check would show
  // up as a different error. "Main" shows that the comparison is case sensitive.
  for (const std::string& window : std::vector<std::string>{"viewer", "pip-1", "", "Main"}) {
    EXPECT_EQ(error_of(start(window, "bad", "bad", "bad")), kGuard);
    EXPECT_EQ(error_of(runtime_.block_on(stop_lan_signaling(state_, window, kRoom))), kGuard);
    EXPECT_EQ(error_of(connect(window, "bad", "bad", "bad", "bad")), kGuard);
    EXPECT_EQ(error_of(send_lan_signaling(state_, window, kId, "bad")), kGuard);
    EXPECT_EQ(error_of(disconnect_lan_signaling(state_, window, kId)), kGuard);
  }
}

TEST_F(LanCommandChecks, StartChecksCapabilityThenEndpointThenInterface) {
  const std::string endpoint = "ws://10.9.9.9:49154/";
  // A room is 32 lowercase hex digits and a token 64. Each row breaks one of the two by length or
  // by case, and the endpoint is broken too, which shows that the capability is checked first.
  for (const auto& [room, token] : std::vector<std::pair<std::string, std::string>>{
           {std::string(31, 'a'), kToken},
           {std::string(33, 'a'), kToken},
           {"0123456789ABCDEF0123456789ABCDEF", kToken},
           {kRoom, std::string(65, 'a')},
           {kRoom, std::string(63, 'a')},
           {kRoom, std::string(64, 'A')}}) {
    EXPECT_EQ(error_of(start("main", room, "not an endpoint", token)), "Invalid LAN room capability") << room << token;
  }
  // From here on the capability is valid and the endpoint fails in one way at a time: no trailing
  // slash, a loopback address, no port, then an address that no listed interface has.
  EXPECT_EQ(error_of(start("main", kRoom, "ws://10.9.9.9:49154", kToken)), "Invalid LAN endpoint");
  EXPECT_EQ(error_of(start("main", kRoom, "ws://127.0.0.1:49154/", kToken)), "Invalid LAN address");
  EXPECT_EQ(error_of(start("main", kRoom, "ws://10.9.9.9/", kToken)), "Missing LAN port");
  EXPECT_EQ(error_of(start("main", kRoom, "ws://10.1.2.3:49154/", kToken)),
            "Selected LAN interface is no longer available");
  adapters_->set({});
  EXPECT_EQ(error_of(start("main", kRoom, endpoint, kToken)), "Selected LAN interface is no longer available");
  EXPECT_EQ(state_.hosted_listener(), nullptr);
}

TEST_F(LanCommandChecks, StopWithNothingHostedAnswersNull) {
  EXPECT_EQ(error_of(runtime_.block_on(stop_lan_signaling(state_, "main", kRoom))), "ok: null");
}

TEST_F(LanCommandChecks, ConnectChecksIdRoomTokenThenEndpoint) {
  const std::string endpoint = "ws://10.9.9.9:49154/";
  // Each row breaks the id, the room or the token, by length, by case or with a letter outside
  // hex. All share one error text, and the endpoint "bad" proves that they are checked before it.
  for (const auto& [id, room, token] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {std::string(31, 'a'), kRoom, kToken},
           {std::string(32, 'A'), kRoom, kToken},
           {kId, std::string(32, 'g'), kToken},
           {kId, kRoom, std::string(64, 'F')},
           {kId, kRoom, kToken + "0"}}) {
    EXPECT_EQ(error_of(connect("main", id, room, "bad", token)), "Invalid LAN session");
  }
  EXPECT_EQ(error_of(connect("main", kId, kRoom, "wss://10.9.9.9:49154/", kToken)), "Invalid LAN endpoint");
  EXPECT_EQ(error_of(connect("main", kId, kRoom, "ws://host.lan:49154/", kToken)), "LAN endpoints must use an IP address");
  // A refused connect must not leave an entry behind, since registered sessions count towards the
  // limit.
  EXPECT_EQ(state_.client_sessions(), 0u);
}

TEST_F(LanCommandChecks, SendChecksTheFrameBeforeTheSession) {
  // No session exists under kId, so the two error texts tell which check came first. Refused here
  // are an auth frame, two objects in one text, an unknown field, text that is not JSON, and a
  // publish whose data alone already fills the size limit.
  for (const std::string& data : std::vector<std::string>{
           std::string(R"({"kind":"auth","room":")") + kRoom + R"(","token":")" + kToken + "\"}",
           std::string(R"({"kind":"subscribe","topic":"a"} {"kind":"subscribe","topic":"b"})"),
           std::string(R"({"kind":"subscribe","topic":"a","x":"y"})"),
           std::string("subscribe"),
           std::string(R"({"kind":"publish","topic":"t","data":")") + std::string(kLanMaxMessageBytes, 'x') + "\"}"}) {
    EXPECT_EQ(error_of(send_lan_signaling(state_, "main", kId, data)), "Invalid LAN signal") << data.substr(0, 60);
  }
  // Frame limits are the server's business: a 97-byte topic passes this check.
  EXPECT_EQ(error_of(send_lan_signaling(state_, "main", kId, R"({"kind":"subscribe","topic":")" + std::string(97, 't') + "\"}")),
            "LAN session is disconnected");
  // Blanks around a single valid object are accepted, so this text gets as far as the session
  // lookup.
  EXPECT_EQ(error_of(send_lan_signaling(state_, "main", kId, R"(  {"kind":"unsubscribe","topic":"a"}  )")),
            "LAN session is disconnected");
}

TEST_F(LanCommandChecks, DisconnectOfAnUnknownIdAnswersNull) {
  EXPECT_EQ(error_of(disconnect_lan_signaling(state_, "main", kId)), "ok: null");
}

// ---- Two machines ------------------------------------------------------------------

// One installation inside one namespace: its runtime (threads in that namespace),
// its LanSignalingState reading the namespace's real interfaces, its events.
struct Machine {
  // On Linux a new thread takes the network namespace of the thread that creates it. The runtime
  // must therefore be built while the scope is held, or its sockets would be opened in the wrong
  // namespace.
  Machine(pexolan::testing::LanNetwork& net, std::size_t index) : address(net.address(index)) {
    auto scope = net.enter(index);
    EXPECT_TRUE(scope) << scope.error().text();
    runtime = std::make_unique<Runtime>(2, 1);
    LanSignalingConfig config;
    config.events = events.sink();
    state = std::make_unique<LanSignalingState>(*runtime, std::move(config));
  }
  // The state was built with a reference to the runtime and has to go first. The event log is a
  // member declared before both, so it is still there while they shut down.
  ~Machine() {
    state.reset();
    runtime.reset();
  }
  // The default port 49154 is the one that listening_descriptor is later asked to find; the two
  // have to agree.
  std::string endpoint(int port = 49154) const { return "ws://" + address + ":" + std::to_string(port) + "/"; }
  // Every helper acts as the "main" window, since the commands refuse any other. The calls that
  // return coroutines are run to their end on this machine's own runtime.
  Result<Json> host(const std::string& endpoint, const std::string& room = kRoom, const std::string& token = kToken) {
    return runtime->block_on(start_lan_signaling(*state, "main", room, endpoint, token));
  }
  Result<Json> stop(const std::string& room = kRoom) { return runtime->block_on(stop_lan_signaling(*state, "main", room)); }
  Result<Json> join(const std::string& id, const std::string& endpoint, const std::string& token = kToken) {
    return runtime->block_on(connect_lan_signaling(*state, "main", id, kRoom, endpoint, token));
  }
  Result<Json> send(const std::string& id, const std::string& data) { return send_lan_signaling(*state, "main", id, data); }

  std::string address;
  EventLog events;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<LanSignalingState> state;
};

// The character must be a lowercase hex digit for the id to be valid: '1' gives thirty-two 1s.
std::string session_id(char c) { return std::string(32, c); }
std::string subscribe(const std::string& topic) { return R"({"kind":"subscribe","topic":")" + topic + "\"}"; }
// Topic and data are inserted without escaping, so callers pass plain text free of quotes and
// backslashes.
std::string publish(const std::string& topic, const std::string& data) {
  return R"({"kind":"publish","topic":")" + topic + R"(","data":")" + data + "\"}";
}

class LanRoomNetwork : public pexolan::testing::LanNetworkTest {
 protected:
  pexolan::testing::LanNetworkOptions network_options() const override { return {2, 7}; }
  void SetUp() override {
    LanNetworkTest::SetUp();
    // Without a network there is nothing to place the machines in, so the optionals stay empty.
    // TearDown still works then, because resetting an empty optional does nothing.
    if (IsSkipped() || HasFatalFailure()) return;
    host_.emplace(net(), 0);
    guest_.emplace(net(), 1);
  }
  void TearDown() override {
    // The machines own threads and sockets inside the namespaces, so both are destroyed before the
    // base class takes the network down.
    guest_.reset();
    host_.reset();
    LanNetworkTest::TearDown();
  }

  // Calls on `topic` from `from` until `to` has an event: the subscriptions each
  // sent before are then in force.
  void handshake_topic(Machine& from, const std::string& from_id, Machine& to, const std::string& topic) {
    // Counts from the events already present, so earlier messages do not end the loop. With 100
    // tries of up to 30 ms it gives up after about 3 s.
    const std::size_t before = to.events.events().size();
    for (int i = 0; i < 100 && to.events.events().size() == before; ++i) {
      ASSERT_EQ(error_of(from.send(from_id, publish(topic, "hello"))), "ok: null");
      to.events.wait_for(before + 1, 30ms);
    }
    ASSERT_GT(to.events.events().size(), before);
  }

  std::optional<Machine> host_;
  std::optional<Machine> guest_;
};

TEST_F(LanRoomNetwork, OneMachineHostsAnotherJoinsPublishesSubscribesAndReceives) {
  Machine& host = *host_;
  Machine& guest = *guest_;
  const std::string endpoint = host.endpoint();
  ASSERT_EQ(error_of(host.host(endpoint)), "ok: null");
  const std::string host_id = session_id('1');
  const std::string guest_id = session_id('2');
  ASSERT_EQ(error_of(host.join(host_id, endpoint)), "ok: null");  // the host joins its own room
  ASSERT_EQ(error_of(guest.join(guest_id, endpoint)), "ok: null");

  ASSERT_EQ(error_of(host.send(host_id, subscribe("hostTopic"))), "ok: null");
  ASSERT_EQ(error_of(guest.send(guest_id, subscribe("guestTopic"))), "ok: null");
  // One call settles both subscriptions: the host hears it, so hostTopic is in force, and the
  // guest sent its own subscribe earlier on the same connection. The single publish to guestTopic
  // that follows therefore cannot come too early.
  handshake_topic(guest, guest_id, host, "hostTopic");
  ASSERT_EQ(error_of(host.send(host_id, publish("guestTopic", "offer"))), "ok: null");
  const auto received = guest.events.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], "lan-signaling-" + guest_id + R"( {"data":"offer","kind":"message","topic":"guestTopic"})");
  // The host may have heard "hello" more than once, so only the first event is compared.
  EXPECT_EQ(host.events.events()[0],
            "lan-signaling-" + host_id + R"( {"data":"hello","kind":"message","topic":"hostTopic"})");

  // A wrong token is refused with the exact text, and leaves nothing behind.
  EXPECT_EQ(error_of(guest.join(session_id('3'), endpoint, std::string(64, 'e'))), "LAN authentication failed");
  EXPECT_EQ(guest.state->client_sessions(), 1u);
}

TEST_F(LanRoomNetwork, OneRoomAtATime) {
  Machine& host = *host_;
  ASSERT_EQ(error_of(host.host(host.endpoint())), "ok: null");
  const auto listener = host.state->hosted_listener();
  // Repeating the same start is answered as a success without replacing the listener. Changing the
  // room, the token or the port makes it another room, which is refused while this one runs.
  EXPECT_EQ(error_of(host.host(host.endpoint())), "ok: null");
  EXPECT_EQ(host.state->hosted_listener(), listener);  // the same listener keeps running
  const std::string other_room = std::string(32, 'b');
  EXPECT_EQ(error_of(host.host(host.endpoint(), other_room)), "Another LAN room is still hosted by this app");
  EXPECT_EQ(error_of(host.host(host.endpoint(), kRoom, std::string(64, 'c'))), "Another LAN room is still hosted by this app");
  EXPECT_EQ(error_of(host.host(host.endpoint(49155))), "Another LAN room is still hosted by this app");

  // Stopping another room id changes nothing.
  EXPECT_EQ(error_of(host.stop(other_room)), "ok: null");
  EXPECT_EQ(host.state->hosted_listener(), listener);
  EXPECT_TRUE(listener->serving());
}

TEST_F(LanRoomNetwork, ATakenPortIsRefused) {
  Machine& host = *host_;
  testing::Fd taken;
  {
    // Ports are separate in each namespace, so the blocking socket has to be created in the
    // host's. It stays bound there after the scope ends, until taken is destroyed at the end of
    // the test.
    auto scope = net().enter(0);
    ASSERT_TRUE(scope);
    taken = testing::Fd(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = testing::ipv4_address(host.address, 49160);
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken.get(), 1), 0);
  }
  EXPECT_EQ(error_of(host.host(host.endpoint(49160))), "Could not bind the LAN port; it may already be in use");
  EXPECT_EQ(host.state->hosted_listener(), nullptr);
}

TEST_F(LanRoomNetwork, StopEndsEveryPeerAndFreesTheEndpoint) {
  Machine& host = *host_;
  Machine& guest = *guest_;
  const std::string endpoint = host.endpoint();
  ASSERT_EQ(error_of(host.host(endpoint)), "ok: null");
  const std::string guest_id = session_id('2');
  ASSERT_EQ(error_of(guest.join(guest_id, endpoint)), "ok: null");
  ASSERT_EQ(error_of(host.stop()), "ok: null");
  EXPECT_EQ(host.state->hosted_listener(), nullptr);

  const auto events = guest.events.wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "lan-signaling-" + guest_id + R"( {"kind":"closed"})");
  // The ended session stays until disconnected and refuses sends.
  EXPECT_EQ(error_of(guest.send(guest_id, subscribe("a"))), "LAN signaling queue is unavailable");
  EXPECT_EQ(error_of(disconnect_lan_signaling(*guest.state, "main", guest_id)), "ok: null");
  EXPECT_EQ(error_of(guest.send(guest_id, subscribe("a"))), "LAN session is disconnected");

  // Stop has waited for the endpoint to be released, so the same address and port can be hosted
  // again without a retry, and the guest may reuse its id.
  ASSERT_EQ(error_of(host.host(endpoint)), "ok: null");
  EXPECT_EQ(error_of(guest.join(guest_id, endpoint)), "ok: null");
}

TEST_F(LanRoomNetwork, FourSessionsAtMostEndedOnesIncluded) {
  Machine& host = *host_;
  Machine& guest = *guest_;
  const std::string endpoint = host.endpoint();
  ASSERT_EQ(error_of(host.host(endpoint)), "ok: null");
  for (char c : {'a', 'b', 'c', 'd'}) ASSERT_EQ(error_of(guest.join(session_id(c), endpoint)), "ok: null");
  EXPECT_EQ(error_of(guest.join(session_id('e'), endpoint)), "Too many LAN signaling sessions");
  ASSERT_EQ(error_of(host.stop()), "ok: null");
  // Waiting for four closed events makes sure that all four sessions have ended before the limit
  // is tried again.
  ASSERT_EQ(guest.events.wait_for(4).size(), 4u);
  ASSERT_EQ(error_of(host.host(endpoint)), "ok: null");
  // Ended sessions keep their places until they are disconnected, so a fifth is refused even
  // though none of the four is running. Disconnecting one frees exactly the place needed.
  EXPECT_EQ(error_of(guest.join(session_id('e'), endpoint)), "Too many LAN signaling sessions");
  ASSERT_EQ(error_of(disconnect_lan_signaling(*guest.state, "main", session_id('a'))), "ok: null");
  EXPECT_EQ(error_of(guest.join(session_id('e'), endpoint)), "ok: null");
}

// The page that opened the rooms is replaced by a new document: every session it
// had leaves the rooms it joined, its own room ends, and the new page finds every
// place free (its room on the same endpoint under a new token, four sessions).
TEST_F(LanRoomNetwork, ThePageEndedLeavesEveryRoomAndFreesEveryPlace) {
  Machine& host = *host_;
  Machine& guest = *guest_;
  const std::string endpoint = host.endpoint();
  const std::string own = guest.endpoint();
  ASSERT_EQ(error_of(host.host(endpoint)), "ok: null");
  ASSERT_EQ(error_of(guest.host(own)), "ok: null");
  ASSERT_EQ(error_of(guest.join(session_id('a'), own)), "ok: null");
  for (char c : {'b', 'c', 'd'}) ASSERT_EQ(error_of(guest.join(session_id(c), endpoint)), "ok: null");
  const auto listener = host.state->hosted_listener();
  // Session 'a' is in the guest's own room, so the host should count three. Waiting for them gives
  // the later count of zero a meaning: the connections were there and have gone.
  ASSERT_TRUE(eventually([&] { return listener->admitted_connections() == 3; }));

  guest.state->end_page();
  EXPECT_EQ(guest.state->client_sessions(), 0u);
  EXPECT_EQ(guest.state->hosted_listener(), nullptr);
  // The guest's own tables are empty as soon as end_page() returns, but the host learns of the
  // departures over the network, so its count is polled.
  EXPECT_TRUE(eventually([&] { return listener->open_connections() == 0; }));

  const std::string token = std::string(64, 'f');
  // The start is retried because the old listener may need a moment to let go of the endpoint. The
  // token differs from the first room's, so the join below works only in the newly hosted room.
  EXPECT_TRUE(eventually([&] { return error_of(guest.host(own, kRoom, token)) == "ok: null"; }));
  ASSERT_EQ(error_of(guest.join(session_id('5'), own, token)), "ok: null");
  // With session '5' this makes four, the full limit, so no place is still held by the old page.
  for (char c : {'6', '7', '8'}) EXPECT_EQ(error_of(guest.join(session_id(c), endpoint)), "ok: null");
}

TEST_F(LanRoomNetwork, AnIdAlreadyRegisteredIsRefusedAndTheSessionGoesOn) {
  Machine& host = *host_;
  Machine& guest = *guest_;
  const std::string endpoint = host.endpoint();
  ASSERT_EQ(error_of(host.host(endpoint)), "ok: null");
  const std::string host_id = session_id('1');
  const std::string guest_id = session_id('2');
  ASSERT_EQ(error_of(host.join(host_id, endpoint)), "ok: null");
  ASSERT_EQ(error_of(guest.join(guest_id, endpoint)), "ok: null");
  // The refusal must not disturb the session that already holds the id. That session then
  // publishes to the host, and the count stays at one.
  EXPECT_EQ(error_of(guest.join(guest_id, endpoint)), "LAN session is already connected");
  ASSERT_EQ(error_of(host.send(host_id, subscribe("t"))), "ok: null");
  handshake_topic(guest, guest_id, host, "t");
  EXPECT_EQ(guest.state->client_sessions(), 1u);
}

TEST_F(LanRoomNetwork, ATopicTheServerRefusesEndsTheSession) {
  Machine& host = *host_;
  const std::string endpoint = host.endpoint();
  ASSERT_EQ(error_of(host.host(endpoint)), "ok: null");
  const std::string id = session_id('1');
  ASSERT_EQ(error_of(host.join(id, endpoint)), "ok: null");
  // 97 bytes pass the check on the sending side, so the send itself succeeds. The server refuses
  // the topic, and the closed event is how the page learns of it.
  ASSERT_EQ(error_of(host.send(id, subscribe(std::string(97, 't')))), "ok: null");
  const auto events = host.events.wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "lan-signaling-" + id + R"( {"kind":"closed"})");
}

TEST_F(LanRoomNetwork, ConnectingWhereNothingListensFails) {
  // No room has been started on the host, so nothing listens at its endpoint. The failed join must
  // not use up a session place.
  EXPECT_EQ(error_of(guest_->join(session_id('1'), host_->endpoint())),
            "Could not connect to the LAN host; check the VPN and firewall");
  EXPECT_EQ(guest_->state->client_sessions(), 0u);
}

// The listening socket of `port`, found among this process's descriptors.
std::optional<int> listening_descriptor(std::uint16_t port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::optional<int> found;
  while (dirent* entry = ::readdir(dir)) {
    // The entries "." and ".." turn into 0, which is then examined like any other descriptor.
    const int fd = std::atoi(entry->d_name);
    int listening = 0;
    socklen_t size = sizeof listening;
    // The option is nonzero only for a socket in the listening state. Files and pipes, and the
    // open directory itself, fail the call and are skipped.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
    sockaddr_in address{};
    // The previous call used size for the length of an int, so it is set again to the room
    // available for the address.
    size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port) {
      found = fd;
    }
  }
  ::closedir(dir);
  return found;
}

// A listener that ends on an accept error it cannot recover from no longer
// counts as the hosted room: the same start serves again instead of answering null
// while nothing serves.
TEST_F(LanRoomNetwork, ARoomWhoseListenerDiedCanBeHostedAgain) {
  Machine& host = *host_;
  Machine& guest = *guest_;
  const std::string endpoint = host.endpoint();
  ASSERT_EQ(error_of(host.host(endpoint)), "ok: null");
  const auto listener = host.state->hosted_listener();
  const std::optional<int> fd = listening_descriptor(49154);
  ASSERT_TRUE(fd);
  ::shutdown(*fd, SHUT_RDWR);  // accept now fails with EINVAL
  // The listener notices the failure on its own thread, so the test waits until it has stopped
  // serving before it starts the room again.
  ASSERT_TRUE(eventually([&] { return !listener->serving(); }));

  // The same arguments kept the old listener in OneRoomAtATime. Here it has stopped serving, so
  // the start must create a new one, and the guest's join proves that the new one accepts
  // connections.
  ASSERT_EQ(error_of(host.host(endpoint)), "ok: null");
  EXPECT_NE(host.state->hosted_listener(), listener);
  EXPECT_EQ(error_of(guest.join(session_id('2'), endpoint)), "ok: null");
}

}  // namespace
}  // namespace pexolan::lan
