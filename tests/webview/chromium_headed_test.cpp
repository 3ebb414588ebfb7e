// The Chromium shell with real windows on a private Xvfb display managed by openbox:
// cancelled closes, moves and resizes, hide and show, window states, a second window,
// the configured title, and the second instance's raise by title. Window state is
// read back from the X server itself.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixtures.h"
#include "requirements.h"
#include "browser_fixture.h"
#include "platform/webview/chromium_shell_process.h"
#include "platform/webview/chromium_shell_x11.h"
#include "x_display.h"

using namespace pexolan;
using namespace pexolan::webview;
using pexolan::testing::RunningShell;

namespace {

using Clock = std::chrono::steady_clock;

using pexolan::testing::eventually;

// Drives a headed shell on an X display that is started once and shared by the whole suite. Suite
// setup cannot report through a single test, so it leaves its result in static members, and SetUp
// turns that into a skip, a failure or a fresh X connection for the test. A test then calls
// start(), which must come before xid() or any use of run_. Actions go in through the shell, the
// window manager or plain X calls, and x_ reads the outcome back independently of what the shell
// reports.
class HeadedShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // On missing programs the display is not started at all; SetUp reports the list in each test.
    missing_ = pexolan::testing::missing_programs({std::string(kChromiumProgram), pexolan::testing::kXvfbProgram,
                                                   pexolan::testing::kOpenboxProgram, "/usr/bin/wmctrl"});
    if (missing_) return;
    auto display = pexolan::testing::XDisplay::start();
    if (!display) {
      start_error_ = display.error().text();
      return;
    }
    display_ = std::move(*display);
  }
  // Ends the display with the suite, after the last test's shell and connection are gone, rather
  // than at static destruction.
  static void TearDownTestSuite() { display_.reset(); }

  void SetUp() override {
    // Checked before the display: when programs are missing, start_error_ is empty and the
    // assertion below would fail without saying why.
    if (missing_) {
      PEXOLAN_SKIP_OR_FAIL(*missing_);
    }
    ASSERT_TRUE(display_) << start_error_;
    auto x = x11::Connection::open(display_->name());
    ASSERT_TRUE(x) << x.error().text();
    x_ = std::move(*x);
  }

  // Returns void because the ASSERT macros return from the function they stand in. The config
  // vector is taken by value so that it can be moved into the options.
  void start(std::vector<WindowConfig> windows = {pexolan::testing::test_window("main")}) {
    RunningShell::Options options;
    options.mode = ChromiumOptions::Mode::Headed;
    options.display = display_->name();
    options.windows = std::move(windows);
    run_ = std::make_unique<RunningShell>(std::move(options));
    auto failure = run_->start_failure();
    ASSERT_FALSE(failure) << *failure;
    ASSERT_FALSE(run_->shell().headless());
  }

  // Returns 0 when the shell knows no native window for the label; the EXPECT has then already
  // failed the test with the reason.
  x11::WindowId xid(const std::string& label) {
    auto id = run_->shell().native_window(label);
    EXPECT_TRUE(id) << (id ? "" : id.error().text());
    return id ? *id : 0;
  }

  bool viewable(x11::WindowId window) { return x_->map_state(window) == x11::MapState::Viewable; }
  bool unmapped(x11::WindowId window) { return x_->map_state(window) == x11::MapState::Unmapped; }

  static inline std::optional<std::string> missing_;
  static inline std::string start_error_;
  static inline std::unique_ptr<pexolan::testing::XDisplay> display_;
  std::unique_ptr<x11::Connection> x_;
  // Declared after x_, so it is destroyed first: the shell is torn down while the test's X
  // connection is still open, and the static display outlives both.
  std::unique_ptr<RunningShell> run_;
};

TEST_F(HeadedShellTest, AWindowManagerCloseTheHandlerCancelsLeavesTheWindowMapped) {
  start();
  const auto window = xid("main");
  ASSERT_TRUE(viewable(window));
  x_->request_close(window);  // as the window's close button would
  ASSERT_TRUE(run_->events().wait_for(
      [](const auto& e) { return e.label == "main" && e.kind == WindowEventKind::CloseRequested; }));
  // The page runs again only once the close was answered.
  EXPECT_EQ(run_->eval("main", "__SHELL__.invoke('echo', {}).then(r => r.label)"), "main");
  // Checked after the page's answer above, because before it the close might still be undecided
  // and a mapped window would prove nothing.
  EXPECT_TRUE(viewable(window));
  EXPECT_TRUE(run_->shell().has_window("main"));
  // The zero timeout means no waiting: the close has been answered by now, so a Destroyed event
  // already on record is what this looks for.
  EXPECT_FALSE(run_->events().wait_for([](const auto& e) { return e.kind == WindowEventKind::Destroyed; },
                                       std::chrono::milliseconds(0)));
}

TEST_F(HeadedShellTest, MovesAndResizesByTheWindowManagerReachTheNativeSide) {
  start();
  const auto window = xid("main");
  // With -i, wmctrl takes the window as a number, hence the hexadecimal id. The -e list is
  // gravity, x, y, width, height, so this asks for position 200,150 and size 700x500, the numbers
  // checked below.
  auto moved = pexolan::testing::run_process("/usr/bin/wmctrl",
                                             {"-i", "-r", fmt::format("{:#x}", window), "-e", "0,200,150,700,500"},
                                             {{"DISPLAY", display_->name()}});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  // The move and the resize may be reported separately and with intermediate values, so each is
  // awaited by its own predicate on the final numbers.
  EXPECT_TRUE(run_->events().wait_for([](const auto& e) {
    return e.label == "main" && e.kind == WindowEventKind::Moved && e.x == 200 && e.y == 150;
  })) << "no move to 200,150";
  EXPECT_TRUE(run_->events().wait_for([](const auto& e) {
    return e.label == "main" && e.kind == WindowEventKind::Resized && e.width == 700 && e.height == 500;
  })) << "no resize to 700x500";
  // Read after both events were awaited, so the shell's stored rectangle is compared once the
  // native side has heard of the change.
  auto placement = run_->shell().placement("main");
  ASSERT_TRUE(placement) << placement.error().text();
  EXPECT_EQ(placement->normal, (WindowRect{200, 150, 700, 500}));
  EXPECT_EQ(placement->state, WindowState::Normal);
}

TEST_F(HeadedShellTest, HideAndShowWithdrawAndMapTheWindow) {
  start();
  const auto window = xid("main");
  ASSERT_TRUE(run_->shell().hide("main"));
  // Checked at once, without polling: hide() is expected to have taken effect on the X server by
  // the time it returns. The same holds for show() below.
  EXPECT_TRUE(unmapped(window));
  EXPECT_EQ(*run_->shell().is_visible("main"), false);
  // Hidden, not closed: the page still answers.
  EXPECT_EQ(run_->eval("main", "__SHELL__.invoke('echo', {}).then(r => r.label)"), "main");
  ASSERT_TRUE(run_->shell().show("main"));
  EXPECT_TRUE(viewable(window));
  EXPECT_EQ(*run_->shell().is_visible("main"), true);
}

TEST_F(HeadedShellTest, StatesKeepTheNormalRectangleAndRestoreWhatWasBefore) {
  start();
  const WindowRect normal{100, 80, 640, 480};
  // Sets a known starting rectangle, so that later checks can tell the kept normal rectangle from
  // the window's current one.
  ASSERT_TRUE(run_->shell().set_placement("main", {normal, WindowState::Normal, false}));
  ASSERT_TRUE(run_->shell().maximize("main"));
  EXPECT_EQ(*run_->shell().is_maximized("main"), true);
  auto maximized = run_->shell().placement("main");
  ASSERT_TRUE(maximized);
  EXPECT_EQ(*maximized, (WindowPlacement{normal, WindowState::Maximized, false}));
  // The placement above still reports a width of 640, so the real outer width has to be compared
  // as well to show that the window grew.
  EXPECT_GT(run_->shell().outer_rect("main")->width, normal.width);
  ASSERT_TRUE(run_->shell().minimize("main"));
  // The last field is true here because the window was maximized when it was minimized; it is
  // false in the Normal and Maximized placements. That is what lets unminimize() go back to
  // maximized below.
  EXPECT_EQ(*run_->shell().placement("main"), (WindowPlacement{normal, WindowState::Minimized, true}));
  ASSERT_TRUE(run_->shell().unminimize("main"));
  EXPECT_EQ(*run_->shell().is_maximized("main"), true);
  ASSERT_TRUE(run_->shell().unmaximize("main"));
  EXPECT_EQ(*run_->shell().placement("main"), (WindowPlacement{normal, WindowState::Normal, false}));
}

TEST_F(HeadedShellTest, ASecondWindowHasItsOwnLabelTokenAndAttributes) {
  start();
  WindowConfig curtain = pexolan::testing::test_window("privacy-curtain", "index.html?privacyCurtain=1");
  curtain.x = 0;
  curtain.y = 0;
  curtain.always_on_top = true;
  curtain.skip_taskbar = true;
  curtain.ignore_cursor = true;
  curtain.focus = false;
  auto created = run_->shell().create_window(curtain);
  ASSERT_TRUE(created) << created.error().text();
  // The whole list is compared, so the order of creation and the absence of further windows are
  // checked too.
  EXPECT_EQ(run_->shell().window_labels(), (std::vector<std::string>{"main", "privacy-curtain"}));
  EXPECT_EQ(run_->eval("privacy-curtain", "[__SHELL__.label, location.search]"),
            (Json{"privacy-curtain", "?privacyCurtain=1"}));
  EXPECT_EQ(run_->eval("main", "__SHELL__.label"), "main");
  EXPECT_NE(run_->shell().window_token("privacy-curtain"), run_->shell().window_token("main"));
  const auto window = xid("privacy-curtain");
  EXPECT_NE(window, xid("main"));
  // The window manager maps the new window and sets its states on its own time: the
  // shell's answer comes once the window exists, not once it is managed.
  EXPECT_TRUE(eventually([&] { return viewable(window); }));
  EXPECT_EQ(x_->input_rectangles(window), 0);  // clicks pass through
  // Reads the states from the X server again on each call, so polling it sees changes made since
  // the last try.
  const auto has_state = [&](auto state) {
    auto states = x_->net_wm_states(window);
    return std::find(states.begin(), states.end(), state) != states.end();
  };
  // Both states have to be present in the same poll, so a state that was set and then lost again
  // does not pass.
  EXPECT_TRUE(eventually([&] { return has_state(x11::kStateAbove) && has_state(x11::kStateSkipTaskbar); }));
  ASSERT_TRUE(run_->shell().set_ignore_cursor("privacy-curtain", false));
  // The shell process changes the input shape on its own X connection: seen here once
  // the server has carried it out.
  EXPECT_TRUE(pexolan::testing::eventually([&] { return x_->input_rectangles(window) > 0; }, std::chrono::seconds(30)));
  // Destroying it asks nobody and leaves the main window.
  ASSERT_TRUE(run_->shell().destroy("privacy-curtain"));
  EXPECT_EQ(run_->shell().window_labels(), (std::vector<std::string>{"main"}));
  EXPECT_TRUE(run_->events().wait_for(
      [](const auto& e) { return e.label == "privacy-curtain" && e.kind == WindowEventKind::Destroyed; }));
  // The Destroyed event was awaited first, so a close request made on the way there would already
  // be on record; no further waiting is needed.
  EXPECT_FALSE(run_->events().wait_for(
      [](const auto& e) { return e.label == "privacy-curtain" && e.kind == WindowEventKind::CloseRequested; },
      std::chrono::milliseconds(0)));
}

TEST_F(HeadedShellTest, TheWindowKeepsItsConfiguredTitle) {
  start();
  const auto window = xid("main");
  ASSERT_EQ(run_->eval("main", "document.title = 'Something else'"), "Something else");
  // Once the browser has taken the page's title, the X window still has ours.
  ASSERT_TRUE(eventually([&] {
    // The browser's own target list is asked because document.title changes in the page first.
    // Checking the X title before the browser has taken the new one could pass too early.
    auto targets = run_->shell().devtools_call("", "Target.getTargets", Json::object());
    if (!targets) return false;
    for (const Json& t : (*targets)["targetInfos"]) {
      // The default covers targets without a title, which would otherwise throw.
      if (t.value("title", "") == "Something else") return true;
    }
    return false;
  }));
  EXPECT_TRUE(eventually([&] { return x_->title(window) == pexolan::testing::kMainTitle; }));
  // The lookup by title must lead to this same window, since a second instance has nothing but the
  // title to go by.
  EXPECT_EQ(x_->find_window_by_title(pexolan::testing::kMainTitle), window);
}

TEST_F(HeadedShellTest, ASecondInstanceBringsBackTheHiddenMainWindowByItsTitle) {
  start();
  const auto window = xid("main");
  ASSERT_TRUE(run_->shell().hide("main"));
  ASSERT_TRUE(unmapped(window));
  // A title that merely resembles the window's must find nothing. This comes before the real
  // title, while the window is still hidden.
  EXPECT_FALSE(x11::raise_window_by_title("Pexolan - Acesso Remoto (not this)", display_->name()));
  EXPECT_TRUE(x11::raise_window_by_title(pexolan::testing::kMainTitle, display_->name()));
  EXPECT_TRUE(eventually([&] { return viewable(window); }));
  // The window was raised from outside the shell, so the shell learns of it later than the X
  // server; both views are polled.
  EXPECT_TRUE(eventually([&] { return *run_->shell().is_visible("main"); }));
}

TEST(RaiseWindowByTitle, WithoutADisplayFindsNothing) {
  EXPECT_FALSE(x11::raise_window_by_title(pexolan::testing::kMainTitle, ":9999"));
}

}  // namespace
