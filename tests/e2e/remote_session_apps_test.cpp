// One remote session between two end-to-end applications (tests/e2e/e2e_app), each
// with an X display of its own and alone in a network namespace: the Node driver
// remote_session.e2e.mjs drives the host's and the viewer's pages as their users
// would and reads the host's monitor, input and clipboard through its control socket.
#include "apps_in_namespaces.h"
#include "pulse_server.h"
#include "requirements.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <cstdlib>
#include <fstream>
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
    return {"/usr/bin/curl", "/usr/bin/python3", "/usr/bin/sha256sum", "/usr/bin/ffmpeg", "/usr/sbin/nft"};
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


// The viewer's link down for 30 s, long enough for both sides to give the connection
// up: the viewer's own reconnection gets the picture back, and a new session of it is
// admitted and shown.
TEST_F(RemoteSessionApps, AViewerBackFromALongOutageGetsThePicture) {
  EXPECT_EQ(drive("long-outage", 300s), 0);
}

// The viewer's page is loaded again while its link is down, so the old page's end
// never reaches the host: the host lets that session go by itself, and once the link
// is back the page loaded again finds the host in the local network, is admitted and
// shown, with no video bridge refusal and no stale peer on the host.
TEST_F(RemoteSessionApps, AViewerPageThatVanishedIsShownWhenLoadedAgain) {
  EXPECT_EQ(drive("vanish", 360s), 0);
}

// The viewer's page is loaded again three times in a row, each time from a session
// showing the picture: every new page reaches the host over the local network and is
// shown a newly painted picture, the application behind it has room for the new
// page's LAN signalling each time, and the host keeps nothing of the pages before.
TEST_F(RemoteSessionApps, AViewerPageLoadedAgainThreeTimesGetsThePictureEachTime) {
  EXPECT_EQ(drive("restarts", 420s), 0);
}

// "Privacidade" twice before the host answered, then "Encerrar": the session's end
// leaves no curtain over the host's screen.
TEST_F(RemoteSessionApps, ACurtainAskedForTwiceThenTheEndLeavesNoCurtain) {
  EXPECT_EQ(drive("curtain", 240s), 0);
}

// The host takes permissions away from a live session: the tunnels while curl in the
// viewer's namespace fetches through a forward (the fetch breaks off, the forward's
// port refuses afterwards), then the files during an 8 MiB push (cancelled on both
// sides, nothing left on the host under the file's name).
TEST_F(RemoteSessionApps, PermissionsTheHostWithdrawsStopWhatTheyAllowed) {
  EXPECT_EQ(drive("withdraw", 300s), 0);
}

// A third application beside the host and the viewer: a second viewer.
class RemoteSessionThreeApps : public RemoteSessionApps {
 protected:
  std::size_t app_count() const override { return 3; }
};

// The viewer's application and its browser are killed mid-session (SIGKILL, no word
// to the host): the host lets the session go, a new viewer (the third application)
// and then the killed one started again each get the picture, the host still takes a
// files-only session, and its log holds no video bridge refusal and no connection to
// a peer it still waits on.
TEST_F(RemoteSessionThreeApps, AViewerWhoseProcessWasKilledLeavesTheHostReachable) {
  EXPECT_EQ(drive("killed", 420s), 0);
}

// The viewer's link goes down for 4 s, then loses one packet in twenty each way for
// 15 s, then drops every packet for 8 s with its link up (nftables rules in its own
// namespace, removed after each). After each fault the same viewer gets its picture
// back (the browser's track shows the still screen when the native route was given
// up), a new session of it is admitted and shown (the old session's connections
// closed on the host), so is a session of the third application, the host's video
// bridge answers every page it starts and the host holds on to no stale peer.
TEST_F(RemoteSessionThreeApps, AViewerWhoseLinkWentDownForAMomentGetsThePictureBack) {
  EXPECT_EQ(drive("faults", 480s), 0);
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

// The host shares its own X server, whose keyboard is Brazilian (ABNT2), and plays its
// sound on a private PulseAudio server (a null sink): an xterm focused on the host's
// screen receives what the viewer types on a Brazilian keyboard byte for byte (dead
// keys, signs of keys the two layouts place apart, characters of no key), and the
// viewer hears the tone a sox process plays there.
class RemoteSessionXDesktopApps : public RemoteSessionApps {
 protected:
  std::vector<std::string> needed_programs() const override {
    auto programs = RemoteSessionApps::needed_programs();
    for (const char* p : {"/usr/bin/xterm", "/usr/bin/setxkbmap", "/usr/bin/wmctrl", "/usr/bin/xprop",
                          pexolan::testing::kPulseaudioProgram, pexolan::testing::kSoxProgram}) {
      programs.emplace_back(p);
    }
    return programs;
  }

  void before_apps() override {
    if (auto missing = pexolan::testing::sox_without_pulse()) PEXOLAN_SKIP_OR_FAIL(*missing);
    auto started = pexolan::testing::PulseServer::start();
    ASSERT_TRUE(started) << started.error().text();
    pulse_ = std::move(*started);
  }

  void display_ready(std::size_t i, App& app) override {
    if (i != 0) return;
    const auto set = pexolan::testing::run_process(
        "/usr/bin/setxkbmap", {"-display", app.display->name(), "-layout", "br", "-variant", "abnt2"});
    ASSERT_EQ(set.exit_code, 0) << "setxkbmap: " << set.err;
  }

  std::vector<std::string> app_environment(std::size_t i) const override {
    if (i != 0) return {};
    return {"PEXOLAN_DESKTOP=x11", "PEXOLAN_AUDIO=pulse", "PULSE_SERVER=" + pulse_->address()};
  }

  void after_apps() override { pulse_.reset(); }

  // The environment of a program the driver plays on the host's sound server.
  std::vector<std::pair<std::string, std::string>> pulse_env() const {
    return {{"PEXOLAN_E2E_PULSE", nlohmann::json(pulse_->client_environment()).dump()}};
  }

 private:
  std::unique_ptr<pexolan::testing::PulseServer> pulse_;
};

TEST_F(RemoteSessionXDesktopApps, TheHostsXtermGetsTheBrazilianTextAndTheViewerHearsTheHostsTone) {
  EXPECT_EQ(drive("x-desktop", 300s, pulse_env()), 0);
}

// A program that went into the background and wrote its process id to `pidfile`:
// stopped when the handle goes.
class Daemon {
 public:
  explicit Daemon(std::filesystem::path pidfile) : pidfile_(std::move(pidfile)) {}
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() {
    std::ifstream in(pidfile_);
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 1) return;
    ::kill(pid, SIGTERM);
    (void)pexolan::testing::eventually([pid] { return ::kill(pid, 0) != 0; }, 10s);
  }

 private:
  std::filesystem::path pidfile_;
};

// The two applications joined only through a slow wire: each namespace's address
// moves from its link to a tap on a virtual switch of its own, and the two switches
// are joined through a wire filter that delays every frame by 50 ms +- 10 ms each way.
class RemoteSessionDelayApps : public RemoteSessionApps {
 protected:
  std::vector<std::string> needed_programs() const override {
    auto programs = RemoteSessionApps::needed_programs();
    programs.emplace_back(kSwitch);
    programs.emplace_back(kWireFilter);
    return programs;
  }

  void before_apps() override {
    if (!fs::exists("/dev/net/tun")) PEXOLAN_SKIP_OR_FAIL("no /dev/net/tun for the switches' taps");
    std::vector<std::string> sockets;
    for (std::size_t i = 0; i < app_count(); ++i) {
      const auto socket = folder_ / fmt::format("switch{}", i);
      const auto pidfile = folder_ / fmt::format("switch{}.pid", i);
      const auto started = net().run(i, {kSwitch, "--tap", "tap0", "--sock", socket.string(), "--daemon", "--pidfile",
                                         pidfile.string()});
      daemons_.push_back(std::make_unique<Daemon>(pidfile));
      ASSERT_EQ(started.exit_code, 0) << "the switch of " << net().name(i) << " did not start: " << started.err;
      sockets.push_back(socket.string());
      const std::string address = net().address(i) + "/24";
      for (const std::vector<std::string>& step :
           {std::vector<std::string>{"ip", "addr", "flush", "dev", "eth0"},
            {"ip", "link", "set", "eth0", "down"},
            {"ip", "addr", "add", address, "broadcast", net().broadcast(), "dev", "tap0"},
            {"ip", "link", "set", "tap0", "up"},
            {"ip", "route", "replace", "default", "dev", "tap0"}}) {
        const auto done = net().run(i, step);
        ASSERT_EQ(done.exit_code, 0) << fmt::format("{} in {}: {}", fmt::join(step, " "), net().name(i), done.err);
      }
    }
    const auto pidfile = folder_ / "wire.pid";
    const auto wire = net().run(0, {kWireFilter, "-v", sockets[0] + ":" + sockets[1], "-d", "50+10", "--daemon",
                                    "--pidfile", pidfile.string()});
    daemons_.push_back(std::make_unique<Daemon>(pidfile));
    ASSERT_EQ(wire.exit_code, 0) << "the wire filter did not start: " << wire.err;
    // The wire carries frames once both of its ends are plugged in.
    ASSERT_TRUE(pexolan::testing::eventually(
        [&] {
          return net().run(1, {"/usr/bin/python3", "-c", kReach, net().address(0)}).exit_code == 0;
        },
        30s))
        << "the host's namespace is not reachable over the wire";
  }

  void after_apps() override { daemons_.clear(); }

 private:
  static constexpr const char* kSwitch = "/usr/bin/vde_switch";
  static constexpr const char* kWireFilter = "/usr/bin/wirefilter";
  // An answer from the address's TCP stack (a refusal counts: it came over the wire).
  static constexpr const char* kReach =
      "import socket, sys\n"
      "s = socket.socket()\n"
      "s.settimeout(2)\n"
      "try:\n"
      "    s.connect((sys.argv[1], 9))\n"
      "except ConnectionRefusedError:\n"
      "    pass\n";
  pexolan::testing::TempDir folder_;
  std::vector<std::unique_ptr<Daemon>> daemons_;
};

// Over the slow wire the session still connects in the local network (its round trip
// shown as at least 80 ms), and the picture, the pointer and the keys arrive.
TEST_F(RemoteSessionDelayApps, ASessionOverASlowWireShowsThePictureAndTakesInput) {
  EXPECT_EQ(drive("delay", 240s), 0);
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
