// The application (the end-to-end program: the shipped start-up with the driver's
// controls, here painting its screen) as a host, alone in a network namespace, with an unattended
// password that a dispatcher host set on the same user's folders before it started.
// The Node script runs in a second namespace of the same network: two viewer pages
// there find the host by LAN discovery (a dispatcher host of their own listens for the
// announcements), join its LAN room, sign in with the password and take the host's
// native video offers; one of them refuses its offer and is sent the browser's track
// instead, while the other keeps decoding the native stream.
#include "apps_in_namespaces.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using pexolan::testing::LanNetworkOptions;
using pexolan::testing::run_process;

constexpr const char* kPassword = "pexo-lan-42";
constexpr std::size_t kViewerNamespace = 1;

class HostLanViewers : public pexolan::testing::AppsInNamespaces {
 protected:
  std::size_t app_count() const override { return 1; }
  // With the driver's controls: the script paints the host's screen.
  std::string program() const override { return "tests/e2e/pexolan_e2e"; }
  // The host's namespace and the viewers' one.
  LanNetworkOptions network_options() const override { return {2, 43}; }
  std::vector<std::string> needed_programs() const override { return {PEXOLAN_DISPATCHER_HOST, PEXOLAN_PAGE_SERVER}; }

  void before_start(std::size_t /*index*/, App& app) override {
    // One request on the dispatcher host's input; it answers it before it ends.
    const std::string request =
        fmt::format(R"({{"id": 1, "window": "main", "command": "set_unattended_password", "args": {{"password": "{}"}}}})",
                    kPassword);
    auto env = app.user.env();
    env.emplace_back("PEXOLAN_REQUEST", request);
    const auto work = (app.user.root / "password-setter").string();
    // Beside the program, at an installed location: a copy in the build folder would
    // keep its data in a portable folder of its own instead of the user's.
    const auto setter = app.user.program.parent_path() / "dispatcher_host";
    std::filesystem::copy_file(PEXOLAN_DISPATCHER_HOST, setter);
    auto result = run_process("/bin/sh", {"-c", R"(printf '%s\n' "$PEXOLAN_REQUEST" | "$0" "$1")", setter.string(), work},
                              env, {}, 60s);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    ASSERT_NE(result.out.find(R"("id":1,"result")"), std::string::npos) << result.out << result.err;
  }
};

TEST_F(HostLanViewers, ARefusedNativeOfferGetsTheBrowserTrackWhileTheOtherViewerKeepsDecoding) {
  EXPECT_EQ(run_node("host_lan_viewers.e2e.mjs", 540s,
                     {{"PEXOLAN_DISPATCHER_HOST", PEXOLAN_DISPATCHER_HOST},
                      {"PEXOLAN_PAGE_SERVER", PEXOLAN_PAGE_SERVER},
                      {"PEXOLAN_TEST_PAGES", PEXOLAN_E2E_TEST_PAGES},
                      {"PEXOLAN_HOST_PASSWORD", kPassword},
                      {"PEXOLAN_HOST_ADDRESS", net().address(0)}},
                     kViewerNamespace),
            0);
}

}  // namespace
