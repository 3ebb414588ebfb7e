// The LAN room server under connections without the token, sent from another host
// of a private network (namespaces): they cannot keep the room's members out.
#include "common/runtime.h"
#include "lan/lan_signaling_protocol.h"
#include "lan/lan_signaling_server.h"
#include "lan_signaling_test_peer.h"
#include "netns_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace pexolan::lan {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::eventually;

using testing::kRoom;
using testing::kToken;

// Host 0 hosts the room, host 1 attacks from ten addresses, host 2 has the members.
class RoomAdmission : public pexolan::testing::LanNetworkTest {
 protected:
  pexolan::testing::LanNetworkOptions network_options() const override { return {3, 7}; }

  static constexpr int kAttackAddresses = 10;
  static constexpr int kSocketsPerAddress = 20;

  std::string attack_address(int i) { return "10.213.7." + std::to_string(100 + i); }
};

TEST_F(RoomAdmission, SilentSocketsFromAnotherHostDoNotKeepMembersOut) {
  for (int i = 0; i < kAttackAddresses; ++i) {
    auto added = net().ip(1, {"addr", "add", attack_address(i) + "/24", "dev", "eth0"});
    ASSERT_TRUE(added) << added.error().text();
  }
  Runtime runtime(2, 1);
  std::shared_ptr<LanRoomServer> server;
  {
    auto scope = net().enter(0);
    ASSERT_TRUE(scope) << scope.error().text();
    LanRoomServerConfig config;
    config.handshake_timeout = 60s;  // the silent sockets stay for the whole test
    auto started = LanRoomServer::start(runtime.executor(), {asio::ip::make_address(net().address(0)), 0}, kRoom,
                                        kToken, std::move(config));
    ASSERT_TRUE(started) << started.error().text();
    server = *started;
  }
  const sockaddr_in room = testing::ipv4_address(net().address(0), server->local_endpoint().port());

  // 200 connections that never begin their handshake.
  std::vector<RawClient> silent;
  std::vector<int> silent_address;
  {
    auto scope = net().enter(1);
    ASSERT_TRUE(scope) << scope.error().text();
    for (int round = 0; round < kSocketsPerAddress; ++round) {
      for (int i = 0; i < kAttackAddresses; ++i) {
        silent.push_back(RawClient::connect(room, std::nullopt, testing::ipv4_address(attack_address(i), 0)));
        ASSERT_TRUE(silent.back().connected());
        silent_address.push_back(i);
      }
    }
  }
  // The server has taken every one of them: the ones it let go read the end.
  std::vector<bool> ended(silent.size(), false);
  auto count_ended = [&] {
    std::size_t count = 0;
    for (std::size_t i = 0; i < silent.size(); ++i) {
      if (!ended[i] && testing::wait_readable(silent[i].fd(), 0ms)) {
        char byte = 0;
        ended[i] = ::recv(silent[i].fd(), &byte, 1, MSG_DONTWAIT) == 0;
      }
      count += ended[i] ? 1 : 0;
    }
    return count;
  };
  const std::size_t must_end = silent.size() - kLanMaxPendingConnections;
  EXPECT_TRUE(eventually([&] { return count_ended() >= must_end; }, 10s)) << count_ended() << " ended";
  EXPECT_LE(server->pending_connections(), kLanMaxPendingConnections);
  std::map<int, int> kept_per_address;
  for (std::size_t i = 0; i < silent.size(); ++i) {
    if (!ended[i]) ++kept_per_address[silent_address[i]];
  }
  for (const auto& [address, kept] : kept_per_address) {
    EXPECT_LE(static_cast<std::size_t>(kept), kLanMaxPendingPerAddress) << attack_address(address);
  }

  // Twenty members from host 2 all get in.
  std::vector<RawClient> members;
  int joined = 0;
  {
    auto scope = net().enter(2);
    ASSERT_TRUE(scope) << scope.error().text();
    for (int i = 0; i < 20; ++i) {
      members.push_back(RawClient::connect(room));
      if (members.back().join(kRoom, kToken)) ++joined;
    }
  }
  EXPECT_EQ(joined, 20);
  EXPECT_EQ(server->admitted_connections(), 20u);
  server->stop_and_wait();
}

}  // namespace
}  // namespace pexolan::lan
