// A page in headless Chromium driving remote control through the real shell: the
// Chromium shell behind the desktop link, the application's states and the command
// table, on a simulated monitor that a capture session streams. The page decodes the
// host's cursor pictures and follows the raw mouse lock's motion.
#include "browser_fixture.h"
#include "fixtures.h"
#include "common/runtime.h"
#include "common/state_registry.h"
#include "platform/webview/chromium_shell.h"
#include "platform/webview/chromium_shell_process.h"
#include "platform/webview/invocation_support.h"
#include "platform/win/desktop/desktop_shell_link.h"
#include "platform/win/desktop/input.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/adapters.h"
#include "platform/win/system/launcher.h"
#include "platform/win/system/registry.h"
#include "remote_control/remote_control.h"
#include "shell/app.h"
#include "shell/lib_app_states.h"
#include "shell/lib_dispatch.h"
#include "shell/lib_startup.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

using namespace pexolan;
using namespace std::chrono_literals;
using pexolan::testing::eventually;

namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

constexpr std::string_view kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Stream</title><script src="/stream.js"></script></head>
<body>stream</body></html>
)";

// What the page keeps: the events in order, each cursor picture decoded, and the raw
// motion summed.
constexpr std::string_view kScript = R"(
window.seen = [];
window.decoded = {};
window.raw = {dx: 0, dy: 0, deltas: 0, lost: 0};
window.follow = async () => {
  await __SHELL__.listen('remote-control-cursor-image', (e) => {
    seen.push(['image', e.payload.imageId]);
    const png = Uint8Array.from(atob(e.payload.pngBase64), (c) => c.charCodeAt(0));
    createImageBitmap(new Blob([png], {type: 'image/png'})).then(
      (b) => { decoded[e.payload.imageId] = [b.width, b.height, e.payload.width, e.payload.height]; },
      (err) => { decoded[e.payload.imageId] = 'failed: ' + err; });
  });
  await __SHELL__.listen('remote-control-cursor-sync', (e) => seen.push(['sync', e.payload.imageId]));
  await __SHELL__.listen('remote-control-raw-delta', (e) => {
    raw.dx += e.payload.dx;
    raw.dy += e.payload.dy;
    raw.deltas += 1;
  });
  await __SHELL__.listen('remote-control-raw-lock-lost', (e) => { raw.lost += 1; raw.lostPayload = e.payload; });
  return true;
};
// The first sync that names a picture, and whether that picture came before it.
window.firstNamedSync = () => {
  const at = seen.findIndex(([kind, id]) => kind === 'sync' && id !== '');
  if (at < 0) return null;
  const id = seen[at][1];
  return {id, imageBefore: seen.slice(0, at).some(([kind, other]) => kind === 'image' && other === id)};
};
)";

webview::AssetResolver stream_assets() {
  return [](std::string_view path) -> std::optional<webview::Asset> {
    if (path == "/index.html") return webview::Asset{"text/html; charset=utf-8", bytes(kPage), std::string(pexolan::testing::kTestPolicy)};
    if (path == "/stream.js") return webview::Asset{"text/javascript", bytes(kScript), std::nullopt};
    return std::nullopt;
  };
}

// The application core on one simulated 640 x 360 monitor, its main window a page of
// headless Chromium, and another program's window beside it.
class StreamPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = pexolan::testing::missing_programs({std::string(webview::kChromiumProgram)})) {
      if (pexolan::testing::in_ci()) FAIL() << *missing;
      GTEST_SKIP() << *missing;
    }
    win::MonitorSettings monitor;
    monitor.rect = win::Rect{0, 0, 640, 360};
    monitor.primary = true;
    machine->add_monitor(monitor);
    win::WindowSettings editor;
    editor.process_id = 4242;
    editor.normal = win::Rect{400, 200, 640, 360};
    other = machine->add_window(editor);
    machine->move_cursor(win::Point{300, 150});

    webview::ChromiumOptions options;
    options.profile_dir = profile / "browser";
    chromium = std::make_unique<webview::ChromiumShell>(options, opener);
    link = std::make_unique<win::DesktopShellLink>(*chromium, *machine);
    shell::register_app_states(states, runtime, *link, machine, adapters);
    app = std::make_shared<shell::AppContext>(
        shell::AppContext{*link, runtime, states, launcher, registry, adapters, {"pexolan"}});
    link->set_command_handler([app = app](webview::Invocation invocation) {
      if (!shell::invoke_dispatch(app, invocation)) {
        invocation.reply->reject(webview::command_not_found_text(invocation.command));
      }
    });
    webview::ShellConfig config;
    config.product_name = "Pexolan";
    config.identifier = "test.pexolan";
    config.windows = {pexolan::testing::test_window("main")};
    config.assets = stream_assets();
    // The page only listens to events.
    config.plugin_permissions = [](std::string_view, std::string_view key) -> Result<void> {
      if (key == "plugin:event|listen" || key == "plugin:event|unlisten") return ok();
      return fail(std::string(key) + " not allowed");
    };
    ui = std::thread([this, config] { (void)link->run(config, [] {}); });
    ASSERT_TRUE(chromium->wait_until_running(30s)) << "the shell did not start";
    ASSERT_EQ(eval("follow()"), Json(true));
    auto main = link->native_handle("main");
    ASSERT_TRUE(main);
    main_window = *main;
    machine->set_foreground(main_window);
  }

  void TearDown() override {
    if (!chromium) return;
    shell::stop_running_activities(states);
    link->exit(0);
    if (ui.joinable()) ui.join();
  }

  Json eval(const std::string& expression) {
    auto value = chromium->evaluate("main", expression);
    return value ? *value : Json("error: " + value.error().text());
  }

  void motion(std::int32_t dx, std::int32_t dy) {
    win::HardwareEvent event;
    event.kind = win::HardwareEvent::Kind::MouseDelta;
    event.point = win::Point{dx, dy};
    machine->hardware_input(event);
  }

  pexolan::testing::TempDir profile;
  std::shared_ptr<win::Machine> machine = std::make_shared<win::Machine>();
  win::Hwnd other{}, main_window{};
  win::RecordingLauncher opener;
  win::RecordingLauncher launcher;
  win::Registry registry{profile / "registry.json"};
  std::shared_ptr<win::FixedAdapterList> adapters = std::make_shared<win::FixedAdapterList>();
  Runtime runtime{2, 2};
  StateRegistry states;
  std::unique_ptr<webview::ChromiumShell> chromium;
  std::unique_ptr<win::DesktopShellLink> link;
  shell::AppHandle app;
  std::thread ui;
};

TEST_F(StreamPage, TheCursorPictureArrivesBeforeTheSyncNamingItAndDecodes) {
  ASSERT_EQ(eval("__SHELL__.invoke('start_capture_session', {sessionId: 'browser', sourceId: 'screen:0', "
                 "feedbackToken: 'tok', targetFps: 15})"),
            Json(true));
  ASSERT_EQ(eval("__SHELL__.invoke('set_remote_control_active', {active: true})"), Json());
  Json named;
  ASSERT_TRUE(eventually([&] { return (named = eval("firstNamedSync()")).is_object(); }, 30s)) << named.dump();
  EXPECT_EQ(named["imageBefore"], Json(true)) << eval("seen").dump();
  const std::string id = named["id"].get<std::string>();
  Json decoded;
  ASSERT_TRUE(eventually([&] { return !(decoded = eval("decoded['" + id + "'] ?? null")).is_null(); }, 30s));
  ASSERT_TRUE(decoded.is_array()) << decoded.dump();
  // The bitmap has the size the record gives.
  EXPECT_EQ(decoded[0], decoded[2]);
  EXPECT_EQ(decoded[1], decoded[3]);
  EXPECT_GT(decoded[0].get<int>(), 0);
  EXPECT_EQ(eval("__SHELL__.invoke('set_remote_control_active', {active: false})"), Json());
}

TEST_F(StreamPage, RawMotionReachesTheLockingPageUntilAnotherWindowComesToTheFront) {
  ASSERT_EQ(eval("__SHELL__.invoke('set_remote_control_mouse_lock', "
                 "{enabled: true, rect: {left: 0, top: 0, width: 200, height: 100}})"),
            Json(true));
  ASSERT_TRUE(machine->cursor().clip.has_value());
  const std::pair<int, int> moves[] = {{12, -4}, {-3, 7}, {40, 0}, {0, -9}, {5, 5}};
  for (const auto& [dx, dy] : moves) motion(dx, dy);
  ASSERT_TRUE(eventually([&] { return eval("[raw.dx, raw.dy]") == Json{54, -1}; }, 30s)) << eval("raw").dump();
  EXPECT_GE(eval("raw.deltas").get<int>(), 1);

  machine->set_foreground(other);
  ASSERT_TRUE(eventually([&] { return eval("raw.lost") == Json(1); }, 30s));
  EXPECT_FALSE(machine->cursor().clip.has_value());
  motion(8, 8);
  // A reply comes after every event sent before it: nothing more came.
  EXPECT_EQ(eval("__SHELL__.invoke('set_remote_control_mouse_lock', {enabled: false})"), Json(false));
  EXPECT_EQ(eval("[raw.dx, raw.dy, raw.lost, raw.lostPayload]"), (Json{54, -1, 1, nullptr}));
}

}  // namespace
