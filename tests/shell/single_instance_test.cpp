#include "fixtures.h"
#include "app_fixture.h"
#include "shell/single_instance.h"
#include "common/unique_fd.h"
#include "platform/win/system/named_objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <unistd.h>
#include <thread>

using namespace pexolan;
using pexolan::testing::AppFixture;

namespace {

using pexolan::testing::eventually;

TEST(SingleInstance, SecondStartWakesTheFirstAndEnds) {
  AppFixture f;
  ASSERT_TRUE(shell::ensure_single_instance({"pexolan"}, nullptr));  // this process is the first
  ASSERT_TRUE(f.shell.hide("main"));
  ASSERT_TRUE(f.shell.minimize("main"));
  shell::start_wake_listener(f.app);

  std::vector<std::string> raised;
  auto raise = [&](std::string_view title) {
    raised.emplace_back(title);
    return false;
  };
  // The listener may not be up yet: the second start then relies on the window search alone.
  ASSERT_TRUE(eventually([&] {
    EXPECT_FALSE(shell::ensure_single_instance({"pexolan"}, raise));
    return f.shell.window("main")->visible;
  }));
  EXPECT_EQ(f.shell.window("main")->state, webview::WindowState::Normal);
  EXPECT_TRUE(f.shell.window("main")->focused);
  ASSERT_FALSE(raised.empty());
  EXPECT_EQ(raised.back(), "Pexolan - Acesso Remoto");

  // "--helper" and "--service" skip the check.
  EXPECT_TRUE(shell::ensure_single_instance({"pexolan", "--helper"}, raise));
  EXPECT_TRUE(shell::ensure_single_instance({"pexolan", "x", "--service"}, raise));

  // After release, a new start takes the mutex; a second release does nothing.
  shell::release_single_instance_mutex();
  shell::release_single_instance_mutex();
  EXPECT_TRUE(shell::ensure_single_instance({"pexolan"}, raise));
  shell::release_single_instance_mutex();
}

// A client that connects and stays silent holds the listener only for a short while:
// the window shows for it, and the next client's wake-up is served too.
TEST(SingleInstance, ASilentWakeClientHoldsUpNoLaterWakeUp) {
  AppFixture f;
  ASSERT_TRUE(shell::ensure_single_instance({"pexolan"}, nullptr));
  ASSERT_TRUE(f.shell.hide("main"));
  shell::start_wake_listener(f.app);
  std::optional<UniqueFd> silent;
  ASSERT_TRUE(eventually([&] {
    auto client = win::open_named_pipe_client(shell::kWakePipeName);
    if (client) silent = std::move(*client);
    return silent.has_value();
  }));
  auto shows = [&f] {
    auto ops = f.shell.window_ops();
    return std::count_if(ops.begin(), ops.end(), [](const webview::WindowOp& op) { return op.op == "show"; });
  };
  auto waker = win::open_named_pipe_client(shell::kWakePipeName);
  ASSERT_TRUE(waker) << waker.error().text();
  ASSERT_EQ(::write(waker->get(), "WAKE\n", 5), 5);
  waker->reset();
  // One show for the silent client once its time is up, one for the wake-up behind it,
  // while the silent client still holds its connection.
  EXPECT_TRUE(eventually([&] { return shows() == 2; }, std::chrono::seconds(10))) << shows();
  EXPECT_TRUE(f.shell.window("main")->visible);
  silent.reset();
  shell::release_single_instance_mutex();
}

TEST(SingleInstance, ShowAndHideIgnoreAMissingMainWindow) {
  AppFixture f({"pexolan"}, {});
  shell::show_main_window_now(f.shell);
  shell::hide_main_window_now(f.shell);
  EXPECT_TRUE(f.shell.window_ops().empty());
}

}  // namespace
