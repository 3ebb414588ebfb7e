// The local update across two private network namespaces: the giving side runs our
// LAN update server and announces its port through LAN discovery; the other side
// finds it among its discovered peers, downloads the package and stages it.
#include "common/runtime.h"
#include "common/sha256.h"
#include "fixtures.h"
#include "lan/lan_discovery.h"
#include "netns_fixture.h"
#include "system/update_package.h"
#include "system/update_server.h"
#include "update_package_world.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

using namespace pexolan;
using namespace pexolan::system;
using pexolan::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Runs a whole local update between two network namespaces, so that discovery and download really
// use the network. The giver starts discovery and an update server whose port discovery announces;
// the receiver waits until that port shows up in its snapshot and then applies the update with
// those peers as its source. Sockets belong to the namespace they are opened in, so each side's
// objects are made inside its own enter() scope. The fixture builds the network from the options
// given here.
class UpdateOverLan : public pexolan::testing::LanNetworkTest {
 protected:
  pexolan::testing::LanNetworkOptions network_options() const override { return {2, 41}; }
};

TEST_F(UpdateOverLan, AnnouncedServerFoundDownloadedAndStaged) {
  pexolan::testing::TempDir dir;
  const std::string package = "lan package 1.5.0";
  LocalUpdateManifest manifest;
  manifest.version = "1.5.0";
  manifest.portable_url = "pexolan-1.5.0";
  manifest.portable_sha256 = sha256_hex(package);
  write_file(dir / "served" / "version.json", to_json(manifest).dump());
  write_file(dir / "served" / "pexolan-1.5.0", package);

  // The giving side, in namespace 0: discovery first, so the server's start can
  // announce its port through it.
  std::unique_ptr<Runtime> giver_runtime;
  std::unique_ptr<lan::LanDiscovery> giver_discovery;
  std::unique_ptr<UpdateServer> server;
  {
    auto scope = net().enter(0);
    ASSERT_TRUE(scope) << scope.error().text();
    giver_runtime = std::make_unique<Runtime>(2, 2);
    giver_discovery = std::make_unique<lan::LanDiscovery>();
    // The handler drops its events, because the test polls the snapshot instead.
    giver_discovery->start([](std::string_view, const OrderedJson&) {});
    UpdateServerOptions options;
    options.address = "0.0.0.0";
    // Port 0 lets the system pick a free port, which is passed on through announce and read back
    // from the server below.
    options.port = 0;
    options.update_dir = dir / "served";
    lan::LanDiscovery* discovery = giver_discovery.get();
    // The callback holds a plain pointer, so the discovery object has to outlive the server.
    options.announce = [discovery](std::uint16_t port) { discovery->set_update_port(port); };
    auto started = UpdateServer::start(*giver_runtime, options);
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started);
    giver_discovery->configure(true, "111111111", "Doador", std::nullopt);
  }
  // The receiving side, in namespace 1.
  std::unique_ptr<Runtime> receiver_runtime;
  std::unique_ptr<lan::LanDiscovery> receiver_discovery;
  {
    auto scope = net().enter(1);
    ASSERT_TRUE(scope) << scope.error().text();
    receiver_runtime = std::make_unique<Runtime>(2, 2);
    receiver_discovery = std::make_unique<lan::LanDiscovery>();
    receiver_discovery->start([](std::string_view, const OrderedJson&) {});
    receiver_discovery->configure(true, "222222222", "Recebedor", std::nullopt);
  }
  const std::uint16_t port = server->port();
  // Discovery takes time, and a peer may be seen before its update port is. Both have to match
  // before the update starts, or it could find no server to ask.
  ASSERT_TRUE(pexolan::testing::eventually([&] {
    for (const auto& peer : receiver_discovery->snapshot()) {
      if (peer.device_id == "111111111" && peer.update_port == port) return true;
    }
    return false;
  })) << "the update port was not announced";

  pexolan::testing::UpdateWorld world(dir / "receiver");
  // No address is configured, which leaves the discovered peer as the place the package comes
  // from.
  world.settings("///");
  UpdateContext context = world.context(*receiver_runtime, true);
  lan::LanDiscovery* discovery = receiver_discovery.get();
  // Replaces the world's peer list with the live snapshot from discovery.
  context.lan_peers = [discovery] { return discovery->snapshot(); };
  auto task = apply_local_update(std::move(context));
  const Result<void> result = receiver_runtime->block_on(std::move(task));
  world.expect_one_launch(result);
  ASSERT_EQ(world.launches.size(), 1u);
  EXPECT_EQ(world.launches.front().staged_bytes, package);
  EXPECT_EQ(world.launches.front().package, world.staging_dir() / "pexolan_update.exe");

  // The server goes first because its announce callback points at giver_discovery.
  server.reset();
  giver_discovery.reset();
  receiver_discovery.reset();
}

}  // namespace
