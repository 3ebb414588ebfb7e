// The privacy curtain on a simulated desktop: it covers every monitor for the
// people in front of them, is absent from what capture sees, lets clicks through,
// and its state follows the requests.
#include "desktop_app_fixture.h"
#include "platform/win/desktop/desktop.h"
#include "platform/win/desktop/window.h"
#include "shell/privacy_screen.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace pexolan;
using pexolan::shell::PrivacyCurtain;
using pexolan::testing::DesktopApp;

namespace {

constexpr win::Rgba kBlack{0, 0, 0, 255};

// Counts creation requests in the shell's operation record rather than looking for the window, so
// a curtain that was closed and built again would count as two.
std::size_t creations(const webview::FakeShell& fake) {
  auto ops = fake.window_ops();
  return static_cast<std::size_t>(std::count_if(ops.begin(), ops.end(), [](const webview::WindowOp& op) {
    return op.label == shell::kCurtainLabel && op.op == "create_window";
  }));
}

// The tests share this desktop through app and switch the curtain through set. The monitor list is
// a constructor argument so that a derived fixture can start on another layout.
class Curtain : public ::testing::Test {
 protected:
  // Two monitors side by side: the primary at (0, 0), the other to its left.
  explicit Curtain(std::vector<win::Rect> monitors = {win::Rect{0, 0, 1920, 1080}, win::Rect{-1920, 0, 0, 1080}})
      : app(std::move(monitors)) {}

  Result<bool> set(bool enabled) { return curtain.set(app.link, enabled); }
  std::optional<win::WindowInfo> curtain_window() {
    auto hwnd = app.link.native_handle(shell::kCurtainLabel);
    if (!hwnd) return std::nullopt;
    return app.machine.window(*hwnd);
  }
  // Up means visible both in the shell's own record and on the simulated Windows desktop. The two
  // must also agree on whether the window exists at all, so a half-destroyed curtain fails the
  // test even where the caller expects false.
  bool curtain_up() {
    auto window = app.fake.window(shell::kCurtainLabel);
    auto native = curtain_window();
    EXPECT_EQ(window.has_value(), native.has_value());
    return window && window->visible && native && native->settings.visible;
  }

  DesktopApp app;
  PrivacyCurtain curtain;
};

TEST_F(Curtain, CoversEveryMonitorWhileCaptureSeesTheDesktop) {
  std::vector<win::Hmonitor> monitors;
  for (const auto& m : app.machine.monitors()) monitors.push_back(m.handle);
  ASSERT_EQ(monitors.size(), 2u);
  // Painting one monitor green gives its capture a known content, so a black image there cannot
  // pass for the desktop.
  app.machine.fill_monitor(monitors[1], win::Rgba{0, 128, 0, 255});
  std::vector<win::Image> before;
  for (win::Hmonitor m : monitors) before.push_back(*win::capture_monitor_image(app.machine, m));

  auto on = set(true);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_TRUE(*on);
  EXPECT_TRUE(curtain.active());

  auto window = app.fake.window(shell::kCurtainLabel);
  ASSERT_TRUE(window);
  // The curtain spans the union of both monitors: x runs from -1920 to 1920, giving a width of
  // 3840, and the height stays 1080.
  EXPECT_EQ(window->normal, (webview::WindowRect{-1920, 0, 3840, 1080}));
  EXPECT_EQ(window->state, webview::WindowState::Normal);
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->always_on_top);
  EXPECT_TRUE(window->ignore_cursor);
  EXPECT_TRUE(window->content_protected);
  EXPECT_EQ(window->title, "Pexolan Privacidade");
  EXPECT_EQ(window->config.url, "index.html?privacyCurtain=1");
  EXPECT_FALSE(window->config.decorations);
  EXPECT_FALSE(window->config.resizable);
  EXPECT_FALSE(window->config.focus);
  EXPECT_TRUE(window->config.skip_taskbar);
  EXPECT_EQ(window->config.background_color, "#000000");
  EXPECT_FALSE(window->focused);

  auto native = curtain_window();
  ASSERT_TRUE(native);
  EXPECT_EQ(native->rect, (win::Rect{-1920, 0, 1920, 1080}));
  // This affinity leaves the window out of captures altogether, so the desktop beneath shows
  // through; WDA_MONITOR would make its area black instead.
  EXPECT_EQ(native->settings.display_affinity, win::kWdaExcludeFromCapture);
  EXPECT_TRUE(native->settings.topmost);
  EXPECT_TRUE(native->settings.tool_window);  // no taskbar button
  EXPECT_NE(win::get_foreground_window(app.machine), native->handle);

  for (std::size_t i = 0; i < monitors.size(); ++i) {
    // screen_view is what a person at the monitor sees and must be solid black, while the capture
    // must equal the image taken before the curtain went up.
    auto local = app.machine.screen_view(monitors[i]);
    ASSERT_TRUE(local);
    EXPECT_EQ(*local, win::Image::filled(1920, 1080, kBlack)) << "monitor " << i;
    EXPECT_EQ(*win::capture_monitor_image(app.machine, monitors[i]), before[i]) << "monitor " << i;
  }
  // A click on the curtain reaches the main window beneath it.
  EXPECT_EQ(win::window_from_point(app.machine, win::Point{300, 200}), app.hwnd("main"));
  EXPECT_EQ(win::window_from_point(app.machine, win::Point{-100, 200}), win::kNoWindow);
}

class SmallScreen : public Curtain {
 protected:
  SmallScreen() : Curtain({win::Rect{0, 0, 640, 480}}) {}
};

// 640 by 480 is below the minimum in both directions, so the curtain becomes 800 by 600 and
// reaches past the monitor's right and bottom edges.
TEST_F(SmallScreen, CurtainIsAtLeast800By600AtTheOrigin) {
  ASSERT_TRUE(set(true));
  EXPECT_EQ(app.fake.window(shell::kCurtainLabel)->normal, (webview::WindowRect{0, 0, 800, 600}));
  EXPECT_EQ(shell::curtain_rect(app.machine), (win::Rect{0, 0, 800, 600}));
}

TEST_F(Curtain, SwitchingOnAgainReusesTheWindowAndTakesTheLayoutAgain) {
  ASSERT_TRUE(set(true));
  win::MonitorSettings third;
  third.rect = win::Rect{1920, -200, 3200, 824};
  app.machine.add_monitor(third);
  auto again = set(true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(creations(app.fake), 1u);
  // Left -1920, top -200, right 3200 and bottom 1080 bound the three monitors, so the size is 3200
  // + 1920 = 5120 by 1080 + 200 = 1280.
  EXPECT_EQ(app.fake.window(shell::kCurtainLabel)->normal, (webview::WindowRect{-1920, -200, 5120, 1280}));
  EXPECT_TRUE(curtain_up());
}

TEST_F(Curtain, SwitchingOffClosesItAndWithoutOneDoesNothing) {
  // Clears what start-up recorded, so that the empty list below proves the switch itself sent no
  // request to the shell.
  app.fake.clear_records();
  auto off = set(false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  EXPECT_TRUE(app.fake.window_ops().empty());

  ASSERT_TRUE(set(true));
  // Taken while the curtain is up, because the label no longer leads to a handle once it is
  // closed; the old handle then shows that the native window is gone too.
  const win::Hwnd native = *app.link.native_handle(shell::kCurtainLabel);
  off = set(false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  EXPECT_FALSE(curtain.active());
  EXPECT_FALSE(app.fake.has_window(shell::kCurtainLabel));
  EXPECT_FALSE(win::is_window(app.machine, native));
}

struct FailureCase {
  const char* name;
  std::function<void(DesktopApp&)> inject;
  std::string error;
};

class CurtainFailure : public Curtain, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CurtainFailure, LeavesNoCurtainUpButTheFlagOn) {
  GetParam().inject(app);
  auto on = set(true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().text(), GetParam().error);
  EXPECT_FALSE(app.fake.has_window(shell::kCurtainLabel));
  EXPECT_FALSE(app.link.native_handle(shell::kCurtainLabel));
  // The flag holds what was asked for, not what happened.
  EXPECT_TRUE(curtain.active());
  // Nothing on the screen hides the desktop.
  for (const auto& m : app.machine.monitors()) {
    // A capture leaves out an excluded window while the screen shows it, so equal views mean that
    // no curtain is left over the monitor.
    EXPECT_EQ(*app.machine.screen_view(m.handle), *app.machine.capture_view(m.handle));
  }
}

// Each case breaks a different step of putting the curtain up. Only the refused affinity gets a
// prefix of its own before the system's text (error 50 is ERROR_NOT_SUPPORTED); the shell's errors
// come back word for word.
INSTANTIATE_TEST_SUITE_P(
    Cases, CurtainFailure,
    ::testing::Values(
        FailureCase{"capture_exclusion_unsupported",
                    [](DesktopApp& a) { a.machine.faults().fail(win::Call::SetWindowDisplayAffinity, win::kErrorNotSupported, 0); },
                    "Privacidade de captura não suportada neste Windows: The request is not supported. (os error 50)"},
        FailureCase{"show_refused", [](DesktopApp& a) { a.fake.fail_next("show", "the window cannot be shown"); },
                    "the window cannot be shown"},
        FailureCase{"build_refused", [](DesktopApp& a) { a.fake.fail_next("create_window", "no more windows"); },
                    "no more windows"},
        FailureCase{"protection_refused",
                    [](DesktopApp& a) { a.fake.fail_next("set_content_protected", "no capture protection"); },
                    "no capture protection"}),
    [](const auto& info) { return std::string(info.param.name); });

// Moving the window and letting the mouse through are requests whose result does not decide the
// switch, unlike building, protecting and showing it, which CurtainFailure covers. A refused close
// still answers false, the state that was asked for.
TEST_F(Curtain, IgnoredRequestFailuresDoNotStopTheSwitch) {
  app.fake.fail_next("set_placement", "cannot move");
  app.fake.fail_next("set_ignore_cursor", "cannot pass the mouse");
  ASSERT_TRUE(set(true));
  EXPECT_TRUE(curtain_up());
  app.fake.fail_next("close", "cannot close");
  auto off = set(false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
}

// With the shell stopped the step never runs, so the caller gets an error instead of waiting
// forever. The flag is on all the same, as in the other failures.
TEST_F(Curtain, AStepTheShellDropsFailsWithChannelClosed) {
  app.stop();
  EXPECT_EQ(set(true).error().text(), "channel closed");
  EXPECT_TRUE(curtain.active());
}

TEST_F(Curtain, ConcurrentSwitchesLeaveTheFlagAndTheWindowAgreeing) {
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  // Six callers (0, 3, 6, 9, 12, 15) switch off and ten switch on, in whatever order the threads
  // run, so the test cannot expect a particular end state, only that flag and window match.
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([this, i, &failed] {
      if (!set(i % 3 != 0)) failed.fetch_add(1);
    });
  }
  for (auto& t : callers) t.join();
  // Lets the shell finish the work still queued; compared earlier, the window could lag behind the
  // flag.
  ASSERT_TRUE(app.fake.drain());
  // A switch that fails leaves the flag as asked (the window may be down then).
  if (failed.load() == 0) {
    EXPECT_EQ(curtain.active(), curtain_up());
  }
  ASSERT_TRUE(set(false));
  EXPECT_FALSE(curtain_up());
  auto last = set(true);
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_TRUE(curtain_up());
}

// ---- The commands ----

TEST(CurtainCommands, SetAndAskThroughTheCommandBodies) {
  DesktopApp app;
  auto missing = app.call_async("set_privacy_curtain", "main", Json::object(), shell::set_privacy_curtain);
  EXPECT_EQ(pexolan::testing::error_text(missing),
            "invalid args `enabled` for command `set_privacy_curtain`: command set_privacy_curtain missing required key "
            "enabled");
  auto wrong = app.call_async("set_privacy_curtain", "main", Json{{"enabled", 1}}, shell::set_privacy_curtain);
  EXPECT_EQ(pexolan::testing::error_text(wrong),
            "invalid args `enabled` for command `set_privacy_curtain`: invalid type: integer `1`, expected a boolean");

  // Any window may call: the stream pointer window here.
  auto on = app.call_async("set_privacy_curtain", "stream-pointer-visuals", Json{{"enabled", true}},
                           shell::set_privacy_curtain);
  EXPECT_EQ(pexolan::testing::reply_json(on), Json(true));
  EXPECT_EQ(pexolan::testing::reply_json(app.call_sync("is_privacy_curtain_active", "pip-1", Json::object(),
                                              shell::is_privacy_curtain_active)),
            Json(true));
  auto off = app.call_async("set_privacy_curtain", "main", Json{{"enabled", false}}, shell::set_privacy_curtain);
  EXPECT_EQ(pexolan::testing::reply_json(off), Json(false));
  EXPECT_EQ(pexolan::testing::reply_json(app.call_sync("is_privacy_curtain_active", "main", Json::object(),
                                              shell::is_privacy_curtain_active)),
            Json(false));
  EXPECT_FALSE(app.fake.has_window(shell::kCurtainLabel));
}

}  // namespace
