// The shell's own commands: main window, autostart, start-up state, Explorer, lock.
#include "app_fixture.h"
#include "shell/lib_commands.h"
#include "platform/win/system/session.h"
#include "shell/lib_startup.h"
#include "ui/app_config.h"
#include "vault/pexolan_host.h"

#include <tuple>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace pexolan;
using pexolan::testing::AppFixture;
using pexolan::testing::error_of;
using pexolan::testing::json_of;

namespace {

// The calls come from pip-1 as well as main, yet the window that changes is main in both cases:
// the commands do not act on the window that calls them.
TEST(MainWindowCommands, ShowAndHideActOnMainOnly) {
  AppFixture f;
  ASSERT_TRUE(f.shell.hide("main"));
  ASSERT_TRUE(f.shell.minimize("main"));
  // Drops the records of the hide and minimize above, so the list compared below holds just what
  // show_main_window did.
  f.shell.clear_records();
  EXPECT_EQ(json_of(f.call("pip-1", "show_main_window")), Json());
  auto window = f.shell.window("main");
  EXPECT_TRUE(window->visible);
  EXPECT_EQ(window->state, webview::WindowState::Normal);
  EXPECT_TRUE(window->focused);
  std::vector<std::string> ops;
  for (const auto& op : f.shell.window_ops()) ops.push_back(op.op);
  // The list is compared whole and in order, so a step that is added, dropped or moved fails here
  // even if the window ends in the same state.
  EXPECT_EQ(ops, (std::vector<std::string>{"unminimize", "show", "set_focus"}));

  EXPECT_EQ(json_of(f.call("main", "hide_main_window")), Json());
  EXPECT_FALSE(f.shell.window("main")->visible);
}

// The second list is empty, so the shell starts with no main window. Both commands must then
// answer as they do on success, because a caller cannot know whether main still exists.
TEST(MainWindowCommands, MissingMainWindowIsNoError) {
  AppFixture f({"pexolan"}, {});
  EXPECT_EQ(json_of(f.call("pip-1", "hide_main_window")), Json());
  EXPECT_EQ(json_of(f.call("pip-1", "show_main_window")), Json());
}

// The quitting flag belongs to the process, not to the fixture. It is cleared before and after,
// since a flag left at true would let main's close go through in the tests that expect it to be
// hidden.
TEST(MainWindowCommands, QuitSetsTheFlagAndEndsTheShell) {
  shell::quitting_flag().store(false);
  {
    AppFixture f;
    EXPECT_EQ(json_of(f.call("main", "quit_application")), Json());
    // The join returns only when the UI thread has ended, which shows that the command stopped the
    // shell's loop. It also makes exit_code readable without a race.
    f.ui.join();
    // An empty thread takes the place of the joined one, so f.ui is joinable again when the
    // fixture is torn down.
    f.ui = std::thread([] {});
    EXPECT_EQ(f.exit_code, 0);
  }
  // Read after the fixture is gone: the flag outlives the application that set it.
  EXPECT_TRUE(shell::quitting_flag().load());
  shell::quitting_flag().store(false);
}

TEST(Autostart, WritesTheQuotedPathAndReadsItBack) {
  AppFixture f;
  EXPECT_EQ(json_of(f.call("main", "get_autostart_enabled")), Json(false));
  // Disabling when nothing is there is no error.
  EXPECT_EQ(json_of(f.call("main", "set_autostart_enabled", {{"enabled", false}})), Json(false));
  // Called directly because the command takes no path. The blank in the folder name is the point
  // of the case: without the quotes, a command line would be split after "/opt/Pexolan".
  auto on = shell::write_autostart(f.registry, true, fs::path("/opt/Pexolan App/pexolan"));
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on);
  auto value = f.registry.query_value(shell::kRunKey, shell::kRunValue);
  EXPECT_EQ(win::reg_sz_text((*value)->data), "\"/opt/Pexolan App/pexolan\" --minimized");
  EXPECT_EQ((*value)->type, win::RegistryType::Sz);
  // The command answers the state it leaves behind, so enabling over the value already written
  // gives true and disabling gives false.
  EXPECT_EQ(json_of(f.call("main", "set_autostart_enabled", {{"enabled", true}})), Json(true));
  EXPECT_EQ(json_of(f.call("main", "set_autostart_enabled", {{"enabled", false}})), Json(false));
}

// The length decides, not the content or the value type. An empty UTF-16 text is just its two-byte
// terminator, so {0, 0} reads as off, while the three bytes {1, 2, 3} read as on although they are
// no valid text.
TEST(Autostart, OnlyDataLongerThanTwoBytesReadsAsOn) {
  AppFixture f;
  ASSERT_TRUE(f.registry.create_key(shell::kRunKey));
  struct Case {
    std::vector<std::uint8_t> data;
    bool on;
  } cases[] = {{{0, 0}, false}, {{'a', 0, 0, 0}, true}, {{1, 2, 3}, true}, {{}, false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(f.registry.set_value(shell::kRunKey, shell::kRunValue, {win::RegistryType::Binary, c.data}));
    // The sizes 2, 4, 3 and 0 differ from case to case, so the size alone names the one that
    // failed.
    EXPECT_EQ(shell::read_autostart(f.registry), c.on) << c.data.size();
  }
}

// Each armed failure hits the next registry operation of its kind. The first stops the command
// while it creates the key; the second lets that step pass and stops it at writing the value. Each
// step has its own prefix, followed by the registry's text unchanged.
TEST(Autostart, RegistryFailuresKeepTheirTexts) {
  AppFixture f;
  f.registry.fail_next(win::RegistryOp::Create, "Acesso negado. (os error 5)");
  EXPECT_EQ(error_of(f.call("main", "set_autostart_enabled", {{"enabled", true}})),
            "Não foi possível abrir registro de inicialização: Acesso negado. (os error 5)");
  f.registry.fail_next(win::RegistryOp::Set, "disk full");
  EXPECT_EQ(error_of(f.call("main", "set_autostart_enabled", {{"enabled", true}})),
            "Falha ao registrar inicialização com o Windows: disk full");
  // Neither failed attempt may leave autostart on.
  EXPECT_FALSE(shell::read_autostart(f.registry));
}

TEST(StartupState, KeysInOrderWithCurrentFlags) {
  AppFixture f;
  // Set to true so that the answer must come from the current flag. It is shared by the whole
  // process, which is why it is put back right after the call, once the answer has been taken.
  shell::launched_minimized_flag().store(true);
  ASSERT_TRUE(shell::write_autostart(f.registry, true, fs::path("/x")));
  auto answer = f.call("main", "get_app_startup_state");
  shell::launched_minimized_flag().store(false);
  // Elevation depends on the account that runs the tests, so the expected text is built from the
  // same query.
  const std::string elevated = win::is_process_elevated() ? "true" : "false";
  // Comparing the dumped text makes the key order count, which comparing parsed objects might not.
  // minimizeToTray is expected as true without being set here, so a test that turns that flag off
  // has to turn it on again.
  EXPECT_EQ(pexolan::testing::ordered_json_of(answer).dump(),
            "{\"launchedMinimized\":true,\"autostartEnabled\":true,\"minimizeToTray\":true,\"isElevated\":" +
                elevated + "}");
}

TEST(Explorer, FilesOpenTheirFolder) {
  AppFixture f;
  pexolan::testing::write_file(f.dir / "docs" / "a.txt", "x");
  // A file leads to its parent folder and a folder to itself, so both rows expect the same launch
  // of docs.
  for (auto [given, opened] : std::vector<std::pair<fs::path, fs::path>>{{f.dir / "docs" / "a.txt", f.dir / "docs"},
                                                                          {f.dir / "docs", f.dir / "docs"}}) {
    EXPECT_EQ(json_of(f.call("main", "open_folder_in_explorer", {{"path", given.string()}})), Json());
    EXPECT_EQ(f.launcher.requests().back(), (win::LaunchRequest{"explorer", {opened.string()}}));
  }
  // The launcher's text comes back bare here, while the lock command below puts a prefix before
  // it.
  f.launcher.fail_next_with("No such file or directory (os error 2)");
  EXPECT_EQ(error_of(f.call("main", "open_folder_in_explorer", {{"path", f.dir.path().string()}})),
            "No such file or directory (os error 2)");
}

// The opener launches whatever it is given: only existing folders reach it.
TEST(Explorer, AnythingButAnExistingFolderOrFileIsRefusedUnlaunched) {
  AppFixture f;
  pexolan::testing::write_file(f.dir / "docs" / "a.txt", "x");
  const std::size_t launched = f.launcher.requests().size();
  // The refused inputs are of several kinds: addresses with a scheme, a missing absolute path, a
  // relative name and something shaped like an option. The bare "docs" is refused although a
  // folder of that name stands in f.dir, because the name is not looked up there.
  for (const std::string& path : {std::string("https://example.com/x"), std::string("mailto:a@b.c"),
                                 std::string("tel:+5511999999999"), (f.dir / "no" / "such" / "place").string(),
                                 std::string("docs"), std::string(""), std::string("--help")}) {
    EXPECT_EQ(error_of(f.call("main", "open_folder_in_explorer", {{"path", path}})),
              std::string(shell::kFolderNotFound) + path);
  }
  // An error alone would not prove that nothing was started; the unchanged count does.
  EXPECT_EQ(f.launcher.requests().size(), launched);
}

TEST(SystemCommands, LockAndMediaDiagnostics) {
  AppFixture f;
  EXPECT_EQ(json_of(f.call("main", "lock_windows_workstation")), Json());
  EXPECT_EQ(f.launcher.requests().back(), (win::LaunchRequest{"loginctl", {"lock-session"}}));
  f.launcher.fail_next_with("no session");
  EXPECT_EQ(error_of(f.call("main", "lock_windows_workstation")), "Falha ao bloquear sessão do Windows: no session");
  // A null record counts as given and is accepted, while leaving the key out is an argument error.
  // The two must not be folded into one case.
  EXPECT_EQ(json_of(f.call("pip-1", "write_media_diagnostics", {{"record", nullptr}})), Json());
  EXPECT_EQ(json_of(f.call("pip-1", "write_media_diagnostics", {{"record", {{"a", {1, 2}}}}})), Json());
  EXPECT_EQ(error_of(f.call("pip-1", "write_media_diagnostics")),
            "invalid args `record` for command `write_media_diagnostics`: command write_media_diagnostics missing "
            "required key record");
  EXPECT_EQ(json_of(f.call("main", "media_diagnostics_enabled")), Json(false));
}

TEST(LogCommands, PathAndFrontendLinesThroughTheDispatcher) {
  AppFixture f;
  EXPECT_TRUE(json_of(f.call("main", "get_log_file_path")).is_string());
  EXPECT_EQ(json_of(f.call("main", "write_frontend_log", {{"level", "info"}, {"message", "hello"}})), Json());
  // The context may be left out, as in the call before, or be null.
  EXPECT_EQ(json_of(f.call("main", "write_frontend_log", {{"level", "warn"}, {"message", "m"}, {"context", nullptr}})),
            Json());
}

// The feature joins the first --disable-features list unless that list already names it; with no
// such switch, one is added. The fixed switches then go at the end in every case.
TEST(BrowserArguments, MergeTheMdnsSwitch) {
  const std::string appended = std::string(shell::kAppendedBrowserSwitches);
  // In the fourth case only the first list changes, and "B" stays alone. In the last, the leading
  // blanks go but the two trailing ones stay, and with the joining blank they make three before
  // the new switch.
  struct Case {
    const char* current;
    std::string value;
  } cases[] = {
      {"", "--disable-features=WebRtcHideLocalIpsWithMdns " + appended},
      {"--disable-features=Foo --mute-audio", "--disable-features=Foo,WebRtcHideLocalIpsWithMdns --mute-audio " + appended},
      {"--disable-features=A,WebRtcHideLocalIpsWithMdns", "--disable-features=A,WebRtcHideLocalIpsWithMdns " + appended},
      {"--x --disable-features=A --disable-features=B", "--x --disable-features=A,WebRtcHideLocalIpsWithMdns --disable-features=B " + appended},
      {"  --mute-audio  ", "--mute-audio   --disable-features=WebRtcHideLocalIpsWithMdns " + appended},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::browser_arguments_value(c.current), c.value) << c.current;
  // The cases build their expected values from the same constant and so cannot notice a change in
  // it. The fixed length catches an edit that makes it longer or shorter.
  EXPECT_EQ(std::string(shell::kAppendedBrowserSwitches).size(), 111u);
  // Values that already carry the appended switches get them once more.
  EXPECT_EQ(shell::browser_arguments_value(appended),
            appended + " --disable-features=WebRtcHideLocalIpsWithMdns " + appended);
}

TEST(WindowEvents, CloseHidesToTrayUnlessQuitting) {
  AppFixture f;
  shell::quitting_flag().store(false);
  vault::minimize_to_tray_flag().store(true);
  f.shell.set_window_event_handler(
      [app = f.app](const std::string& label, webview::WindowEvent& e) { shell::on_window_event(app, label, e); });
  webview::WindowEvent close;
  close.kind = webview::WindowEventKind::CloseRequested;
  // The future gives the handler's decision: true means that the close was prevented. Waiting for
  // it also ensures that the handler has run before the window is looked at.
  auto prevented = f.shell.raise_window_event("main", close).get();
  ASSERT_TRUE(prevented);
  EXPECT_TRUE(*prevented);
  EXPECT_FALSE(f.shell.window("main")->visible);
  // A stream window's close is never turned into hiding.
  webview::WindowConfig pip;
  pip.label = "pip-1";
  ASSERT_TRUE(f.shell.create_window(pip));
  EXPECT_FALSE(*f.shell.raise_window_event("pip-1", close).get());

  // While quitting, even main's close must pass, or hiding it would keep the application alive.
  shell::quitting_flag().store(true);
  EXPECT_FALSE(*f.shell.raise_window_event("main", close).get());
  shell::quitting_flag().store(false);
}

// Hiding to the tray (the window's close, the page's close button) hides the window
// where a tray host shows the icon; where none does, the window is minimized instead,
// so that it is never out of reach.
TEST(WindowEvents, WithoutATrayHostTheWindowIsMinimizedNotHidden) {
  shell::quitting_flag().store(false);
  vault::minimize_to_tray_flag().store(true);
  struct Case {
    bool tray_host;
    bool by_command;
    bool visible;
    webview::WindowState state;
  } cases[] = {
      {true, false, false, webview::WindowState::Normal},
      {true, true, false, webview::WindowState::Normal},
      {false, false, true, webview::WindowState::Minimized},
      {false, true, true, webview::WindowState::Minimized},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, since the one before has left main hidden or minimized.
    AppFixture f;
    f.shell.set_tray_host(c.tray_host);
    f.shell.set_window_event_handler(
        [app = f.app](const std::string& label, webview::WindowEvent& e) { shell::on_window_event(app, label, e); });
    if (c.by_command) {
      EXPECT_EQ(json_of(f.call("main", "hide_main_window")), Json());
    } else {
      webview::WindowEvent close;
      close.kind = webview::WindowEventKind::CloseRequested;
      auto prevented = f.shell.raise_window_event("main", close).get();
      // The close is prevented with or without a tray host; the host only decides between hiding
      // and minimizing. A minimized window still counts as visible, as the last two rows expect.
      ASSERT_TRUE(prevented);
      EXPECT_TRUE(*prevented);
    }
    auto window = f.shell.window("main");
    ASSERT_TRUE(window) << c.tray_host << c.by_command;
    EXPECT_EQ(window->visible, c.visible) << c.tray_host << c.by_command;
    EXPECT_EQ(window->state, c.state) << c.tray_host << c.by_command;
  }
}

TEST(WindowEvents, MinimizeToTrayOffLetsTheCloseGoOn) {
  AppFixture f;
  vault::minimize_to_tray_flag().store(false);
  f.shell.set_window_event_handler(
      [app = f.app](const std::string& label, webview::WindowEvent& e) { shell::on_window_event(app, label, e); });
  webview::WindowEvent close;
  close.kind = webview::WindowEventKind::CloseRequested;
  EXPECT_FALSE(*f.shell.raise_window_event("main", close).get());
  // Puts back the value that the start-up state test relies on.
  vault::minimize_to_tray_flag().store(true);
}

// The tray carries the tooltip, the two menu items and the configuration's default
// window icon as its image.
TEST(Tray, ShowsTooltipMenuAndTheDefaultWindowIcon) {
  auto config = ui::build_app_config();
  ASSERT_TRUE(config) << config.error().text();
  // Without this check, the comparison at the end could pass with two empty images.
  ASSERT_FALSE(config->default_window_icon_png.empty());
  AppFixture f;
  // The icon goes into a copy of the context, so f.app stays as the fixture made it.
  auto app = std::make_shared<shell::AppContext>(*f.app);
  app->default_window_icon_png = config->default_window_icon_png;
  // Setup runs on the shell's thread, so it is posted, and the queue is drained before the tray is
  // read.
  f.shell.post([app] { shell::setup_app(app, true); });
  ASSERT_TRUE(f.shell.drain());
  auto tray = f.shell.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Pexolan \u2014 Acesso Remoto");
  std::vector<std::tuple<std::string, std::string, bool>> items;
  for (const auto& item : tray->menu) items.emplace_back(item.id, item.text, item.enabled);
  EXPECT_EQ(items, (std::vector<std::tuple<std::string, std::string, bool>>{{"tray_show", "Abrir Pexolan", true},
                                                                             {"tray_quit", "Sair completamente", true}}));
  // A left click is kept for showing the window, as the next test checks, so it must not open the
  // menu.
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_EQ(tray->icon_png, config->default_window_icon_png);
}

TEST(Tray, LeftClickShowsAndQuitEnds) {
  shell::quitting_flag().store(false);
  AppFixture f;
  f.shell.post([app = f.app] { shell::setup_app(app, true); });
  ASSERT_TRUE(f.shell.drain());
  auto tray = f.shell.tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(f.shell.hide("main"));
  // True here does not mean that the window was shown: the right click is delivered, and main
  // stays hidden.
  EXPECT_TRUE(f.shell.click_tray_icon({webview::TrayIconEventKind::Click, webview::MouseButton::Right,
                                       webview::ButtonState::Up}).get());
  EXPECT_FALSE(f.shell.window("main")->visible);
  EXPECT_TRUE(f.shell.click_tray_icon({webview::TrayIconEventKind::Click, webview::MouseButton::Left,
                                       webview::ButtonState::Up}).get());
  EXPECT_TRUE(f.shell.window("main")->visible);
  // The menu item ends the shell just as quit_application does: flag set, exit code 0.
  EXPECT_TRUE(f.shell.click_tray_menu("tray_quit").get());
  f.ui.join();
  f.ui = std::thread([] {});
  EXPECT_EQ(f.exit_code, 0);
  EXPECT_TRUE(shell::quitting_flag().load());
  shell::quitting_flag().store(false);
}

}  // namespace
