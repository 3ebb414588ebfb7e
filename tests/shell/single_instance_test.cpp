#include "fixtures.h"
#include "app_fixture.h"
#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <chrono>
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

TEST(SingleInstance, ShowAndHideIgnoreAMissingMainWindow) {
  AppFixture f({"pexolan"}, {});
  shell::show_main_window_now(f.shell);
  shell::hide_main_window_now(f.shell);
  EXPECT_TRUE(f.shell.window_ops().empty());
}

}  // namespace
