// One remote session between two end-to-end applications (tests/e2e/e2e_app), each
// with an X display of its own and alone in a network namespace: the Node driver
// remote_session.e2e.mjs drives the host's and the viewer's pages as their users
// would and reads the host's monitor, input and clipboard through its control socket.
#include "apps_in_namespaces.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Screenshots and log tails of a failed step, kept after the test's folders are gone.
std::string artefacts_folder() {
  const char* bin = std::getenv("PEXOLAN_BIN_DIR");
  return (fs::path(bin != nullptr ? bin : ".") / "e2e-artefacts").string();
}

class RemoteSessionApps : public pexolan::testing::AppsInNamespaces {
 protected:
  std::string program() const override { return "tests/e2e/pexolan_e2e"; }
  bool with_display() const override { return true; }
  std::vector<std::string> needed_programs() const override {
    return {"/usr/bin/curl", "/usr/bin/python3", "/usr/bin/sha256sum", "/usr/bin/ffmpeg"};
  }

  int drive(const std::string& run, std::chrono::milliseconds timeout,
            std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("PEXOLAN_E2E_RUN", run);
    env.emplace_back("PEXOLAN_E2E_ARTEFACTS", artefacts_folder());
    return run_driver("remote_session.e2e.mjs", env, timeout);
  }
};

TEST_F(RemoteSessionApps, AViewerInTheLocalNetworkDrivesTheHostThroughItsPage) {
  EXPECT_EQ(drive("lan", 300s), 0);
}

// A viewer that closed its session comes back: trusted, admitted without the dialog;
// then, its trust revoked, by the unattended password typed in the consent fall-back.
// Each return joins the host's LAN room again from the same page.
TEST_F(RemoteSessionApps, AViewerThatLeftComesBackTrustedAndThenByPassword) {
  EXPECT_EQ(drive("rejoin", 240s), 0);
}

// The viewer's link goes down for 4 s: the same viewer gets its picture back (the
// browser's track shows the still screen when the native route was given up), a new
// session of it is admitted and shown, and the host's video bridge answers every page
// it starts.
TEST_F(RemoteSessionApps, AViewerWhoseLinkWentDownForAMomentGetsThePictureBack) {
  EXPECT_EQ(drive("faults", 300s), 0);
}

// The viewer's link down for 30 s, long enough for both sides to give the connection
// up: the viewer's own reconnection gets the picture back, and a new session of it is
// admitted and shown.
TEST_F(RemoteSessionApps, AViewerBackFromALongOutageGetsThePicture) {
  EXPECT_EQ(drive("long-outage", 300s), 0);
}

// "Privacidade" twice before the host answered, then "Encerrar": the session's end
// leaves no curtain over the host's screen.
TEST_F(RemoteSessionApps, ACurtainAskedForTwiceThenTheEndLeavesNoCurtain) {
  EXPECT_EQ(drive("curtain", 240s), 0);
}

// The host without hardware or system H.264 encoders: its page sends the pictures the
// native side gives it as JPEG, with the host's sound beside them (a tone another
// program plays on the host, measured in what the viewer recorded).
class RemoteSessionFallbackApps : public RemoteSessionApps {
 protected:
  std::vector<std::string> app_environment(std::size_t i) const override {
    if (i != 0) return {};
    return {"KIMBRASK_NATIVE_NVENC=0", "KIMBRASK_NATIVE_MF=0"};
  }
};

TEST_F(RemoteSessionFallbackApps, TheHostWithoutEncodersSendsJpegPictures) {
  EXPECT_EQ(drive("fallback", 240s), 0);
}

// The viewer meets the host over an MQTT broker (its WebSocket listener) and reaches
// it only through a TURN relay, both in a namespace of their own; each application's
// namespace has the broker at 127.0.0.1, the one plain ws: address its page may use.
class RemoteSessionRelayApps : public RemoteSessionApps {
 protected:
  static constexpr int kBrokerPort = 18083;
  static constexpr int kTurnPort = 3478;

  std::size_t extra_namespaces() const override { return 1; }
  std::vector<std::string> needed_programs() const override {
    auto programs = RemoteSessionApps::needed_programs();
    programs.emplace_back(kMosquitto);
    programs.emplace_back(kTurnServer);
    return programs;
  }

  void before_apps() override {
    const std::size_t relays = app_count();
    const std::string address = net().address(relays);
    // A plain listener beside the WebSocket one: mosquitto starts none with only that.
    pexolan::testing::write_file(folder_ / "mosquitto.conf",
                                 fmt::format("listener 18883 127.0.0.1\nlistener {} {}\nprotocol websockets\n"
                                             "allow_anonymous true\npersistence false\nlog_dest stdout\n",
                                             kBrokerPort, address));
    auto broker = net().start(relays, {kMosquitto, "-c", (folder_ / "mosquitto.conf").string()});
    ASSERT_TRUE(broker) << broker.error().text();
    broker_.emplace(std::move(*broker));
    auto turn = net().start(relays, {kTurnServer, "--listening-ip", address, "--relay-ip", address, "--listening-port",
                                     std::to_string(kTurnPort), "--lt-cred-mech", "--user", "pex:secret", "--realm",
                                     "pexolan.test", "--no-tls", "--no-dtls", "--no-cli", "--log-file", "stdout",
                                     "--simple-log", "--pidfile", (folder_ / "turn.pid").string(), "--userdb",
                                     (folder_ / "turn.db").string()});
    ASSERT_TRUE(turn) << turn.error().text();
    turn_.emplace(std::move(*turn));
    for (std::size_t i = 0; i < app_count(); ++i) {
      auto leg = net().start(i, {"/usr/bin/socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,fork,reuseaddr", kBrokerPort),
                                 fmt::format("TCP:{}:{}", address, kBrokerPort)});
      ASSERT_TRUE(leg) << leg.error().text();
      legs_.emplace_back(std::move(*leg));
      ASSERT_TRUE(pexolan::testing::eventually(
          [&] {
            return net().run(i, {"/usr/bin/socat", "-u", "OPEN:/dev/null", fmt::format("TCP:{}:{}", address, kBrokerPort)})
                       .exit_code == 0;
          },
          30s))
          << "the broker does not answer\n" << broker_->output();
    }
  }

  void after_apps() override {
    legs_.clear();
    turn_.reset();
    broker_.reset();
  }

  std::vector<std::pair<std::string, std::string>> relay_env() {
    const nlohmann::json relays = {
        {"mqtt", fmt::format("ws://127.0.0.1:{}/mqtt", kBrokerPort)},
        {"turn", fmt::format("turn:{}:{}", net().address(app_count()), kTurnPort)},
        {"username", "pex"},
        {"credential", "secret"}};
    return {{"PEXOLAN_E2E_RELAYS", relays.dump()}};
  }

 private:
  static constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
  static constexpr const char* kTurnServer = "/usr/bin/turnserver";
  pexolan::testing::TempDir folder_;
  std::optional<pexolan::testing::BackgroundProcess> broker_;
  std::optional<pexolan::testing::BackgroundProcess> turn_;
  std::vector<pexolan::testing::BackgroundProcess> legs_;
};

// The viewer forces the relay after its page has joined its own rooms: the session
// still goes through TURN ("TURN Relay"), never direct.
TEST_F(RemoteSessionRelayApps, AViewerMeetsTheHostOverTheBrokerAndReachesItThroughTurn) {
  EXPECT_EQ(drive("relay", 240s, relay_env()), 0);
}

}  // namespace
