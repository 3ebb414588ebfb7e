// Window placement: the stored file, the start-up restore, the window-event hook,
// capture and restore of application windows, and the two commands.
#include "desktop_app_fixture.h"
#include "fixtures.h"
#include "platform/win/desktop/window.h"
#include "shell/window_placement.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace fs = std::filesystem;
using namespace pexolan;
using ShellPlacement = pexolan::shell::Placement;
using pexolan::testing::DesktopApp;
using pexolan::testing::read_file;
using pexolan::testing::TempDir;
using pexolan::testing::write_file;

namespace {

// ---- The record ----

struct ValidityCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must differ from the other cases in the suite.
  const char* name;
  ShellPlacement placement;
  bool valid;
};

class PlacementValidity : public ::testing::TestWithParam<ValidityCase> {};

// Tests each limit with the value on it and the value just past it: a width of 100 is accepted and
// 99 refused, 65536 is accepted and 65537 refused, and a coordinate may lie a million to either
// side of zero.
TEST_P(PlacementValidity, BoundsAreInclusive) { EXPECT_EQ(shell::is_valid_placement(GetParam().placement), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(
    Cases, PlacementValidity,
    ::testing::Values(ValidityCase{"width_99", {0, 0, 99, 600, false}, false},
                      ValidityCase{"width_100", {0, 0, 100, 600, false}, true},
                      ValidityCase{"width_65536", {0, 0, 65536, 600, false}, true},
                      ValidityCase{"width_65537", {0, 0, 65537, 600, false}, false},
                      ValidityCase{"height_99", {0, 0, 800, 99, false}, false},
                      ValidityCase{"height_65536", {0, 0, 800, 65536, true}, true},
                      ValidityCase{"x_minus_1000000", {-1000000, 0, 800, 600, false}, true},
                      ValidityCase{"x_minus_1000001", {-1000001, 0, 800, 600, false}, false},
                      ValidityCase{"y_1000000", {0, 1000000, 800, 600, false}, true},
                      ValidityCase{"y_1000001", {0, 1000001, 800, 600, false}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlacementJson, IsCompactInFieldOrder) {
  // The text form and the JSON value form must agree on the order of the keys, since one is
  // compared as written and the other through its dump.
  EXPECT_EQ(shell::placement_json({-1920, 0, 1280, 720, true}),
            R"({"x":-1920,"y":0,"width":1280,"height":720,"maximized":true})");
  EXPECT_EQ(shell::placement_value({5, 6, 700, 800, false}).dump(),
            R"({"x":5,"y":6,"width":700,"height":800,"maximized":false})");
}

// One text for the parser with either the placement it yields or the exact refusal.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<ShellPlacement> placement;  // none: refused
  std::string error;                   // the refusal
};

class PlacementFile : public ::testing::TestWithParam<ParseCase> {};

// Compares the whole message with its line and column, so a change in where the parser notices an
// error fails here too.
TEST_P(PlacementFile, ReadsStrictly) {
  auto parsed = shell::parse_placement_file(GetParam().text);
  if (GetParam().placement) {
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(*parsed, *GetParam().placement);
  } else {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), GetParam().error);
  }
}

// Columns count from one and point at the last character read when the refusal is made. In
// "duplicate_key" the second "x" fills columns 8 to 10, so the message says column 10. In
// "missing_key" the gap is noticed only at the closing brace, column 43. Unknown keys, another key
// order and the array form are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlacementFile,
    ::testing::Values(
        ParseCase{"compact", R"({"x":1,"y":2,"width":300,"height":400,"maximized":false})",
                  ShellPlacement{1, 2, 300, 400, false}, ""},
        ParseCase{"extra_key_and_other_order", R"({"maximized":true,"height":400,"dpi":2,"width":300,"y":2,"x":1})",
                  ShellPlacement{1, 2, 300, 400, true}, ""},
        ParseCase{"array_form_with_white_space", " \n[-5, 7, 640, 480, true]\r\n ", ShellPlacement{-5, 7, 640, 480, true}, ""},
        ParseCase{"duplicate_key", R"({"x":1,"x":1,"y":2,"width":300,"height":400,"maximized":false})", std::nullopt,
                  "duplicate field `x` at line 1 column 10"},
        ParseCase{"maximized_number", R"({"x":1,"y":2,"width":300,"height":400,"maximized":1})", std::nullopt,
                  "invalid type: integer `1`, expected a boolean at line 1 column 51"},
        ParseCase{"fraction", R"({"x":1.5,"y":2,"width":300,"height":400,"maximized":false})", std::nullopt,
                  "invalid type: floating point `1.5`, expected i32 at line 1 column 8"},
        ParseCase{"beyond_i32", R"({"x":2147483648,"y":2,"width":300,"height":400,"maximized":false})", std::nullopt,
                  "invalid value: integer `2147483648`, expected i32 at line 1 column 15"},
        ParseCase{"missing_key", R"({"x":1,"y":2,"width":300,"maximized":false})", std::nullopt,
                  "missing field `height` at line 1 column 43"},
        ParseCase{"something_after_the_value", R"({"x":1,"y":2,"width":300,"height":400,"maximized":false} x)",
                  std::nullopt, "trailing characters at line 1 column 58"},
        ParseCase{"byte_order_mark", "\xEF\xBB\xBF{\"x\":1,\"y\":2,\"width\":300,\"height\":400,\"maximized\":false}",
                  std::nullopt, "expected value at line 1 column 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The start-up restore, the hook and the commands, on a simulated desktop ----

class Placements : public ::testing::Test {
 protected:
  // The path is asked for through a function and may fail, and messages about failed saves go to a
  // second function. Here both use the fixture's own members.
  Placements()
      : placements([this]() -> Result<fs::path> { return file; },
                   [this](const std::string& line) { errors.push_back(line); }) {
    // Sends the window events raised on the simulated desktop to `placements`, as a running
    // application would. Tests that need a special event or another instance call track
    // themselves.
    app.link.set_window_event_handler([this](const std::string& label, webview::WindowEvent& event) {
      placements.track(app.link, label, event);
    });
  }
  // The handler refers to `placements`, which is the last member and so the first destroyed.
  // Stopping the application beforehand keeps a late event from reaching a destroyed object.
  ~Placements() override { app.stop(); }

  // Reads the placement from the window itself, to be compared with what `placements` remembers.
  // The flag is true only in the Maximized state, so a minimized window gives false here whatever
  // it would return to.
  ShellPlacement shell_placement(std::string_view label) {
    auto p = app.link.placement(label);
    EXPECT_TRUE(p);
    return ShellPlacement{p->normal.x, p->normal.y, p->normal.width, p->normal.height,
                     p->state == webview::WindowState::Maximized};
  }
  // Runs the start-up restore on the UI thread and hands its result back to the test.
  Result<bool> restore_main() {
    return app.on_ui([this] { return placements.restore_main(app.link); });
  }
  // One pair of numbers serves as position and as size, so the same helper fits Moved and Resized;
  // the kind decides which of them counts. The call waits for the result, so a test can look at
  // the outcome on the next line.
  void raise(std::string label, webview::WindowEventKind kind, int x = 0, int y = 0) {
    webview::WindowEvent event;
    event.kind = kind;
    event.x = event.width = x;
    event.y = event.height = y;
    ASSERT_TRUE(app.fake.raise_window_event(std::move(label), event).get());
  }
  // Drives the asynchronous capture to its end on the application's runtime, so tests can use it
  // like a plain call.
  Result<ShellPlacement> capture(std::string label) { return app.runtime.block_on(placements.capture(app.link, label)); }
  Result<void> restore(std::string label, ShellPlacement p) {
    return app.runtime.block_on(placements.restore(app.link, label, p));
  }

  // The order of these members matters: `file` is built from `dir`, and `placements` comes after
  // everything its functions use.
  TempDir dir;
  fs::path file = dir / "window-placement.json";
  std::vector<std::string> errors;
  DesktopApp app;
  shell::WindowPlacements placements;
};

// A missing file is no error. The window keeps its place, which is recorded as the starting point
// for later events, and nothing is written until the window closes.
TEST_F(Placements, NothingStoredKeepsTheWindowAndRecordsItsPlacement) {
  auto maximized = restore_main();
  ASSERT_TRUE(maximized) << maximized.error().text();
  EXPECT_FALSE(*maximized);
  EXPECT_EQ(shell_placement("main"), (ShellPlacement{200, 100, 1280, 720, false}));
  EXPECT_EQ(placements.last_main(), (ShellPlacement{200, 100, 1280, 720, false}));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Placements, StoredMaximizedPlacementIsAppliedInTheNormalState) {
  write_file(file, R"({"x":-1500,"y":40,"width":1024,"height":768,"maximized":true})");
  auto maximized = restore_main();
  ASSERT_TRUE(maximized) << maximized.error().text();
  // The answer carries the stored maximized flag, while the window gets the rectangle only and
  // stays in the normal state.
  EXPECT_TRUE(*maximized);
  // The same rectangle in the machine's edge form has its right edge at -1500 + 1024 = -476 and
  // its bottom edge at 40 + 768 = 808.
  EXPECT_EQ(shell_placement("main"), (ShellPlacement{-1500, 40, 1024, 768, false}));
  EXPECT_EQ(app.fake.window("main")->state, webview::WindowState::Normal);
  // The machine saw the same: SetWindowPlacement, then the frame recompute.
  EXPECT_EQ(win::get_window_placement(app.machine, app.hwnd("main"))->normal_position, (win::Rect{-1500, 40, -476, 808}));
  EXPECT_EQ(app.machine.faults().count(win::Call::SetWindowPos), 1u);
  // The record keeps maximized as true from the file although the window is still normal, so the
  // stored state is not lost in between.
  EXPECT_EQ(placements.last_main(), (ShellPlacement{-1500, 40, 1024, 768, true}));
}

struct StoredCase {
  const char* name;
  std::string contents;
  // True when the stored rectangle should reach the window, false when the window should keep the
  // one it started with.
  bool applied;
};

// Adds trailing spaces, which JSON allows, so that only the size limit can decide the case. The 58
// characters of kStored get 4038 spaces to reach 4096. The wanted size must not be below the
// text's length, or the unsigned subtraction wraps round.
std::string padded(std::string json, std::size_t size) { return json + std::string(size - json.size(), ' '); }

const std::string kStored = R"({"x":10,"y":20,"width":800,"height":600,"maximized":false})";

// Placements already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in Test a second time.
class StoredFile : public Placements, public ::testing::WithParamInterface<StoredCase> {};

// A file that is too large, malformed or out of range counts as no file at all: the restore still
// succeeds, answers false and records the window's own placement.
TEST_P(StoredFile, IsUsedOnlyWhenSmallWellFormedAndValid) {
  write_file(file, GetParam().contents);
  auto maximized = restore_main();
  ASSERT_TRUE(maximized) << maximized.error().text();
  EXPECT_FALSE(*maximized);
  const ShellPlacement expected = GetParam().applied ? ShellPlacement{10, 20, 800, 600, false} : ShellPlacement{200, 100, 1280, 720, false};
  EXPECT_EQ(shell_placement("main"), expected);
  EXPECT_EQ(placements.last_main(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredFile,
    ::testing::Values(StoredCase{"exactly_4096_bytes", padded(kStored, 4096), true},
                      StoredCase{"4097_bytes", padded(kStored, 4097), false},
                      StoredCase{"width_99", R"({"x":10,"y":20,"width":99,"height":600,"maximized":false})", false},
                      StoredCase{"maximized_is_a_number", R"({"x":10,"y":20,"width":800,"height":600,"maximized":0})",
                                 false},
                      StoredCase{"duplicate_key",
                                 R"({"x":10,"y":20,"width":800,"width":800,"height":600,"maximized":false})", false},
                      StoredCase{"not_json", "garbage", false},
                      StoredCase{"array_form", "[10,20,800,600,false]", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Placements, StartUpErrorsAreReturnedAndLeaveNothingRecorded) {
  // This instance cannot even learn its path, and the restore passes that error on unchanged
  // instead of treating it as an empty store.
  shell::WindowPlacements no_dir([]() -> Result<fs::path> { return fail("Falha ao criar diretório de dados /x: y"); },
                                 [](const std::string&) {});
  EXPECT_EQ(app.on_ui([&] { return no_dir.restore_main(app.link); }).error().text(),
            "Falha ao criar diretório de dados /x: y");

  write_file(file, kStored);
  // The file is good this time but the window refuses it. That is an error for the caller, unlike
  // a bad file, and no placement may be recorded.
  app.machine.faults().fail(win::Call::SetWindowPlacement, win::kErrorAccessDenied);
  EXPECT_EQ(restore_main().error().text(), "Access is denied. (os error 5)");
  EXPECT_FALSE(placements.last_main());
  // With nothing recorded, moves are not tracked and a close saves nothing.
  raise("main", webview::WindowEventKind::Moved, 5, 5);
  EXPECT_FALSE(placements.last_main());
  // The stored file is removed first, so that a save made by the close would be visible as a new
  // file.
  fs::remove(file);
  raise("main", webview::WindowEventKind::CloseRequested);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(errors.empty());
}

TEST_F(Placements, MovesRefreshMemoryAndCloseAndDestroyWriteTheFile) {
  ASSERT_TRUE(restore_main());
  // The baseline lets the test count reads per event: one move and one resize must cost exactly
  // two.
  const std::size_t reads = app.machine.faults().count(win::Call::GetWindowPlacement);
  raise("main", webview::WindowEventKind::Moved, 300, 150);
  raise("main", webview::WindowEventKind::Resized, 1000, 700);
  EXPECT_EQ(app.machine.faults().count(win::Call::GetWindowPlacement), reads + 2);
  EXPECT_EQ(placements.last_main(), (ShellPlacement{300, 150, 1000, 700, false}));
  // Moves and resizes change memory only. The disk is left for the close, so dragging a window
  // does not write a file at every step.
  EXPECT_FALSE(fs::exists(file));

  // Too narrow to be valid: the hook keeps what it had.
  raise("main", webview::WindowEventKind::Resized, 99, 700);
  EXPECT_EQ(placements.last_main(), (ShellPlacement{300, 150, 1000, 700, false}));

  // The window itself is still 99 wide after the refused resize. It gets a valid normal size back
  // before it is maximized, because that normal rectangle is what gets recorded.
  raise("main", webview::WindowEventKind::Resized, 1000, 700);
  ASSERT_TRUE(app.link.maximize("main"));
  // The maximized size of 1920 by 1080 does not enter the record: the normal rectangle stays 1000
  // by 700 and only the flag changes.
  raise("main", webview::WindowEventKind::Resized, 1920, 1080);
  EXPECT_EQ(placements.last_main(), (ShellPlacement{300, 150, 1000, 700, true}));

  // The event is built by hand because the raise helper has no way to mark the close as prevented.
  webview::WindowEvent close;
  close.kind = webview::WindowEventKind::CloseRequested;
  close.prevent_close();  // hidden to the tray: still saved
  app.on_ui([&] {
    placements.track(app.link, "main", close);
    return 0;
  });
  EXPECT_EQ(read_file(file), R"({"x":300,"y":150,"width":1000,"height":700,"maximized":true})");
  // The save goes through a temporary file beside the real one, and none may be left behind once
  // it has succeeded.
  EXPECT_FALSE(fs::exists(dir / "window-placement.tmp"));
  // With the file gone, the content checked below can come only from the Destroyed event, which
  // must save by itself and not rely on an earlier close.
  fs::remove(file);
  app.on_ui([&] {
    webview::WindowEvent destroyed;
    destroyed.kind = webview::WindowEventKind::Destroyed;
    placements.track(app.link, "main", destroyed);
    return 0;
  });
  EXPECT_EQ(read_file(file), R"({"x":300,"y":150,"width":1000,"height":700,"maximized":true})");
  EXPECT_TRUE(errors.empty());
}

TEST_F(Placements, MinimizingRecordsTheNormalRectangleAndTheRestoreState) {
  ASSERT_TRUE(restore_main());
  // Minimizing from the maximized state must record maximized as true, because that is the state
  // the window returns to. The 160 by 28 of the minimized window is not recorded.
  ASSERT_TRUE(app.link.maximize("main"));
  ASSERT_TRUE(app.link.minimize("main"));
  raise("main", webview::WindowEventKind::Resized, 160, 28);
  EXPECT_EQ(placements.last_main(), (ShellPlacement{200, 100, 1280, 720, true}));
  ASSERT_TRUE(app.link.unminimize("main"));
  // The same steps from the normal state give false, so the flag follows the state before
  // minimizing and is not just left over from the first half.
  ASSERT_TRUE(app.link.unmaximize("main"));
  ASSERT_TRUE(app.link.minimize("main"));
  raise("main", webview::WindowEventKind::Resized, 160, 28);
  EXPECT_EQ(placements.last_main(), (ShellPlacement{200, 100, 1280, 720, false}));
}

TEST_F(Placements, CapturedMainIsWhatACloseSaves) {
  ASSERT_TRUE(restore_main());
  // Capturing also freezes the record for the main window: until a restore, events no longer
  // refresh it.
  auto captured = capture("main");
  ASSERT_TRUE(captured) << captured.error().text();
  EXPECT_EQ(*captured, (ShellPlacement{200, 100, 1280, 720, false}));
  raise("main", webview::WindowEventKind::Resized, 400, 300);  // the temporary layout
  EXPECT_EQ(placements.last_main(), (ShellPlacement{200, 100, 1280, 720, false}));
  // The close writes the captured 1280 by 720 and not the 400 by 300 on screen, so a temporary
  // layout does not become the next start-up size.
  raise("main", webview::WindowEventKind::CloseRequested);
  EXPECT_EQ(read_file(file), R"({"x":200,"y":100,"width":1280,"height":720,"maximized":false})");
}

TEST_F(Placements, FirstCaptureWinsUntilARestore) {
  ASSERT_TRUE(restore_main());
  ASSERT_TRUE(capture("main"));
  // Moves the window between two captures. The second one must still return the first placement,
  // or a repeated call would replace the user's layout with the temporary one.
  raise("main", webview::WindowEventKind::Moved, 0, 0);
  EXPECT_EQ(*capture("main"), (ShellPlacement{200, 100, 1280, 720, false}));

  // A successful restore sets the normal rectangle as well as the maximized state, updates the
  // record and releases the capture.
  ASSERT_TRUE(restore("main", ShellPlacement{50, 60, 900, 500, true}));
  EXPECT_EQ(app.fake.window("main")->state, webview::WindowState::Maximized);
  EXPECT_EQ(app.fake.window("main")->normal, (webview::WindowRect{50, 60, 900, 500}));
  EXPECT_EQ(placements.last_main(), (ShellPlacement{50, 60, 900, 500, true}));
  EXPECT_FALSE(placements.captured("main"));
  // With the old capture released, a new one reads the window afresh.
  EXPECT_EQ(*capture("main"), (ShellPlacement{50, 60, 900, 500, true}));
}

TEST_F(Placements, RestoreFailuresLeaveTheStoreAsItWas) {
  ASSERT_TRUE(restore_main());
  ASSERT_TRUE(capture("main"));
  // A width of 50 is below the minimum of 100 and is refused with a message of its own, not an
  // operating system error.
  EXPECT_EQ(restore("main", ShellPlacement{0, 0, 50, 600, false}).error().text(), "Invalid window placement");
  // One failing call uses up the fault: the next restore gets past SetWindowPlacement and fails
  // only at SetWindowPos.
  app.machine.faults().fail(win::Call::SetWindowPlacement, win::kErrorInvalidWindowHandle);
  EXPECT_EQ(restore("main", ShellPlacement{1, 2, 800, 600, false}).error().text(), "Invalid window handle. (os error 1400)");
  // Only the frame recompute failed: the window already has the new placement.
  app.machine.faults().fail(win::Call::SetWindowPos, win::kErrorAccessDenied);
  EXPECT_EQ(restore("main", ShellPlacement{3, 4, 800, 600, false}).error().text(), "Access is denied. (os error 5)");
  EXPECT_EQ(shell_placement("main"), (ShellPlacement{3, 4, 800, 600, false}));
  // After all three failures the capture and the record still hold the placement from before, even
  // though the last attempt did move the window. Both change only when a restore succeeds as a
  // whole.
  EXPECT_EQ(placements.captured("main"), (ShellPlacement{200, 100, 1280, 720, false}));
  EXPECT_EQ(placements.last_main(), (ShellPlacement{200, 100, 1280, 720, false}));
}

// Captures are kept by window label. If one outlived its window, a later window with the same
// label would get back a placement that belonged to another.
TEST_F(Placements, StreamWindowCaptureEndsWithItsWindow) {
  webview::WindowConfig pip;
  pip.label = "pip-7";
  pip.x = 10;
  pip.y = 10;
  pip.width = 480;
  pip.height = 270;
  ASSERT_TRUE(app.link.create_window(pip));
  ASSERT_TRUE(capture("pip-7"));
  EXPECT_TRUE(placements.captured("pip-7"));
  // Destruction drops the capture. Creating "pip-7" again right after shows that the new window
  // starts without one.
  raise("pip-7", webview::WindowEventKind::Destroyed);
  EXPECT_FALSE(placements.captured("pip-7"));
  ASSERT_TRUE(app.link.create_window(pip));
  EXPECT_FALSE(placements.captured("pip-7"));
  // An unknown label is an error that names the window, and no empty placement is returned.
  EXPECT_EQ(capture("pip-unknown").error().text(), "window `pip-unknown` not found");
}

TEST_F(Placements, AStepTheShellDropsFailsWithChannelClosed) {
  ASSERT_TRUE(restore_main());
  // Stops the application while the fixture is still in use. The destructor stops it once more, so
  // stop has to accept a second call.
  app.stop();
  EXPECT_EQ(capture("main").error().text(), "channel closed");
}

TEST_F(Placements, AFailedSaveIsReportedOnStandardErrorAndKeepsTheOldFile) {
  ASSERT_TRUE(restore_main());
  write_file(file, "old");
  // The folder "missing" does not exist. Reading there counts as nothing stored, so the restore
  // below succeeds, while a save has nowhere to put its file.
  shell::WindowPlacements blocked([this]() -> Result<fs::path> { return dir / "missing" / "window-placement.json"; },
                                  [this](const std::string& line) { errors.push_back(line); });
  ASSERT_TRUE(app.on_ui([&] { return blocked.restore_main(app.link); }));
  raise("main", webview::WindowEventKind::Moved, 1, 1);  // reaches `placements`, not `blocked`
  webview::WindowEvent close;
  close.kind = webview::WindowEventKind::CloseRequested;
  // The close goes straight to `blocked`. The fixture's handler knows only `placements`, which
  // would save without trouble.
  app.on_ui([&] {
    blocked.track(app.link, "main", close);
    return 0;
  });
  ASSERT_EQ(errors.size(), 1u);
  // Searching backwards from position 0 can match only at the very start, so this is a test for
  // the prefix. The reason that follows is left open.
  EXPECT_EQ(errors[0].rfind("[Window] Could not persist placement: ", 0), 0u) << errors[0];
  // The message brings its own line end, so the function that receives it can write it out as it
  // is.
  EXPECT_EQ(errors[0].back(), '\n');
  EXPECT_EQ(read_file(file), "old");
}

// ---- The commands ----

struct PlacementGuardCase {
  const char* label;
  // True when the label may use the commands, false when the guard must refuse it.
  bool served;
};

class PlacementCommandGuard : public ::testing::TestWithParam<PlacementGuardCase> {};

// The application has none of these windows, so a label that passes the guard fails later with
// "not found". The two messages show how far each call got.
TEST_P(PlacementCommandGuard, OnlyApplicationWindowsAreServed) {
  DesktopApp app;
  auto captured = app.call_async("capture_window_placement", GetParam().label, Json::object(),
                                 shell::capture_window_placement);
  // The width of 10 would be refused as invalid, yet a served label gets "window not found": the
  // window is looked up before the placement is judged.
  auto restored = app.call_async("restore_window_placement", GetParam().label,
                                 Json{{"placement", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}, {"maximized", false}}}},
                                 shell::restore_window_placement);
  if (GetParam().served) {
    // Served: the call goes on to look for the window (which does not exist) or the placement.
    EXPECT_EQ(pexolan::testing::error_text(captured), fmt::format("window `{}` not found", GetParam().label));
    EXPECT_EQ(pexolan::testing::error_text(restored), fmt::format("window `{}` not found", GetParam().label));
  } else {
    EXPECT_EQ(pexolan::testing::error_text(captured), "Only application windows can manage placement");
    EXPECT_EQ(pexolan::testing::error_text(restored), "Only application windows can manage placement");
  }
}

// Labels are compared with case, so "Main" is refused. "pip" alone is refused too, while "pip-"
// passes with nothing after the dash, because the prefix is what counts.
INSTANTIATE_TEST_SUITE_P(Labels, PlacementCommandGuard,
                         ::testing::Values(PlacementGuardCase{"privacy-curtain", false}, PlacementGuardCase{"stream-pointer-visuals", false},
                                           PlacementGuardCase{"pip", false}, PlacementGuardCase{"Main", false}, PlacementGuardCase{"pip-", true},
                                           PlacementGuardCase{"pip-stream-42", true}));

TEST(PlacementCommands, CaptureAndRestoreTheCallingWindow) {
  DesktopApp app;
  auto captured = app.call_async("capture_window_placement", "main", Json::object(), shell::capture_window_placement);
  ASSERT_TRUE(captured) << captured.error().text();
  // The answer has the same form and key order as the stored file, so the page can hand it back to
  // the restore command unchanged.
  EXPECT_EQ(captured->json()->dump(), R"({"x":200,"y":100,"width":1280,"height":720,"maximized":false})");
  // The placement may also come as an array in field order: x, y, width, height, maximized.
  auto restored = app.call_async("restore_window_placement", "main", Json{{"placement", {300, 200, 800, 600, false}}},
                                 shell::restore_window_placement);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_TRUE(restored->json()->is_null());
  EXPECT_EQ(app.fake.window("main")->normal, (webview::WindowRect{300, 200, 800, 600}));
}

TEST(PlacementCommands, ArgumentErrorsComeBeforeTheGuard) {
  // The calling label used here, "privacy-curtain", is one the guard refuses. Getting the
  // argument's message instead shows that arguments are read first.
  DesktopApp app;
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(),
       "invalid args `placement` for command `restore_window_placement`: command restore_window_placement missing "
       "required key placement"},
      {Json{{"placement", {{"x", 1}}}},
       "invalid args `placement` for command `restore_window_placement`: missing field `y`"},
      {Json{{"placement", "big"}},
       "invalid args `placement` for command `restore_window_placement`: invalid type: string \"big\", expected "
       "struct Placement"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pexolan::testing::error_text(
                  app.call_async("restore_window_placement", "privacy-curtain", c.args, shell::restore_window_placement)),
              c.error);
  }
}

}  // namespace

// ---- Across a restart of the real process ----

namespace {

// A copy of the probe in an installed location, with its data folder in a fresh root.
struct ProbeSandbox {
  // Declared first because the program's path is built from it. Everything the probe reads or
  // writes lies below this folder.
  TempDir root;
  fs::path exe = root / "Program Files" / "Pexolan" / "placement_probe";
  // The target folders must exist before the copy, since copy_file does not create them.
  ProbeSandbox() {
    fs::create_directories(exe.parent_path());
    fs::copy_file(pexolan::testing::built_program("tests/shell/placement_probe"), exe);
  }
  // Must match the APPDATA value given in run, as this is where the probe keeps its placement
  // file.
  fs::path data() const { return root / "roaming" / "Pexolan"; }
  // Each call is a new process, so only the files under the root carry over from one run to the
  // next. The three variables point the probe's data and temporary folders into the sandbox and
  // away from the real user's.
  pexolan::testing::ProcessResult run(const std::vector<std::string>& args) const {
    return pexolan::testing::run_process(exe, args,
                                {{"APPDATA", (root / "roaming").string()},
                                 {"LOCALAPPDATA", (root / "local").string()},
                                 {"TMPDIR", root.path().string()}});
  }
};

TEST(PlacementAcrossRestarts, ASecondRunRestoresWhatTheFirstStored) {
  ProbeSandbox box;
  auto first = box.run({"restore"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // With nothing stored the probe reports the rectangle of its own new window, 100, 100, 800, 600,
  // which differs from the one the simulated desktop uses.
  EXPECT_EQ(first.out, "{\"restored\":false,\"normal\":[100,100,800,600],\"state\":\"normal\"}\n");

  // The arguments are x, y, width and height, with "max" as an optional fifth for the maximized
  // state.
  auto stored = box.run({"store", "-1500", "40", "1024", "768", "max"});
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(read_file(box.data() / "window-placement.json"),
            R"({"x":-1500,"y":40,"width":1024,"height":768,"maximized":true})");
  EXPECT_FALSE(fs::exists(box.data() / "window-placement.tmp"));
  EXPECT_EQ(stored.err, "");

  auto restored = box.run({"restore"});
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  // The new process applies both parts of the file: the normal rectangle lies partly at negative
  // coordinates, and the window ends up maximized over it.
  EXPECT_EQ(restored.out, "{\"restored\":true,\"normal\":[-1500,40,1024,768],\"state\":\"maximized\"}\n");

  ASSERT_EQ(box.run({"store", "50", "60", "700", "500"}).exit_code, 0);
  // "restored" is false here although the stored rectangle was applied. The flag follows the
  // stored maximized state and does not tell whether a file was used.
  EXPECT_EQ(box.run({"restore"}).out, "{\"restored\":false,\"normal\":[50,60,700,500],\"state\":\"normal\"}\n");
}

TEST(PlacementAcrossRestarts, AFailedSaveGoesToStandardErrorAndKeepsTheOldFile) {
  ProbeSandbox box;
  const std::string old = R"({"x":10,"y":20,"width":800,"height":600,"maximized":false})";
  // A valid placement serves as the old content, so the comparison at the end shows that the
  // failed saves did not touch it.
  write_file(box.data() / "window-placement.json", old);
  fs::create_directories(box.data() / "window-placement.tmp");  // the temporary file cannot be written
  auto run = box.run({"store", "300", "200", "900", "700"});
  // A save that fails does not make the program fail: it still ends with code 0 and only reports
  // the problem.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // One line for the close request and one for the destruction.
  EXPECT_EQ(run.err,
            "[Window] Could not persist placement: Is a directory (os error 21)\n"
            "[Window] Could not persist placement: Is a directory (os error 21)\n");
  EXPECT_EQ(read_file(box.data() / "window-placement.json"), old);
}

}  // namespace
