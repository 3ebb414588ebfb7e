// The simulated desktop: monitors and their pictures, system metrics, what the
// screen and a capture show, injected failures, and the input desktop.
#include "platform/win/desktop/cursor.h"
#include "platform/win/desktop/desktop.h"
#include "platform/win/machine/frame_generator.h"
#include "platform/win/desktop/hooks.h"
#include "platform/win/desktop/keyboard.h"
#include "platform/win/desktop/thread_messages.h"
#include "platform/win/desktop/window.h"
#include "platform/win/machine/hresult_text.h"
#include "platform/win/system/process.h"
#include "platform/win/system/service_manager.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

using namespace pexolan;
using namespace pexolan::win;

namespace {

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};
constexpr Rgba kBlack{0, 0, 0, 255};

// Takes a position and a size, while the Rect inside stores edges: (-1920, 0, 1920, 1080) becomes
// left -1920 and right 0. The remaining settings keep their defaults.
MonitorSettings monitor_at(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, bool primary = false) {
  MonitorSettings settings;
  settings.rect = Rect::from_size(x, y, w, h);
  settings.primary = primary;
  return settings;
}

// ---- Monitors and metrics ----

struct LayoutCase {
  // Becomes part of the generated test's name, so it has to be unique and made of letters, digits
  // and underscores.
  const char* name;
  std::vector<Rect> monitors;
  Rect virtual_screen;
};

class VirtualScreen : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(VirtualScreen, MetricsAreTheBoundingRectangleOfAllMonitors) {
  Machine machine;
  for (const Rect& r : GetParam().monitors) machine.add_monitor(monitor_at(r.left, r.top, r.width(), r.height()));
  const Rect& v = GetParam().virtual_screen;
  // The origin may be negative. For left_of_primary the left edge is -1920 and the width 1920 -
  // (-1920) = 3840. With no monitors all five metrics are zero.
  EXPECT_EQ(get_system_metrics(machine, kSmXVirtualScreen), v.left);
  EXPECT_EQ(get_system_metrics(machine, kSmYVirtualScreen), v.top);
  EXPECT_EQ(get_system_metrics(machine, kSmCxVirtualScreen), v.width());
  EXPECT_EQ(get_system_metrics(machine, kSmCyVirtualScreen), v.height());
  EXPECT_EQ(get_system_metrics(machine, kSmCMonitors), static_cast<int>(GetParam().monitors.size()));
}

// In stacked_and_offset the second monitor spans x 300..2220 and y -1080..0. It adds nothing to
// the width of the first but moves the top edge up, which gives a height of 1440 + 1080 = 2520.
INSTANTIATE_TEST_SUITE_P(
    Layouts, VirtualScreen,
    ::testing::Values(LayoutCase{"none", {}, Rect{}},
                      LayoutCase{"single", {Rect::from_size(0, 0, 1920, 1080)}, Rect{0, 0, 1920, 1080}},
                      LayoutCase{"left_of_primary",
                                 {Rect::from_size(0, 0, 1920, 1080), Rect::from_size(-1920, 0, 1920, 1080)},
                                 Rect{-1920, 0, 1920, 1080}},
                      LayoutCase{"stacked_and_offset",
                                 {Rect::from_size(0, 0, 2560, 1440), Rect::from_size(300, -1080, 1920, 1080)},
                                 Rect{0, -1080, 2560, 1440}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Monitors, EnumerateInOrderWithTheirAttributes) {
  Machine machine;
  MonitorSettings left = monitor_at(-1920, 0, 1920, 1080);
  left.friendly_name = "DELL U2720Q";
  left.rotation = Rotation::Rotate90;
  left.dpi_scale = 1.5;
  left.work_area = Rect{-1920, 0, 0, 1040};
  const Hmonitor a = machine.add_monitor(left);
  const Hmonitor b = machine.add_monitor(monitor_at(0, 0, 2560, 1440, true));

  auto listed = enum_display_monitors(machine);
  ASSERT_TRUE(listed);
  // The order is that in which the monitors were added; being primary does not move one to the
  // front.
  EXPECT_EQ(*listed, (std::vector<Hmonitor>{a, b}));
  auto info_a = get_monitor_info(machine, a);
  ASSERT_TRUE(info_a);
  EXPECT_EQ(info_a->monitor, (Rect{-1920, 0, 0, 1080}));
  EXPECT_EQ(info_a->work, (Rect{-1920, 0, 0, 1040}));
  EXPECT_EQ(info_a->flags, 0u);  // the second monitor asked to be primary
  EXPECT_EQ(info_a->device_name, "\\\\.\\DISPLAY1");
  EXPECT_EQ(get_monitor_info(machine, b)->flags, kMonitorInfoPrimary);
  EXPECT_EQ(*get_monitor_friendly_name(machine, a), "DELL U2720Q");
  EXPECT_EQ(*get_monitor_rotation(machine, a), Rotation::Rotate90);
  // The scale applies to the base of 96 dots per inch: 1.5 * 96 = 144.
  EXPECT_EQ(*get_dpi_for_monitor(machine, a), 144u);
  // This metric is the width of the primary monitor alone, not the 4480 of both together.
  EXPECT_EQ(get_system_metrics(machine, kSmCxScreen), 2560);
}

TEST(Monitors, RemovedMonitorIsGoneAndPrimaryPassesOn) {
  Machine machine;
  const Hmonitor first = machine.add_monitor(monitor_at(0, 0, 1920, 1080));
  const Hmonitor second = machine.add_monitor(monitor_at(1920, 0, 1280, 1024));
  machine.move_cursor(Point{3000, 900});
  ASSERT_TRUE(machine.remove_monitor(first));

  EXPECT_EQ(*enum_display_monitors(machine), std::vector<Hmonitor>{second});
  auto gone = get_monitor_info(machine, first);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), kErrorInvalidMonitorHandle);
  EXPECT_EQ(gone.error().text(), "Invalid monitor handle. (os error 1461)");
  // Neither monitor asked to be primary, so the role falls to the one that is left when the first
  // goes.
  EXPECT_EQ(get_monitor_info(machine, second)->flags, kMonitorInfoPrimary);
  // The remaining monitor keeps its place: the virtual screen now starts at 1920 and is not
  // shifted back to zero.
  EXPECT_EQ(get_system_metrics(machine, kSmXVirtualScreen), 1920);
  // A monitor added later gets the next display number, not a reused one.
  const Hmonitor third = machine.add_monitor(monitor_at(0, 0, 800, 600));
  EXPECT_EQ(get_monitor_info(machine, third)->device_name, "\\\\.\\DISPLAY3");
  // Removing the same monitor twice reports false and not an error.
  EXPECT_FALSE(machine.remove_monitor(first));
}

// ---- Injected failures ----

struct FaultCase {
  const char* name;
  // Has to be the call that `invoke` makes exactly once, because the test compares the number of
  // calls.
  Call call;
  std::function<std::optional<std::uint32_t>(Machine&, Hmonitor)> invoke;  // the error code, if it failed
};

template <class R>
std::optional<std::uint32_t> code_of(const R& result) {
  // Reduces results of different value types to one comparable form: no value for success, the
  // code for failure.
  if (result) return std::nullopt;
  return result.error().code();
}

class InjectedFailure : public ::testing::TestWithParam<FaultCase> {};

TEST_P(InjectedFailure, FailsOnceWithTheGivenCodeThenWorks) {
  Machine machine;
  const Hmonitor monitor = machine.add_monitor(monitor_at(0, 0, 640, 480));
  const FaultCase& c = GetParam();
  // Without a third argument the fault is used up by one call; with 0, as further down, it stays
  // until it is cleared.
  machine.faults().fail(c.call, 1234);
  EXPECT_EQ(c.invoke(machine, monitor), 1234u);
  EXPECT_EQ(c.invoke(machine, monitor), std::nullopt);
  machine.faults().fail(c.call, kErrorAccessDenied, 0);
  EXPECT_EQ(c.invoke(machine, monitor), kErrorAccessDenied);
  EXPECT_EQ(c.invoke(machine, monitor), kErrorAccessDenied);
  machine.faults().clear(c.call);
  EXPECT_EQ(c.invoke(machine, monitor), std::nullopt);
  // Failed calls are counted like successful ones: two around the single fault, two under the
  // lasting one and one after clearing.
  EXPECT_EQ(machine.faults().count(c.call), 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, InjectedFailure,
    ::testing::Values(
        FaultCase{"enum_display_monitors", Call::EnumDisplayMonitors,
                  [](Machine& m, Hmonitor) { return code_of(enum_display_monitors(m)); }},
        FaultCase{"get_monitor_info", Call::GetMonitorInfo,
                  [](Machine& m, Hmonitor h) { return code_of(get_monitor_info(m, h)); }},
        FaultCase{"capture_monitor_image", Call::CaptureMonitor,
                  [](Machine& m, Hmonitor h) { return code_of(capture_monitor_image(m, h)); }},
        FaultCase{"open_input_desktop", Call::OpenInputDesktop,
                  [](Machine& m, Hmonitor) { return code_of(open_input_desktop(m, 0, false, kDesktopReadObjects)); }},
        FaultCase{"get_cursor_pos", Call::GetCursorPos, [](Machine& m, Hmonitor) { return code_of(get_cursor_pos(m)); }},
        FaultCase{"get_clip_cursor", Call::GetClipCursor,
                  [](Machine& m, Hmonitor) { return code_of(get_clip_cursor(m)); }},
        FaultCase{"get_last_input_info", Call::GetLastInputInfo,
                  [](Machine& m, Hmonitor) { return code_of(get_last_input_info(m)); }},
        FaultCase{"enum_windows", Call::EnumWindows, [](Machine& m, Hmonitor) { return code_of(enum_windows(m)); }},
        FaultCase{"set_window_display_affinity", Call::SetWindowDisplayAffinity,
                  [](Machine& m, Hmonitor) {
                    // The call needs an existing window, so each invocation makes one and destroys
                    // it again; five invocations then leave nothing behind. The result is kept
                    // before the window goes.
                    auto w = create_window(m, WindowSettings{});
                    auto r = set_window_display_affinity(m, *w, kWdaExcludeFromCapture);
                    (void)destroy_window(m, *w);
                    return code_of(r);
                  }},
        FaultCase{"set_windows_hook_ex", Call::SetWindowsHookEx,
                  [](Machine& m, Hmonitor) {
                    auto hook = set_windows_hook_ex(
                        m, kWhMouseLl, [](int, std::uint64_t, std::int64_t) { return std::int64_t{0}; }, 0);
                    // Under an injected fault there is no hook to remove, so the handle is used
                    // only on success.
                    if (hook) (void)unhook_windows_hook_ex(m, *hook);
                    return code_of(hook);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InjectedFailure, BooleanAndMetricQueriesAnswerLikeTheSystemDoes) {
  Machine machine;
  machine.add_monitor(monitor_at(0, 0, 640, 480));
  const Hwnd window = machine.add_window(WindowSettings{});
  machine.faults().fail(Call::IsWindowVisible, kErrorAccessDenied);
  // A yes-or-no answer has no room for an error code, so a failure reads as false; a failed metric
  // below likewise reads as 0.
  EXPECT_FALSE(is_window_visible(machine, window));
  EXPECT_TRUE(is_window_visible(machine, window));
  machine.faults().fail(Call::GetSystemMetrics, kErrorAccessDenied);
  EXPECT_EQ(get_system_metrics(machine, kSmCxVirtualScreen), 0);
  EXPECT_EQ(get_system_metrics(machine, kSmCxVirtualScreen), 640);
  // A metric set by hand takes precedence over the one worked out from the monitors: 1280,
  // although the only monitor is 640 wide.
  machine.set_system_metric(kSmCxVirtualScreen, 640 * 2);
  EXPECT_EQ(get_system_metrics(machine, kSmCxVirtualScreen), 1280);
}

TEST(WinErrorText, NamesTheMessageAndTheCode) {
  EXPECT_EQ(win_error(kErrorAccessDenied).text(), "Access is denied. (os error 5)");
  EXPECT_EQ(win_error(kErrorInvalidThreadId).text(), "Invalid thread identifier. (os error 1444)");
  // A code without a known message still keeps its number in the text.
  EXPECT_EQ(win_error(4242).text(), "Unknown error (os error 4242)");
}

TEST(WinErrorText, HresultFormCarriesTheLowSixteenBitsInUpperCaseHex) {
  // The form is 0x80070000 with the error code in the low sixteen bits: access denied, code 5,
  // gives 0x80070005.
  EXPECT_EQ(hresult_text(win_error(kErrorCancelled)), "The operation was canceled by the user. (0x800704C7)");
  EXPECT_EQ(hresult_text(win_error(kErrorFailedServiceControllerConnect)),
            "The service process could not connect to the service controller. (0x80070427)");
  EXPECT_EQ(hresult_text(win_error(kErrorAccessDenied)), "Access is denied. (0x80070005)");
  // No message: the hexadecimal form alone, without parentheses.
  EXPECT_EQ(hresult_text(win_error(0xABCD)), "0x8007ABCD");
  // The upper half, 0x1234, is dropped, so two different codes can end up with the same text.
  EXPECT_EQ(hresult_text(win_error(0x1234ABCD)), "0x8007ABCD");
}

// ---- Pictures: what the screen shows and what a capture sees ----

TEST(Views, WindowsAreDrawnInZOrderAndExcludedOnesAreLeftOutOfCapture) {
  Machine machine;
  const Hmonitor monitor = machine.add_monitor(monitor_at(100, 0, 200, 100));
  machine.fill_monitor(monitor, kBlue);
  WindowSettings app;
  app.normal = Rect::from_size(120, 10, 50, 50);  // monitor pixels 20..70
  app.fill = kRed;
  const Hwnd app_window = machine.add_window(app);
  WindowSettings cover;
  // Covers the whole monitor, so the screen shows nothing but this window while a capture shows
  // nothing of it.
  cover.normal = Rect::from_size(100, 0, 200, 100);
  cover.fill = kBlack;
  cover.topmost = true;
  cover.display_affinity = kWdaExcludeFromCapture;
  machine.add_window(cover);
  // A window added later but not topmost stays below the topmost one.
  WindowSettings later;
  // In monitor pixels this is 150..160 by 50..60, since the monitor starts at x = 100.
  later.normal = Rect::from_size(250, 50, 10, 10);
  later.fill = Rgba{0, 255, 0, 255};
  machine.add_window(later);

  auto screen = machine.screen_view(monitor);
  ASSERT_TRUE(screen);
  // Black all over: the topmost window hides even the one added after it.
  EXPECT_EQ(*screen, Image::filled(200, 100, kBlack));

  auto capture = capture_monitor_image(machine, monitor);
  ASSERT_TRUE(capture);
  // An excluded window leaves no black hole in the capture; what lies beneath it is drawn instead.
  EXPECT_EQ(capture->pixel(0, 0), kBlue);
  EXPECT_EQ(capture->pixel(20, 10), kRed);
  // Right and bottom edges are exclusive: the window covers x 20..69 and y 10..59, so (69, 59) is
  // its last red pixel and (70, 60) is background again.
  EXPECT_EQ(capture->pixel(69, 59), kRed);
  EXPECT_EQ(capture->pixel(70, 60), kBlue);
  EXPECT_EQ(capture->pixel(155, 55), (Rgba{0, 255, 0, 255}));

  // WDA_MONITOR shows black in capture; a minimized or hidden window shows nothing.
  ASSERT_TRUE(machine.update_window(app_window, [](WindowSettings& s) { s.display_affinity = kWdaMonitor; }));
  EXPECT_EQ(machine.capture_view(monitor)->pixel(20, 10), kBlack);
  ASSERT_TRUE(machine.update_window(app_window, [](WindowSettings& s) { s.state = ShowState::Minimized; }));
  // The affinity is still kWdaMonitor, but a minimized window is not drawn at all, so the
  // background shows and not black.
  EXPECT_EQ(machine.capture_view(monitor)->pixel(20, 10), kBlue);
}

TEST(Views, PaintingSignalsAContentChangeToAWaitingThread) {
  Machine machine;
  const Hmonitor monitor = machine.add_monitor(monitor_at(0, 0, 64, 32));
  // Read before the thread starts. If the paint comes before the waiter is ready, the version
  // already differs from `seen` and the wait ends at once instead of missing the change.
  const std::uint64_t seen = machine.content_version(monitor);
  std::optional<std::uint64_t> woke;
  // Ten seconds is only the upper limit; running out of time would leave `woke` empty. It is
  // written by the thread and read after the join, so it needs no lock.
  std::thread waiter([&] { woke = machine.wait_content_change(monitor, seen, std::chrono::seconds(10)); });
  Image picture = Image::filled(8, 8, kRed);
  ASSERT_TRUE(machine.paint_monitor(monitor, picture));
  waiter.join();
  ASSERT_TRUE(woke);
  EXPECT_GT(*woke, seen);
  // The picture is smaller than the monitor: (7, 7) is its last pixel, and (8, 8) still has the
  // default fill.
  EXPECT_EQ(machine.capture_view(monitor)->pixel(7, 7), kRed);
  EXPECT_EQ(machine.capture_view(monitor)->pixel(8, 8), MonitorSettings{}.fill);
  // A window shown over the monitor changes its content too.
  const std::uint64_t before = machine.content_version(monitor);
  WindowSettings settings;
  settings.normal = Rect::from_size(10, 10, 5, 5);
  machine.add_window(settings);
  EXPECT_GT(machine.content_version(monitor), before);
}

TEST(Views, FrameGeneratorDrawsDistinctFrames) {
  Machine machine;
  const Hmonitor monitor = machine.add_monitor(monitor_at(0, 0, 160, 90));
  FrameGenerator generator(machine, monitor);
  EXPECT_EQ(generator.step(), 1u);
  const Image first = *machine.capture_view(monitor);
  // A frame depends only on the size and the number, so the captured picture can be compared with
  // one drawn separately.
  EXPECT_EQ(first, FrameGenerator::frame(160, 90, 1));
  const std::uint64_t version = machine.content_version(monitor);
  EXPECT_EQ(generator.step(), 2u);
  EXPECT_NE(*machine.capture_view(monitor), first);
  EXPECT_GT(machine.content_version(monitor), version);

  generator.start(std::chrono::milliseconds(1));
  // The version is read after the start, so a frame drawn later than that read ends the wait.
  EXPECT_TRUE(machine.wait_content_change(monitor, machine.content_version(monitor), std::chrono::seconds(10)));
  // Stopped before the monitor is removed, so the last step is called from this thread alone.
  generator.stop();
  machine.remove_monitor(monitor);
  // Frame numbers start at 1, which leaves 0 free to say that the monitor is gone.
  EXPECT_EQ(generator.step(), 0u);
}

// ---- Cursor and keyboard ----

TEST(Cursor, StaysInsideTheClipAndTheScreen) {
  Machine machine;
  machine.add_monitor(monitor_at(-1920, 0, 1920, 1080));
  machine.add_monitor(monitor_at(0, 0, 1920, 1080));
  ASSERT_TRUE(set_cursor_pos(machine, -5000, 2000));
  // Each axis is clamped on its own, with right and bottom exclusive: -5000 becomes -1920, and
  // 2000 becomes 1080 - 1 = 1079.
  EXPECT_EQ(*get_cursor_pos(machine), (Point{-1920, 1079}));
  // With no clip set, the answer is the rectangle around both monitors.
  EXPECT_EQ(*get_clip_cursor(machine), (Rect{-1920, 0, 1920, 1080}));

  ASSERT_TRUE(clip_cursor(machine, Rect{100, 100, 120, 110}));
  // Setting a clip moves the pointer at once: from (-1920, 1079) to the nearest point inside,
  // (100, 109).
  EXPECT_EQ(*get_cursor_pos(machine), (Point{100, 109}));
  machine.move_cursor(Point{500, 0});
  // Movement from the machine's side obeys the clip too: (500, 0) ends at (119, 100).
  EXPECT_EQ(machine.cursor().position, (Point{119, 100}));
  EXPECT_EQ(*get_clip_cursor(machine), (Rect{100, 100, 120, 110}));
  ASSERT_TRUE(clip_cursor(machine, std::nullopt));
  ASSERT_TRUE(set_cursor_pos(machine, 1500, 700));
  EXPECT_EQ(*get_cursor_pos(machine), (Point{1500, 700}));

  machine.set_cursor_shape(CursorShape::IBeam);
  auto info = get_cursor_info(machine);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->flags, kCursorShowing);
  // Handles of the system cursors are fixed for each shape, so the shape can be recognised by
  // comparing handles.
  EXPECT_EQ(info->cursor_handle, system_cursor_handle(CursorShape::IBeam));
  machine.set_cursor_visible(false);
  EXPECT_EQ(get_cursor_info(machine)->flags, 0u);
}

TEST(Keyboard, SideNeutralKeysFollowEitherSide) {
  Machine machine;
  machine.set_key_down(kVkRControl, true);
  // The top bit means that the key is down. The result is a signed 16-bit number, hence the cast
  // of 0x8000, and the exact comparison also requires the other bits to be clear.
  EXPECT_EQ(get_async_key_state(machine, kVkControl), static_cast<std::int16_t>(0x8000));
  EXPECT_EQ(get_async_key_state(machine, kVkRControl), static_cast<std::int16_t>(0x8000));
  EXPECT_EQ(get_async_key_state(machine, kVkLControl), 0);
  EXPECT_EQ(get_async_key_state(machine, kVkShift), 0);
  // Codes at both ends of the range, 0 and 255, read as not pressed.
  EXPECT_EQ(get_async_key_state(machine, 0), 0);
  EXPECT_EQ(get_async_key_state(machine, 255), 0);
  machine.set_key_down(kVkRControl, false);
  EXPECT_EQ(get_async_key_state(machine, kVkControl), 0);
}

// ---- Desktops ----

MachineOptions with_secure_access(bool allowed) {
  MachineOptions options;
  options.secure_desktop_access = allowed;
  return options;
}

std::string name_of(Machine& machine, Hdesk desktop) {
  // Has to hold the name as UTF-16, two bytes a character including the closing zero, so up to 255
  // characters fit in 512 bytes.
  std::array<std::uint8_t, 512> buffer{};
  auto written = get_user_object_information(machine, desktop, kUoiName, buffer);
  // The error text goes back in angle brackets, so a failed comparison shows the cause in place of
  // a name.
  if (!written) return "<" + written.error().text() + ">";
  std::string name;
  // The byte count includes the closing zero, which the `+ 2` leaves out: "Default" reports 16
  // bytes and the loop takes the seven at 0, 2, up to 12. Only the low byte of a character is
  // used, which is enough for ASCII names.
  for (std::size_t i = 0; i + 2 < *written; i += 2) name += static_cast<char>(buffer[i]);
  return name;
}

TEST(Desktops, ThreadFollowsTheInputDesktopItOpens) {
  Machine machine(with_secure_access(true));
  // The desktop belongs to the thread, so a new one is used: it starts on Default, and its switch
  // does not affect the thread that runs the other tests.
  std::thread([&] {
    EXPECT_EQ(machine.thread_desktop(get_current_thread_id()), "Default");
    // Changing the input desktop does not move the thread. It has to open the new one and set it
    // for itself, in that order.
    ASSERT_TRUE(machine.switch_input_desktop(kSecureDesktop));
    auto input = open_input_desktop(machine, 0, false, kDesktopAllSpecificRights);
    ASSERT_TRUE(input);
    EXPECT_EQ(name_of(machine, input->get()), "Winlogon");
    ASSERT_TRUE(set_thread_desktop(machine, input->get()));
    EXPECT_EQ(machine.thread_desktop(get_current_thread_id()), "Winlogon");
    auto own = get_thread_desktop(machine, get_current_thread_id());
    ASSERT_TRUE(own);
    EXPECT_EQ(name_of(machine, *own), "Winlogon");
  }).join();
  // Counted after the thread has ended, when `input` has closed its handle on going out of scope.
  // The handle from get_thread_desktop is not closed by the caller and does not count as open.
  EXPECT_EQ(machine.open_desktop_handles(), 0u);
  EXPECT_FALSE(machine.switch_input_desktop("NoSuchDesktop"));
}

TEST(Desktops, SecureDesktopNeedsTheRightToOpenIt) {
  Machine machine;
  ASSERT_TRUE(machine.switch_input_desktop(kSecureDesktop));
  auto refused = open_input_desktop(machine, 0, false, kDesktopReadObjects);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), kErrorAccessDenied);
  // The right is looked at when the desktop is opened, so granting it later is enough and no new
  // switch is needed.
  machine.set_secure_desktop_access(true);
  EXPECT_TRUE(open_input_desktop(machine, 0, false, kDesktopReadObjects));
}

TEST(Desktops, ThreadOwningAWindowOrAHookCannotSwitch) {
  Machine machine;
  std::thread([&] {
    auto input = open_input_desktop(machine, 0, false, kDesktopAllSpecificRights);
    ASSERT_TRUE(input);
    // Window and hook are tried one after the other, never together, so each refusal has a single
    // cause. The switch at the end succeeds once both are gone.
    auto window = create_window(machine, WindowSettings{});
    ASSERT_TRUE(window);
    EXPECT_EQ(set_thread_desktop(machine, input->get()).error().code(), kErrorBusy);
    ASSERT_TRUE(destroy_window(machine, *window));
    auto hook =
        set_windows_hook_ex(machine, kWhKeyboardLl, [](int, std::uint64_t, std::int64_t) { return std::int64_t{0}; }, 0);
    ASSERT_TRUE(hook);
    EXPECT_EQ(set_thread_desktop(machine, input->get()).error().code(), kErrorBusy);
    ASSERT_TRUE(unhook_windows_hook_ex(machine, *hook));
    EXPECT_TRUE(set_thread_desktop(machine, input->get()));
  }).join();
}

TEST(Desktops, NameReadFailsForATooSmallBufferAndClosedHandles) {
  Machine machine;
  // 300 characters and the zero make 301 * 2 = 602 bytes, more than the 512 of the buffer used
  // below.
  machine.add_desktop(std::string(300, 'D'));  // 602 bytes as UTF-16 with the zero
  ASSERT_TRUE(machine.switch_input_desktop(std::string(300, 'D')));
  auto input = open_input_desktop(machine, 0, false, kDesktopReadObjects);
  ASSERT_TRUE(input);
  std::array<std::uint8_t, 512> buffer{};
  auto read = get_user_object_information(machine, input->get(), kUoiName, buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), kErrorInsufficientBuffer);
  // A refused read writes nothing, so the caller never sees a shortened name.
  EXPECT_EQ(buffer, (std::array<std::uint8_t, 512>{}));
  // The plain handle is saved before the close so that the closed value can still be passed to the
  // calls below.
  const Hdesk handle = input->get();
  ASSERT_TRUE(input->close());
  EXPECT_EQ(get_user_object_information(machine, handle, kUoiName, buffer).error().code(), kErrorInvalidHandle);
  // Closing a second time is an error like any other use of a closed handle.
  EXPECT_EQ(close_desktop(machine, handle).error().code(), kErrorInvalidHandle);
}

}  // namespace
