// Windows of the simulated machine: placement, position, show state, styles, display
// affinity, hit testing, ownership by threads, child windows and their ancestors.
#include "platform/win/desktop/desktop.h"
#include "platform/win/desktop/thread_messages.h"
#include "platform/win/desktop/window.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

using namespace pexolan;
using namespace pexolan::win;

namespace {

class Windows : public ::testing::Test {
 protected:
  // One monitor whose work area is 40 pixels shorter than its full height. Maximized windows are
  // therefore expected to end at 1040, not 1080.
  Windows() {
    MonitorSettings settings;
    settings.rect = Rect{0, 0, 1920, 1080};
    settings.work_area = Rect{0, 0, 1920, 1040};
    machine.add_monitor(settings);
  }

  // Adds a window of another program, process 4242. Calls limited to the caller's own windows
  // refuse it, so cases that need an own window use create_window() instead.
  Hwnd add(const Rect& normal, ShowState state = ShowState::Normal) {
    WindowSettings settings;
    settings.title = "Editor";
    settings.process_id = 4242;
    settings.process_name = "editor.exe";
    settings.normal = normal;
    settings.state = state;
    return machine.add_window(settings);
  }

  Machine machine;
};

TEST_F(Windows, PlacementKeepsTheNormalRectangleInEveryState) {
  const Hwnd w = add(Rect{100, 100, 900, 700}, ShowState::Maximized);
  // The window rectangle follows the state, here the work area, while the placement goes on
  // reporting the normal one.
  EXPECT_EQ(*get_window_rect(machine, w), (Rect{0, 0, 1920, 1040}));
  auto placement = get_window_placement(machine, w);
  ASSERT_TRUE(placement);
  EXPECT_EQ(placement->length, kWindowPlacementLength);
  EXPECT_EQ(placement->show_cmd, kSwShowMaximized);
  EXPECT_EQ(placement->normal_position, (Rect{100, 100, 900, 700}));

  // Minimizing a maximized window remembers to restore it maximized.
  show_window(machine, w, kSwMinimize);
  EXPECT_TRUE(is_iconic(machine, w));
  EXPECT_EQ(*get_window_rect(machine, w), kMinimizedRect);
  placement = get_window_placement(machine, w);
  EXPECT_EQ(placement->show_cmd, kSwShowMinimized);
  EXPECT_EQ(placement->flags, kWpfRestoreToMaximized);
  EXPECT_EQ(placement->normal_position, (Rect{100, 100, 900, 700}));
  // Restoring obeys the flag set by minimizing, so the window comes back maximized and not at its
  // normal size.
  show_window(machine, w, kSwRestore);
  EXPECT_EQ(get_window_placement(machine, w)->show_cmd, kSwShowMaximized);
}

TEST_F(Windows, SetPlacementAndFrameRecomputeLeaveTheGeometryAsSet) {
  const Hwnd w = add(Rect{0, 0, 300, 200});
  ASSERT_TRUE(show_window(machine, w, kSwHide));
  WindowPlacementRecord placement;
  placement.show_cmd = kSwShowNormal;
  // 800 x 600 and left of the primary monitor: negative coordinates must be kept as they are.
  placement.normal_position = Rect{-1500, 20, -700, 620};
  ASSERT_TRUE(set_window_placement(machine, w, placement));
  EXPECT_TRUE(is_window_visible(machine, w));  // SW_SHOWNORMAL shows the window
  // With size and move both switched off, the zeros passed below are ignored and only the frame is
  // recomputed.
  const std::uint32_t recompute = kSwpNoSize | kSwpNoMove | kSwpNoZOrder | kSwpNoActivate | kSwpFrameChanged;
  ASSERT_TRUE(set_window_pos(machine, w, kNoWindow, 0, 0, 0, 0, recompute));
  EXPECT_EQ(get_window_placement(machine, w)->normal_position, (Rect{-1500, 20, -700, 620}));
  // Only the size is kept now, so the position applies: 10 + 800 gives 810 and 20 + 600 gives 620.
  ASSERT_TRUE(set_window_pos(machine, w, kNoWindow, 10, 20, 0, 0, kSwpNoSize));
  EXPECT_EQ(*get_window_rect(machine, w), (Rect{10, 20, 810, 620}));

  // The record must state its exact length. It is put right before the next check, so that the
  // show command is the only thing wrong there.
  placement.length = 40;
  EXPECT_EQ(set_window_placement(machine, w, placement).error().code(), kErrorInvalidParameter);
  placement.length = kWindowPlacementLength;
  placement.show_cmd = 42;
  EXPECT_EQ(set_window_placement(machine, w, placement).error().code(), kErrorInvalidParameter);
  EXPECT_EQ(set_window_placement(machine, Hwnd{1}, WindowPlacementRecord{}).error().code(),
            kErrorInvalidWindowHandle);
}

TEST_F(Windows, AttributesAndStylesAsCaptureReadsThem) {
  WindowSettings settings;
  settings.title = "Tool";
  settings.process_id = 77;
  settings.process_name = "tool.exe";
  settings.normal = Rect{10, 10, 410, 310};
  settings.child = true;
  settings.tool_window = true;
  // Given separately from the window rectangle, and it must come back as set instead of being
  // derived from it.
  settings.frame_bounds = Rect{17, 10, 403, 303};
  const Hwnd w = machine.add_window(settings);
  EXPECT_EQ(*get_window_text(machine, w), "Tool");
  EXPECT_EQ(get_window_thread_process_id(machine, w)->process_id, 77u);
  EXPECT_EQ(*query_process_image_name(machine, 77), "tool.exe");
  EXPECT_EQ(*get_window_long(machine, w, kGwlStyle), kWsVisible | kWsChild);
  EXPECT_EQ(*get_window_long(machine, w, kGwlExStyle), kWsExToolWindow);
  // The client rectangle starts at 0, 0 and carries only the size: 410 - 10 by 310 - 10.
  EXPECT_EQ(*get_client_rect(machine, w), (Rect{0, 0, 400, 300}));
  EXPECT_EQ(*get_extended_frame_bounds(machine, w), (Rect{17, 10, 403, 303}));
  // Index 0 is neither the style nor the extended style, so it is an invalid parameter although
  // the window is valid.
  EXPECT_EQ(get_window_long(machine, w, 0).error().code(), kErrorInvalidParameter);
  EXPECT_EQ(get_window_text(machine, Hwnd{3}).error().text(), "Invalid window handle. (os error 1400)");
}

TEST_F(Windows, EnumerationIsTopFirstWithTopmostWindowsAbove) {
  const Hwnd a = add(Rect{0, 0, 100, 100});
  WindowSettings on_top;
  // Added between the two ordinary windows, yet listed first. Among ordinary ones the newer is on
  // top.
  on_top.topmost = true;
  const Hwnd t = machine.add_window(on_top);
  const Hwnd b = add(Rect{0, 0, 100, 100});
  EXPECT_EQ(*enum_windows(machine), (std::vector<Hwnd>{t, b, a}));
  // Raising an ordinary window puts it above its equals but still below the topmost one.
  machine.bring_to_top(a);
  EXPECT_EQ(*enum_windows(machine), (std::vector<Hwnd>{t, a, b}));
  machine.update_window(t, [](WindowSettings& s) { s.topmost = false; });
  EXPECT_EQ(machine.windows_in_z_order().front(), t);  // lost topmost, still on top of the rest
}

TEST_F(Windows, PointHitsTheTopWindowThatTakesTheMouse) {
  const Hwnd below = add(Rect{0, 0, 500, 500});
  WindowSettings glass;
  glass.normal = Rect{0, 0, 1920, 1080};
  glass.topmost = true;
  // The glass covers the whole monitor above everything else, but lets the mouse through to what
  // lies beneath.
  glass.mouse_transparent = true;
  const Hwnd curtain = machine.add_window(glass);
  EXPECT_EQ(window_from_point(machine, Point{10, 10}), below);
  // Only the glass is here, so the point hits nothing at all.
  EXPECT_EQ(window_from_point(machine, Point{600, 600}), kNoWindow);
  // Letting the mouse through shows up as two extended styles, transparent and layered, besides
  // topmost.
  EXPECT_EQ(*get_window_long(machine, curtain, kGwlExStyle), kWsExTopmost | kWsExTransparent | kWsExLayered);
  machine.set_foreground(below);
  EXPECT_EQ(get_foreground_window(machine), below);
  machine.remove_window(below);
  // Removing the foreground window leaves none in front; the role does not pass to the remaining
  // window.
  EXPECT_EQ(get_foreground_window(machine), kNoWindow);
}

TEST_F(Windows, DisplayAffinityOnlyForOwnWindowsAndKnownValues) {
  const Hwnd foreign = add(Rect{0, 0, 100, 100});
  EXPECT_EQ(set_window_display_affinity(machine, foreign, kWdaExcludeFromCapture).error().code(), kErrorAccessDenied);
  // Made by create_window(), so it belongs to the calling thread and to the machine's own process,
  // which is what the affinity call requires.
  auto own = create_window(machine, WindowSettings{});
  ASSERT_TRUE(own);
  // The window is the caller's own here, so the refusal is about the value alone.
  EXPECT_EQ(set_window_display_affinity(machine, *own, 0x2).error().code(), kErrorInvalidParameter);
  ASSERT_TRUE(set_window_display_affinity(machine, *own, kWdaExcludeFromCapture));
  EXPECT_EQ(*get_window_display_affinity(machine, *own), kWdaExcludeFromCapture);
  EXPECT_TRUE(destroy_window(machine, *own));
}

TEST_F(Windows, WindowsBelongToTheirThreadAndEndWithIt) {
  Hwnd made{};
  // The thread is joined at once, so the handle can be read without a lock, and the thread has
  // ended by the time the window is looked up.
  std::thread([&] {
    auto w = create_window(machine, WindowSettings{});
    ASSERT_TRUE(w);
    made = *w;
    EXPECT_EQ(get_window_thread_process_id(machine, made)->thread_id, get_current_thread_id());
    EXPECT_EQ(get_window_thread_process_id(machine, made)->process_id, machine.process_id());
  }).join();
  // Nobody destroyed the window: it went away with the thread that made it.
  EXPECT_FALSE(is_window(machine, made));

  auto mine = create_window(machine, WindowSettings{});
  ASSERT_TRUE(mine);
  // Being in the same process is not enough to destroy a window. The thread that made it must do
  // it, and the refused attempt leaves it usable.
  std::thread([&] { EXPECT_EQ(destroy_window(machine, *mine).error().code(), kErrorAccessDenied); }).join();
  EXPECT_TRUE(destroy_window(machine, *mine));
}

// A tool window owned by "main", which has a child with a grandchild; "other"
// belongs to another program.
class WindowFamily : public Windows {
 protected:
  WindowFamily() {
    main = add(Rect{100, 50, 900, 650});
    // Rectangles of children are relative to the parent's client area, so the grandchild's offsets
    // add up through both levels.
    child = add_child(main, Rect{10, 20, 410, 320});
    grandchild = add_child(child, Rect{5, 5, 105, 105});
    WindowSettings owned;
    // An owner is not a parent: the tool window stays top-level and keeps screen coordinates.
    owned.owner = main;
    owned.normal = Rect{1000, 100, 1200, 300};
    tool = machine.add_window(owned);
    other = add(Rect{1300, 0, 1700, 400});
  }

  Hwnd add_child(Hwnd parent, const Rect& normal) {
    WindowSettings settings;
    settings.child = true;
    settings.parent = parent;
    settings.normal = normal;
    return machine.add_window(settings);
  }

  Hwnd main{}, child{}, grandchild{}, tool{}, other{};
};

// Parent and root follow parents only, while the root owner also follows owners. The owned tool
// window is thus its own root but has "main" as root owner. An unknown handle gives no window for
// each of the three.
TEST_F(WindowFamily, ChildrenAndAncestorsFollowTheParentAndOwnerChains) {
  struct Case {
    const char* name;
    Hwnd window;
    bool child_of_main;
    Hwnd parent, root, root_owner;
  };
  const Case cases[] = {
      {"main itself", main, false, kNoWindow, main, main},
      {"child", child, true, main, main, main},
      {"grandchild", grandchild, true, child, main, main},
      {"owned tool window", tool, false, kNoWindow, tool, main},
      {"another program's window", other, false, kNoWindow, other, other},
      {"no window", Hwnd{12345}, false, kNoWindow, kNoWindow, kNoWindow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_child(machine, main, c.window), c.child_of_main);
    EXPECT_EQ(get_ancestor(machine, c.window, kGaParent), c.parent);
    EXPECT_EQ(get_ancestor(machine, c.window, kGaRoot), c.root);
    EXPECT_EQ(get_ancestor(machine, c.window, kGaRootOwner), c.root_owner);
  }
  // A flag other than the three known ones gives no window instead of an error.
  EXPECT_EQ(get_ancestor(machine, child, 7), kNoWindow);
  // The relation has a direction: the first window is the ancestor that is asked about.
  EXPECT_FALSE(is_child(machine, child, main));
}

TEST_F(WindowFamily, ChildrenSitInTheirParentsClientAreaAndAreHitFirst) {
  EXPECT_EQ(*client_to_screen(machine, main, Point{0, 0}), (Point{100, 50}));
  // Each level adds its offset: the result is 118, 79.
  EXPECT_EQ(*client_to_screen(machine, grandchild, Point{3, 4}), (Point{100 + 10 + 5 + 3, 50 + 20 + 5 + 4}));
  EXPECT_EQ(*get_window_rect(machine, child), (Rect{110, 70, 510, 370}));
  // The grandchild covers 115 to 215 across and 75 to 175 down, so it wins over both windows
  // beneath it. The next point lies outside it but within the child.
  EXPECT_EQ(window_from_point(machine, Point{120, 80}), grandchild);
  EXPECT_EQ(window_from_point(machine, Point{300, 300}), child);
  EXPECT_EQ(window_from_point(machine, Point{800, 600}), main);
  // Only top-level windows are enumerated.
  auto all = enum_windows(machine);
  ASSERT_TRUE(all);
  EXPECT_EQ(std::count(all->begin(), all->end(), child), 0);
  // A parent takes its children with it.
  EXPECT_TRUE(machine.remove_window(main));
  // Both levels go, not just the direct child, and their handles are then invalid for later calls.
  EXPECT_FALSE(is_window(machine, child));
  EXPECT_FALSE(is_window(machine, grandchild));
  EXPECT_EQ(client_to_screen(machine, child, Point{}).error().code(), kErrorInvalidWindowHandle);
}

TEST_F(WindowFamily, TheFamilyCallsFailAsTold) {
  // A planned fault is used up by one call: the first answer is false, and the same question then
  // gets its true answer. This call and the ancestor one return no error, so their failure looks
  // like "no".
  machine.faults().fail(Call::IsChild, kErrorAccessDenied);
  EXPECT_FALSE(is_child(machine, main, child));
  EXPECT_TRUE(is_child(machine, main, child));
  machine.faults().fail(Call::GetAncestor, kErrorAccessDenied);
  EXPECT_EQ(get_ancestor(machine, child, kGaRoot), kNoWindow);
  machine.faults().fail(Call::ClientToScreen, kErrorAccessDenied);
  EXPECT_EQ(client_to_screen(machine, main, Point{}).error().code(), kErrorAccessDenied);
  machine.faults().fail(Call::GetDpiForWindow, kErrorAccessDenied);
  EXPECT_EQ(get_dpi_for_window(machine, main).error().code(), kErrorAccessDenied);
}

TEST_F(Windows, AWindowsDpiIsThatOfTheMonitorHoldingMostOfIt) {
  MonitorSettings right;
  right.rect = Rect{1920, 0, 3840, 1080};
  right.dpi_scale = 1.5;
  // Added beside the primary monitor from the fixture, so the two share the edge at x = 1920.
  machine.add_monitor(right);
  struct Case {
    Rect normal;
    std::uint32_t dpi;
  };
  // The scale of 1.5 gives 96 x 1.5 = 144. The window from 1800 to 2400 has 120 pixels on the left
  // and 480 on the right, so it takes 144; the one from 1500 to 2100 has 420 against 180 and stays
  // at 96.
  const Case cases[] = {
      {Rect{100, 100, 500, 500}, 96},
      {Rect{1800, 100, 2400, 500}, 144},  // more of it on the right monitor
      {Rect{1500, 100, 2100, 500}, 96},
      {Rect{-5000, 0, -4000, 100}, 96},   // on none: the primary monitor's
  };
  for (const Case& c : cases) {
    // The left edge is printed on failure, as it differs in each case and so names the one that
    // failed.
    EXPECT_EQ(*get_dpi_for_window(machine, add(c.normal)), c.dpi) << c.normal.left;
  }
}

}  // namespace
