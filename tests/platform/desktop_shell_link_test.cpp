// The shell's windows in the simulated machine: what the shell does to a window and
// what the machine's calls see and do to it are one state.
#include "fixtures.h"
#include "fake_shell.h"
#include "platform/win/desktop/desktop.h"
#include "platform/webview/desktop_shell_link.h"
#include "platform/win/desktop/thread_messages.h"
#include "platform/win/desktop/window.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

using namespace pexolan;
using namespace pexolan::win;

using pexolan::testing::eventually;

namespace {

// A FakeShell behind a link, running its UI thread.
class LinkedShell : public ::testing::Test {
 protected:
  // A test body starts only once the shell is running, with one monitor and one configured window
  // in place.
  void SetUp() override {
    MonitorSettings monitor;
    monitor.rect = Rect{0, 0, 1920, 1080};
    machine.add_monitor(monitor);
    webview::ShellConfig config;
    webview::WindowConfig main;
    main.label = "main";
    main.title = "Pexolan";
    main.x = 100;
    main.y = 50;
    main.width = 1280;
    main.height = 720;
    config.windows.push_back(main);
    // The configuration is captured by value because SetUp returns while the UI thread is still
    // inside run.
    ui = std::thread([this, config] { (void)link.run(config, [] {}); });
    ASSERT_TRUE(fake.wait_until_running());
  }

  void TearDown() override {
    // The exit request has to come before the join, since the UI thread ends only when run
    // returns. A std::thread destroyed while still joinable would terminate the program.
    link.exit(0);
    if (ui.joinable()) ui.join();
  }

  // Runs `f` on the UI thread and waits for it.
  template <class F>
  auto on_ui(F f) {
    // A packaged_task cannot be copied, so the posted lambda refers to the local one. That is
    // sound because get() blocks until the task has run; it also hands on an exception thrown by
    // `f`.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    link.post([&task] { task(); });
    return result.get();
  }

  Hwnd handle(std::string_view label) {
    auto hwnd = link.native_handle(label);
    // A missing window is recorded as a failure with the link's own error text, and the caller
    // gets an empty handle instead of dereferencing an error.
    EXPECT_TRUE(hwnd) << (hwnd ? "" : hwnd.error().text());
    return hwnd ? *hwnd : Hwnd{};
  }

  // The order matters: link is built from fake and machine, so it is declared after them and
  // destroyed before them.
  Machine machine;
  webview::FakeShell fake;
  DesktopShellLink link{fake, machine};
  std::thread ui;
};

TEST_F(LinkedShell, ConfiguredWindowsAppearOwnedByTheUiThread) {
  const Hwnd main = handle("main");
  auto info = machine.window(main);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->settings.title, "Pexolan");
  // The configuration gives position and size, the machine keeps edges: 100 + 1280 = 1380 and 50 +
  // 720 = 770.
  EXPECT_EQ(info->settings.normal, (Rect{100, 50, 1380, 770}));
  EXPECT_EQ(info->settings.process_id, machine.process_id());
  EXPECT_TRUE(info->settings.visible);
  const std::uint32_t ui_thread = on_ui([] { return get_current_thread_id(); });
  EXPECT_EQ(info->thread_id, ui_thread);
  // The native interface belongs to the link; the bare shell behind it offers none and yields
  // null.
  EXPECT_EQ(native_windows_of(link), static_cast<NativeWindows*>(&link));
  EXPECT_EQ(native_windows_of(fake), nullptr);
  EXPECT_EQ(link.native_handle("nope").error().text(), "window `nope` not found");
}

TEST_F(LinkedShell, AWindowsScaleFactorIsItsMonitorsDpi) {
  EXPECT_EQ(*link.scale_factor("main"), 1.0);
  MonitorSettings right;
  right.rect = Rect{1920, 0, 3840, 1080};
  right.dpi_scale = 1.25;
  machine.add_monitor(right);
  // Moved by the shell, the window now lies mostly on the second monitor.
  ASSERT_TRUE(set_window_pos(machine, handle("main"), kNoWindow, 2000, 100, 1280, 720, kSwpNoZOrder));
  // The new scale factor need not be visible as soon as the call returns, so it is polled. The
  // lambda tests for a value before reading it, since an error has none.
  ASSERT_TRUE(eventually([&] { return link.scale_factor("main") && *link.scale_factor("main") == 1.25; }));
  EXPECT_EQ(link.scale_factor("nope").error().text(), "window `nope` not found");
}

TEST_F(LinkedShell, ShellChangesAreWhatTheMachineSees) {
  const Hwnd main = handle("main");
  ASSERT_TRUE(link.maximize("main"));
  EXPECT_EQ(get_window_placement(machine, main)->show_cmd, kSwShowMaximized);
  ASSERT_TRUE(link.minimize("main"));
  auto placement = get_window_placement(machine, main);
  EXPECT_EQ(placement->show_cmd, kSwShowMinimized);
  // Minimizing a maximized window must not lose its earlier state: the flag records that it
  // restores to maximized, and the normal rectangle stays the configured one.
  EXPECT_EQ(placement->flags, kWpfRestoreToMaximized);
  EXPECT_EQ(placement->normal_position, (Rect{100, 50, 1380, 770}));
  ASSERT_TRUE(link.hide("main"));
  EXPECT_FALSE(is_window_visible(machine, main));
  ASSERT_TRUE(link.set_always_on_top("main", true));
  ASSERT_TRUE(link.set_ignore_cursor("main", true));
  ASSERT_TRUE(link.set_content_protected("main", true));
  // Ignoring the cursor accounts for two bits, transparent and layered, and always-on-top for the
  // third. The comparison is exact, so another stray style bit would fail it.
  EXPECT_EQ(*get_window_long(machine, main, kGwlExStyle), kWsExTopmost | kWsExTransparent | kWsExLayered);
  EXPECT_EQ(*get_window_display_affinity(machine, main), kWdaExcludeFromCapture);

  // The desktop moves the window: the machine follows the event.
  ASSERT_TRUE(link.unminimize("main"));
  ASSERT_TRUE(link.unmaximize("main"));
  webview::WindowEvent moved;
  moved.kind = webview::WindowEventKind::Moved;
  moved.x = -300;
  moved.y = 40;
  // get() waits until the event has been handled, so the rectangle can be read straight away.
  ASSERT_TRUE(fake.raise_window_event("main", moved).get());
  EXPECT_EQ(get_window_rect(machine, main)->left, -300);
}

TEST_F(LinkedShell, MachineCallsOnTheNativeHandleAreCarriedOutByTheShell) {
  const Hwnd main = handle("main");
  WindowPlacementRecord placement;
  placement.show_cmd = kSwShowMaximized;
  placement.normal_position = Rect{10, 20, 810, 620};
  ASSERT_TRUE(on_ui([&] { return set_window_placement(machine, main, placement); }));
  auto window = fake.window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->state, webview::WindowState::Maximized);
  // The placement holds edges and the shell's rectangle holds a size: 810 - 10 = 800 and 620 - 20
  // = 600.
  EXPECT_EQ(window->normal, (webview::WindowRect{10, 20, 800, 600}));
  EXPECT_EQ(get_window_placement(machine, main)->normal_position, (Rect{10, 20, 810, 620}));

  ASSERT_TRUE(set_window_display_affinity(machine, main, kWdaExcludeFromCapture));
  EXPECT_TRUE(fake.window("main")->content_protected);
  EXPECT_EQ(*get_window_display_affinity(machine, main), kWdaExcludeFromCapture);

  // When the shell refuses, the machine's call fails with a general error and the old affinity
  // stays, so the two sides do not drift apart.
  fake.fail_next("set_content_protected", "the engine refused");
  auto refused = set_window_display_affinity(machine, main, kWdaNone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), kErrorGenFailure);
  EXPECT_EQ(*get_window_display_affinity(machine, main), kWdaExcludeFromCapture);

  show_window(machine, main, kSwHide);
  EXPECT_FALSE(fake.window("main")->visible);
  EXPECT_FALSE(is_window_visible(machine, main));
}

TEST_F(LinkedShell, CreatedAndClosedWindowsComeAndGo) {
  webview::WindowConfig pip;
  pip.label = "pip-1";
  pip.skip_taskbar = true;
  pip.always_on_top = true;
  pip.background_color = "#102030";
  pip.width = 320;
  pip.height = 180;
  ASSERT_TRUE(link.create_window(pip));
  const Hwnd hwnd = handle("pip-1");
  auto info = machine.window(hwnd);
  ASSERT_TRUE(info);
  // The machine has no taskbar setting as such: skipping the taskbar shows up as a tool window,
  // and always-on-top as topmost.
  EXPECT_TRUE(info->settings.tool_window);
  EXPECT_TRUE(info->settings.topmost);
  EXPECT_EQ(info->settings.fill, (Rgba{0x10, 0x20, 0x30, 255}));

  ASSERT_TRUE(link.close("pip-1"));
  // Draining lets the shell finish the close before the handle is tested.
  ASSERT_TRUE(fake.drain());
  EXPECT_FALSE(is_window(machine, hwnd));
  EXPECT_FALSE(link.native_handle("pip-1"));

  // A thread owning the shell's windows (the UI thread) cannot change its desktop.
  auto switched = on_ui([this] {
    auto input = open_input_desktop(machine, 0, false, kDesktopAllSpecificRights);
    return input ? set_thread_desktop(machine, input->get()) : WinResult<void>(input.error());
  });
  // The main window still belongs to the UI thread and is enough to cause the refusal. Had opening
  // the desktop failed, the lambda would have returned that error and its different code would
  // show here.
  EXPECT_EQ(switched.error().code(), kErrorBusy);
}

// A window made again under the label of one that has just ended keeps its machine
// window when the earlier one's Destroyed event arrives after it.
TEST_F(LinkedShell, AWindowMadeAgainUnderItsLabelOutlivesTheEarlierOnesEnd) {
  // Close and destroy are separate ways for a window to end, and the same overlap is played
  // through for both.
  struct Case {
    const char* how;
    std::function<Result<void>(DesktopShellLink&)> end;
  };
  const Case cases[] = {
      {"close", [](DesktopShellLink& l) { return l.close("curtain"); }},
      {"destroy", [](DesktopShellLink& l) { return l.destroy("curtain"); }},
  };
  webview::WindowConfig config;
  config.label = "curtain";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_TRUE(link.create_window(config));
    const Hwnd first = handle("curtain");
    // The UI thread holds still while the end and the new window are queued behind
    // each other: the end's Destroyed event then comes after the new window.
    std::promise<void> gate;
    // The future is shared so that the lambda holding it can be copied. Opening the gate any
    // earlier could let the first window finish ending before the second is requested, and the
    // overlap would not happen.
    ASSERT_TRUE(link.post([held = gate.get_future().share()] { held.wait(); }));
    ASSERT_TRUE(c.end(link));
    std::promise<Result<void>> made;
    // `made` is captured by reference; waiting on its future below keeps it alive until the posted
    // lambda has set it.
    ASSERT_TRUE(link.post([&] { made.set_value(link.create_window(config)); }));
    gate.set_value();
    ASSERT_TRUE(made.get_future().get());
    // After this the late Destroyed event has been handled, so the checks see whether it removed
    // the wrong window.
    ASSERT_TRUE(fake.drain());
    EXPECT_FALSE(is_window(machine, first));
    auto again = link.native_handle("curtain");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_NE(*again, first);
    EXPECT_TRUE(is_window(machine, *again));
    // Frees the label again so that the next case can start with it.
    ASSERT_TRUE(link.destroy("curtain"));
    ASSERT_TRUE(fake.drain());
  }
}

}  // namespace
