// The overlay window's state step on a simulated desktop: a FakeShell behind the
// desktop link on its own UI thread, the step run through webview::run_ui_step.
#include "common/log.h"
#include "common/runtime.h"
#include "fake_shell.h"
#include "platform/webview/desktop_shell_link.h"
#include "platform/win/desktop/window.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/system_info.h"
#include "remote_control/stream_pointer.h"
#include "platform/webview/ui_step.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pexolan::remote_control {
namespace {

// Lines are added on the UI thread, where the step runs, and read on the test thread, so each
// access takes this lock.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
// Keeps only the pointer target, so log lines from elsewhere cannot upset the exact comparisons.
// The stored form is level, space, message.
void keep_line(std::string_view level, std::string_view target, std::string_view message) {
  if (target != "stream.pointer") return;
  std::lock_guard lock(g_lines_mutex);
  g_lines.push_back(std::string(level) + " " + std::string(message));
}

constexpr std::string_view kLabel = "stream-pointer";
// The same colour as the window's background below, so one pixel tells whether the window can be
// seen there.
constexpr win::Rgba kRed{255, 0, 0, 255};

// Runs the shell on its own thread and keeps one hidden window ready. Tests call step, which waits
// for the result, and then read the fake shell, the machine and the log lines.
class OverlayWindowState : public ::testing::Test {
 protected:
  OverlayWindowState() {
    win::MonitorSettings monitor;
    monitor.rect = win::Rect{0, 0, 640, 480};
    machine.add_monitor(monitor);
    // run does not return until exit is called, so it needs a thread of its own.
    ui = std::thread([this] { (void)link.run(webview::ShellConfig{}, [] {}); });
    EXPECT_TRUE(fake.wait_until_running());
    webview::WindowConfig config;
    config.label = std::string(kLabel);
    config.url = "index.html?pointerOverlay=1";
    // The window covers 10 to 110 on both axes, so the pixel at (50, 50) that seen reads lies
    // inside it.
    config.x = 10;
    config.y = 10;
    config.width = 100;
    config.height = 100;
    config.visible = false;
    config.decorations = false;
    config.background_color = "#ff0000";
    EXPECT_TRUE(link.create_window(config));
  }
  ~OverlayWindowState() override {
    // exit ends run, which lets join return; the sink is removed last, when the UI thread can no
    // longer log.
    link.exit(0);
    ui.join();
    set_log_sink(nullptr, LogLevel::Off);
  }
  void SetUp() override {
    {
      std::lock_guard lock(g_lines_mutex);
      g_lines.clear();
    }
    set_log_sink(keep_line, LogLevel::Off);
  }

  Result<void> step(bool show, std::string_view label = kLabel) {
    // The closure runs on the UI thread and takes its own copy, so it does not depend on the
    // caller's view.
    std::string owned(label);
    return runtime.block_on(webview::run_ui_step<void>(
        link, [this, show, owned] { return apply_pointer_overlay_window_state(link, overlays, owned, show); }));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(g_lines_mutex);
    return g_lines;
  }
  win::Hwnd hwnd() { return link.native_handle(kLabel).value(); }
  std::uint32_t affinity() { return machine.window(hwnd())->settings.display_affinity; }
  bool shown() { return fake.window(kLabel)->visible; }
  // What a person in front of the monitor, and what its capture, sees inside the window.
  win::Rgba seen(bool by_capture) {
    const win::Hmonitor monitor = machine.monitors().at(0).handle;
    auto image = by_capture ? machine.capture_view(monitor) : machine.screen_view(monitor);
    return image->pixel(50, 50);
  }
  // Includes the calls a test makes itself, not just those of the step.
  std::uint32_t set_calls() { return machine.faults().count(win::Call::SetWindowDisplayAffinity); }

  // Declaration order matters: link refers to the machine and the fake, so they are built before
  // it and destroyed after it.
  win::Machine machine;
  webview::FakeShell fake;
  win::DesktopShellLink link{fake, machine};
  Runtime runtime{1, 1};
  StreamPointerOverlays overlays{machine};
  std::thread ui;
};

std::string warning(std::string_view reason) {
  return "WARN " + std::string(reason) + std::string(kCaptureExclusionWarningTail);
}

TEST_F(OverlayWindowState, ExcludesFromCaptureAndShowsOnlyWhenAsked) {
  // A step that does not show the window still prepares it: click-through and exclusion are in
  // place before it first appears.
  auto hidden = step(false);
  ASSERT_TRUE(hidden) << hidden.error().text();
  EXPECT_FALSE(shown());
  EXPECT_TRUE(fake.window(kLabel)->ignore_cursor);
  EXPECT_EQ(affinity(), win::kWdaExcludeFromCapture);

  ASSERT_TRUE(step(true));
  EXPECT_TRUE(shown());
  EXPECT_EQ(seen(false), kRed);
  EXPECT_NE(seen(true), kRed);
  EXPECT_TRUE(lines().empty());
}

TEST_F(OverlayWindowState, TheSystemVersionDecidesWhetherExclusionIsTried) {
  struct Case {
    const char* name;
    win::OsVersion version;
    std::optional<std::uint32_t> read_failure;  // NTSTATUS of a failing RtlGetVersion
    bool supported;
  };
  // Supported means a major version above 10, or major 10 with build 19041 or later. 11.0.0 passes
  // on its major alone, 6.3.22000 fails despite its build, and an unreadable version counts as
  // unsupported although build 22631 would do.
  const std::vector<Case> cases = {
      {"10.0.19040", {10, 0, 19040}, std::nullopt, false},
      {"10.0.19041", {10, 0, 19041}, std::nullopt, true},
      {"10.9.19040 (minor not looked at)", {10, 9, 19040}, std::nullopt, false},
      {"11.0.0", {11, 0, 0}, std::nullopt, true},
      {"6.3.22000", {6, 3, 22000}, std::nullopt, false},
      {"version unreadable", {10, 0, 22631}, 0xC0000001u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine.set_os_version(c.version);
    if (c.read_failure) machine.faults().fail(win::Call::RtlGetVersion, *c.read_failure);
    // The answer about support is cached per object, so each case needs a new one. The window is
    // shared by the cases, so its affinity is reset by hand as well.
    StreamPointerOverlays fresh{machine};
    (void)win::set_window_display_affinity(machine, hwnd(), win::kWdaNone);
    {
      std::lock_guard lock(g_lines_mutex);
      g_lines.clear();
    }
    auto done = runtime.block_on(webview::run_ui_step<void>(
        link, [&] { return apply_pointer_overlay_window_state(link, fresh, kLabel, true); }));
    ASSERT_TRUE(done) << done.error().text();
    // Missing exclusion does not keep the window hidden; it only costs a warning.
    EXPECT_TRUE(shown());
    EXPECT_EQ(fresh.capture_exclusion_supported(), c.supported);
    EXPECT_EQ(affinity(), c.supported ? win::kWdaExcludeFromCapture : win::kWdaNone);
    const std::vector<std::string> expected =
        c.supported ? std::vector<std::string>{} : std::vector<std::string>{warning(kCaptureExclusionUnsupported)};
    EXPECT_EQ(lines(), expected);
    machine.faults().clear(win::Call::RtlGetVersion);
  }
}

TEST_F(OverlayWindowState, TheVersionIsReadOnce) {
  machine.set_os_version({10, 0, 19040});
  EXPECT_FALSE(overlays.capture_exclusion_supported());
  machine.set_os_version({10, 0, 19041});
  // Still the first answer, although 19041 would be supported.
  EXPECT_FALSE(overlays.capture_exclusion_supported());
  EXPECT_EQ(machine.faults().count(win::Call::RtlGetVersion), 1u);
}

TEST_F(OverlayWindowState, AFailedExclusionIsLoggedOnceAndLeavesTheWindowInUse) {
  struct Case {
    const char* name;
    win::Call call;
    std::uint32_t skip;  // successful calls before the failing one
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"set refused", win::Call::SetWindowDisplayAffinity, 0,
       std::string(kCaptureExclusionFailed) + win::win_error(win::kErrorAccessDenied).text()},
      {"verification fails", win::Call::GetWindowDisplayAffinity, 0,
       std::string(kCaptureExclusionVerifyFailed) + win::win_error(win::kErrorAccessDenied).text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(g_lines_mutex);
      g_lines.clear();
    }
    // Two failures: one warning.
    for (int i = 0; i < 2; ++i) {
      // Fails a single call, after skip successful ones, so the fault has to be set again for each
      // step.
      machine.faults().fail(c.call, win::kErrorAccessDenied, 1, c.skip);
      auto done = step(true);
      ASSERT_TRUE(done) << done.error().text();
      EXPECT_TRUE(shown());
    }
    EXPECT_EQ(lines(), std::vector<std::string>{warning(c.reason)});
    // The label in this set holds back the second warning; a success removes it, so a later
    // failure is reported again.
    EXPECT_TRUE(overlays.exclusion_warned_overlays.contains(kLabel));
    // A success in between, then a failure: a second warning.
    ASSERT_TRUE(step(true));
    EXPECT_FALSE(overlays.exclusion_warned_overlays.contains(kLabel));
    machine.faults().fail(c.call, win::kErrorAccessDenied, 1, c.skip);
    ASSERT_TRUE(step(true));
    EXPECT_EQ(lines(), (std::vector<std::string>{warning(c.reason), warning(c.reason)}));
    // Ends on a success so that the next case starts with the label out of the warned set, since
    // overlays is shared by the cases.
    ASSERT_TRUE(step(true));
  }
}

TEST_F(OverlayWindowState, AConfirmedWindowIsOnlyVerifiedAgain) {
  ASSERT_TRUE(step(false));
  const std::uint32_t after_first = set_calls();
  EXPECT_EQ(after_first, 1u);
  // Not registered yet: set again. Registered with the affinity in place: only read.
  ASSERT_TRUE(step(false));
  EXPECT_EQ(set_calls(), 2u);
  // The step does not register the window itself, as the second set call above shows, so the test
  // does it here.
  overlays.excluded_overlays.insert(kLabel);
  ASSERT_TRUE(step(true));
  EXPECT_EQ(set_calls(), 2u);
  // Registered, but the affinity was lost: set again.
  (void)win::set_window_display_affinity(machine, hwnd(), win::kWdaNone);
  ASSERT_TRUE(step(true));
  // 2 so far, plus the test's own reset to none, plus the step's new set, makes 4.
  EXPECT_EQ(set_calls(), 4u);
  EXPECT_EQ(affinity(), win::kWdaExcludeFromCapture);
}

TEST_F(OverlayWindowState, AFailedWindowRequestHidesUnregistersAndAnswersTheText) {
  struct Case {
    const char* name;
    std::string op;  // the shell request that fails
    bool show;
  };
  const std::vector<Case> cases = {
      {"click-through", "set_ignore_cursor", false},
      {"show", "show", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The window starts out visible and is then registered, so the later checks prove that the
    // failure undid both.
    ASSERT_TRUE(step(true));
    overlays.excluded_overlays.insert(kLabel);
    {
      std::lock_guard lock(g_lines_mutex);
      g_lines.clear();
    }
    fake.fail_next(c.op, "window request refused");
    auto done = step(c.show);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "window request refused");
    EXPECT_FALSE(shown());
    EXPECT_FALSE(overlays.excluded_overlays.contains(kLabel));
    EXPECT_EQ(lines(), std::vector<std::string>{"WARN window request refused"});
  }
}

TEST_F(OverlayWindowState, AWindowThatDoesNotExistFailsWithTheShellsText) {
  auto done = step(true, "stream-pointer-gone");
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().text().empty());
  // Cleaning up after the failure adds no second line, even though there is no window to hide.
  EXPECT_EQ(lines().size(), 1u);
}

}  // namespace
}  // namespace pexolan::remote_control
