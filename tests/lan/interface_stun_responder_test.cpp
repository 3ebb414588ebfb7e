// STUN responders on real sockets: on loopback, in private namespaces, and
// against coturn's STUN client.
#include "lan/interface_stun.h"
#include "fixtures.h"
#include "requirements.h"

#include "netns_fixture.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace pexolan::lan {
namespace {

namespace ip = boost::asio::ip;
using ip::udp;
using namespace std::chrono_literals;
using testing::LanNetworkTest;
using pexolan::testing::eventually;

constexpr int kWaitMs = 5000;  // bound for answers that normally take microseconds

// Builds a STUN Binding request: type 0x0001, the attribute length as two big-endian bytes, the
// magic cookie 0x2112A442 and a 12-byte transaction id, 20 bytes in all before the attributes. The
// id counts up from the seed, so 7 gives 7 to 18, and different seeds keep answers apart. The
// attributes are copied without padding or checks, so that malformed ones can be built too.
std::vector<std::uint8_t> binding_request(std::uint8_t id_seed, std::vector<std::uint8_t> attributes = {}) {
  std::vector<std::uint8_t> out = {0x00, 0x01, static_cast<std::uint8_t>(attributes.size() >> 8),
                                   static_cast<std::uint8_t>(attributes.size() & 0xFF), 0x21, 0x12, 0xA4, 0x42};
  for (std::uint8_t i = 0; i < 12; ++i) out.push_back(static_cast<std::uint8_t>(id_seed + i));
  out.insert(out.end(), attributes.begin(), attributes.end());
  return out;
}

// A client socket bound to one local address.
class StunClient {
 public:
  // Port 0 lets the system pick a free one, which port() then reads back. The socket belongs to
  // the network namespace the calling thread is in at this moment and stays there, even when it is
  // used later from another one.
  StunClient(boost::asio::io_context& io, const std::string& address)
      : socket_(io, udp::endpoint(ip::make_address_v4(address), 0)) {}

  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  void send(const std::vector<std::uint8_t>& datagram, const udp::endpoint& to) {
    socket_.send_to(boost::asio::buffer(datagram), to);
  }
  // The next datagram within `wait_ms`, or nothing.
  std::optional<std::vector<std::uint8_t>> receive(int wait_ms = kWaitMs) {
    // Waiting in poll bounds the time, since receive_from alone would block for good when no
    // answer comes. A timeout (0) and an error (-1) both end as no datagram.
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, wait_ms) != 1) return std::nullopt;
    std::vector<std::uint8_t> data(2048);
    udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t size = socket_.receive_from(boost::asio::buffer(data), from, 0, ec);
    if (ec) return std::nullopt;
    data.resize(size);
    return data;
  }

 private:
  udp::socket socket_;
};

// The calling thread's namespace's count of datagrams delivered to its UDP sockets.
std::uint64_t udp_datagrams_received() {
  // Namespaces are entered per thread, so the path must go through thread-self; /proc/self would
  // show the main thread's namespace.
  std::ifstream snmp("/proc/thread-self/net/snmp");
  std::string line;
  // The file has two lines starting with "Udp: ", first the column names and then the values. The
  // first is used to confirm that InDatagrams is the leading column.
  bool header = true;
  while (std::getline(snmp, line)) {
    if (!line.starts_with("Udp: ")) continue;
    if (header) {
      EXPECT_TRUE(line.starts_with("Udp: InDatagrams ")) << line;
      header = false;
      continue;
    }
    // Skips the five characters of "Udp: "; stoull then stops at the space after the first number.
    return std::stoull(line.substr(5));
  }
  ADD_FAILURE() << "no Udp counters in /proc/thread-self/net/snmp";
  return 0;
}

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
}

// The expected bytes come from stun_binding_response itself, so these tests check delivery,
// addresses and ports, while an encoding mistake in that function would go unnoticed here. The
// result is copied into a vector to compare directly with what receive() returns.
std::vector<std::uint8_t> expected_response(std::uint8_t id_seed, const std::string& address, std::uint16_t port) {
  return [&] {
    const auto request = binding_request(id_seed);
    const auto response = stun_binding_response(request, udp::endpoint(ip::make_address_v4(address), port));
    return std::vector<std::uint8_t>(response.begin(), response.end());
  }();
}

// ---- Loopback ------------------------------------------------------------------------

class LoopbackResponder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_stun_responder(runtime_, ip::make_address_v4("127.0.0.1"));
    ASSERT_TRUE(started) << started.error().text();
    responder_.emplace(std::move(*started));
    // The responder picks its own port, so the target can be known only after it has started.
    target_ = udp::endpoint(ip::make_address_v4("127.0.0.1"), responder_->port());
  }

  // Members are destroyed in reverse order, so the responder goes before the runtime it works on.
  // Keep the runtime declared first.
  Runtime runtime_{2, 1};
  std::optional<StunResponder> responder_;
  udp::endpoint target_;
  boost::asio::io_context io_;
};

TEST_F(LoopbackResponder, AnswersABindingRequestFromItsOwnAddress) {
  EXPECT_EQ(responder_->url(), fmt::format("stun:127.0.0.1:{}", responder_->port()));
  StunClient client(io_, "127.0.0.1");
  client.send(binding_request(7), target_);
  // The answer reports the sender's own address and port as the responder saw them, which is why
  // the client's port goes into the expected bytes.
  EXPECT_EQ(client.receive(), expected_response(7, "127.0.0.1", client.port()));
}

TEST_F(LoopbackResponder, DropsInvalidRequestsWithoutAnswer) {
  StunClient client(io_, "127.0.0.1");
  // Type 0x0011 is a Binding indication, which by the protocol gets no answer.
  auto indication = binding_request(1);
  indication[1] = 0x11;
  auto no_cookie = binding_request(2);
  no_cookie[4] = 0;
  // After the wrong type and the broken cookie come an attribute of 3 bytes, shorter than its own
  // 4-byte header; an attribute that announces 5 bytes of value but has 4; and a datagram of 10
  // bytes, shorter than the STUN header.
  const std::vector<std::vector<std::uint8_t>> invalid = {
      indication, no_cookie, binding_request(3, {0x00, 0x06, 0x00}),
      binding_request(4, {0x00, 0x06, 0x00, 0x05, 'a', 'b', 'c', 'd'}), std::vector<std::uint8_t>(10, 0)};
  for (const auto& datagram : invalid) client.send(datagram, target_);
  client.send(binding_request(9), target_);
  // Datagrams are handled in order, so the first answer is the valid request's.
  EXPECT_EQ(client.receive(), expected_response(9, "127.0.0.1", client.port()));
  // A short wait is enough: the valid request was sent last and has been answered, so the earlier
  // ones have already been dealt with.
  EXPECT_FALSE(client.receive(100));
}

TEST_F(LoopbackResponder, IgnoresRequestsFromAnotherAddress) {
  StunClient stranger(io_, "127.0.0.2");  // local too, but not the responder's address
  StunClient own(io_, "127.0.0.1");
  // The stranger sends first. Once the later request from the right address is answered, silence
  // towards the stranger means a refusal and not a delay.
  stranger.send(binding_request(1), target_);
  own.send(binding_request(2), target_);
  EXPECT_EQ(own.receive(), expected_response(2, "127.0.0.1", own.port()));
  EXPECT_FALSE(stranger.receive(100));
}

TEST_F(LoopbackResponder, StoppingClosesTheSocket) {
  // Has to be read before the reset, because the responder is gone afterwards.
  const std::uint16_t port = responder_->port();
  responder_.reset();
  // The close runs on the responder's strand: wait until the port is free.
  const bool freed = pexolan::testing::eventually(
      [&] {
        boost::system::error_code ec;
        udp::socket probe(io_);
        probe.open(udp::v4());
        // Binding succeeds once the old socket is closed. The probe lives for one attempt, so it
        // never holds the port itself when the next one runs.
        probe.bind(udp::endpoint(ip::make_address_v4("127.0.0.1"), port), ec);
        return !ec;
      },
      30s);
  EXPECT_TRUE(freed);
}

TEST(StunResponderStart, ReportsTheSystemErrorForAnAddressNotOnTheMachine) {
  Runtime runtime(1, 1);
  auto started = start_stun_responder(runtime, ip::make_address_v4("192.0.2.1"));
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text().find("(os error 99)"), std::string::npos) << started.error().text();
}

// ---- In a private namespace ---------------------------------------------------------

class StunNetwork : public LanNetworkTest {
 protected:
  testing::LanNetworkOptions network_options() const override { return {2, 1}; }

  void SetUp() override {
    LanNetworkTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // checked here before the network is used.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* extra : {"192.168.213.1/24", "169.254.10.20/16", "203.0.113.7/24", "100.64.0.1/10"}) {
      auto added = net().ip(0, {"addr", "add", extra, "dev", "eth0"});
      ASSERT_TRUE(added) << added.error().text();
    }
    auto scope = net().enter(0);
    ASSERT_TRUE(scope) << scope.error().text();
    runtime_ = std::make_unique<Runtime>(2, 1);  // its threads stay in namespace 0
  }

  void TearDown() override {
    // The state goes first because its responders run on the runtime, and the network goes last
    // because the runtime's threads are inside it.
    state_.reset();
    runtime_.reset();
    LanNetworkTest::TearDown();
  }

  std::vector<std::string> call(const std::string& window = "main") {
    auto answer = runtime_->block_on(get_interface_stun_servers(*runtime_, *state_, adapters_, window));
    EXPECT_TRUE(answer) << answer.error().text();
    // EXPECT_TRUE doesn't stop the function, so the empty list keeps a failed answer from being
    // dereferenced.
    if (!answer) return {};
    return answer->get<std::vector<std::string>>();
  }

  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<InterfaceStunState> state_ = std::make_unique<InterfaceStunState>();
  std::shared_ptr<const win::AdapterList> adapters_ = std::make_shared<win::SystemAdapterList>();
};

TEST_F(StunNetwork, ResponderPerPrivateAddressKeptFromCallToCall) {
  const std::vector<std::string> first = call();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(first[0].starts_with("stun:10.213.1.1:")) << first[0];
  EXPECT_TRUE(first[1].starts_with("stun:169.254.10.20:")) << first[1];
  EXPECT_TRUE(first[2].starts_with("stun:192.168.213.1:")) << first[2];
  // The same URLs, ports included, mean that the running responders were kept and not started
  // again.
  EXPECT_EQ(call(), first);

  // An address that goes stops its responder; when it comes back it gets a new one.
  ASSERT_TRUE(net().ip(0, {"addr", "del", "192.168.213.1/24", "dev", "eth0"}));
  EXPECT_EQ(call(), (std::vector<std::string>{first[0], first[1]}));
  ASSERT_TRUE(net().ip(0, {"addr", "add", "192.168.213.1/24", "dev", "eth0"}));
  const std::vector<std::string> back = call();
  ASSERT_EQ(back.size(), 3u);
  // The responder whose address never changed keeps its port through the removal and return of
  // another one.
  EXPECT_EQ(back[0], first[0]);
  EXPECT_TRUE(back[2].starts_with("stun:192.168.213.1:"));

  // Each responder answers a request from its own address.
  auto scope = net().enter(0);
  ASSERT_TRUE(scope);
  boost::asio::io_context io;
  for (const auto& [address, url] : std::vector<std::pair<std::string, std::string>>{
           {"10.213.1.1", back[0]}, {"169.254.10.20", back[1]}, {"192.168.213.1", back[2]}}) {
    // Each client binds to the address it asks, because a responder ignores requests from any
    // other.
    StunClient client(io, address);
    client.send(binding_request(5), udp::endpoint(ip::make_address_v4(address), port_of(url)));
    EXPECT_EQ(client.receive(), expected_response(5, address, client.port())) << url;
  }
}

TEST_F(StunNetwork, OtherWindowsAreRefusedAndChangeNothing) {
  auto refused = runtime_->block_on(get_interface_stun_servers(*runtime_, *state_, adapters_, "viewer"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Only the main window can discover ICE interfaces");
  // The window is checked before any work is done, so no responder was started.
  EXPECT_TRUE(state_->urls().empty());
}

TEST_F(StunNetwork, RequestFromAnotherMachineGetsNoAnswer) {
  const std::vector<std::string> urls = call();
  ASSERT_FALSE(urls.empty());
  const udp::endpoint responder(ip::make_address_v4(net().address(0)), port_of(urls[0]));
  boost::asio::io_context io;
  std::optional<StunClient> other;
  {
    auto scope = net().enter(1);
    ASSERT_TRUE(scope);
    // Created while the thread is in the other machine's namespace. The scope ends right after,
    // but the socket remains there, so the send below really comes from the other machine.
    other.emplace(io, net().address(1));
  }
  auto scope = net().enter(0);
  ASSERT_TRUE(scope);
  StunClient own(io, net().address(0));
  // Must be read before the send; otherwise the datagram might already be counted and the wait
  // below would never end in success.
  const std::uint64_t before = udp_datagrams_received();
  other->send(binding_request(1), responder);
  // The other machine's request crosses the veth link; it reaches the responder's
  // socket before the control request from the responder's own address.
  ASSERT_TRUE(eventually([&] { return udp_datagrams_received() > before; }));
  // The control request is answered after the foreign one was delivered, so the missing answer to
  // the latter is a refusal and not a lost packet.
  own.send(binding_request(2), responder);
  EXPECT_EQ(own.receive(), expected_response(2, net().address(0), own.port()));
  EXPECT_FALSE(other->receive(200));
}

// coturn's client, run with the responder's own address as its local address.
TEST_F(StunNetwork, AnswersCoturnStunClient) {
  if (::access("/usr/bin/turnutils_stunclient", X_OK) != 0) {
    PEXOLAN_SKIP_OR_FAIL("turnutils_stunclient is missing (package coturn)");
  }
  const std::vector<std::string> urls = call();
  ASSERT_FALSE(urls.empty());
  const std::string own = net().address(0);
  // timeout ends the client after 10 seconds if no answer arrives, which shows as a nonzero exit
  // code instead of a hanging test. The -L option sets the local address, needed because the
  // responder answers its own address alone.
  const auto result = net().run(0, {"/usr/bin/timeout", "10", "/usr/bin/turnutils_stunclient", "-L", own, "-p",
                                    std::to_string(port_of(urls[0])), own});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // It prints the mapped address it was told: the responder's own address and the
  // client's port.
  const std::string printed = result.out + result.err;
  EXPECT_NE(printed.find("UDP reflexive addr: " + own + ":"), std::string::npos) << printed;
}

}  // namespace
}  // namespace pexolan::lan
