// A page in headless Chromium driving remote control through the real shell: the
// Chromium shell behind the desktop link, the application's states and the command
// table, on a simulated monitor that a capture session streams. The page decodes the
// host's cursor pictures and follows the raw mouse lock's motion.
#include "browser_fixture.h"
#include "fixtures.h"
#include "requirements.h"
#include "platform/webview/chromium_shell_process.h"
#include "platform/win/desktop/input.h"
#include "platform/win/machine/machine.h"
#include "remote_control/remote_control.h"
#include "shell_app.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace pexolan;
using namespace std::chrono_literals;
using pexolan::testing::eventually;

namespace {

// Copies the text, so the asset owns its bytes.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The script is loaded in the head, so its globals and follow() exist before the body is parsed.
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

// Serves two paths and answers nothing for others. The page carries the test policy; the script is
// sent without one.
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
  // The order matters: the machine gets its monitor, windows and cursor before the shell starts on
  // it, and the page listens before a test triggers events.
  void SetUp() override {
    if (auto missing = pexolan::testing::missing_programs({std::string(webview::kChromiumProgram)})) {
      PEXOLAN_SKIP_OR_FAIL(*missing);
    }
    win::MonitorSettings monitor;
    monitor.rect = win::Rect{0, 0, 640, 360};
    monitor.primary = true;
    machine->add_monitor(monitor);
    win::WindowSettings editor;
    editor.process_id = 4242;
    // The rectangle holds edges, not a size: this window is 240 x 160 and fills the monitor's
    // lower right corner. The cursor at (300, 150) lies outside it.
    editor.normal = win::Rect{400, 200, 640, 360};
    other = machine->add_window(editor);
    machine->move_cursor(win::Point{300, 150});

    shell_app = std::make_unique<pexolan::testing::ShellApp>(machine, profile.path());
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
    ASSERT_TRUE(shell_app->run(std::move(config))) << "the shell did not start";
    // follow() resolves to true after all four listeners are registered, so an event caused by a
    // test cannot slip past the page.
    ASSERT_EQ(eval("follow()"), Json(true));
    auto main = shell_app->link->native_handle("main");
    ASSERT_TRUE(main);
    main_window = *main;
    // The page's window must be in front to begin with, as the mouse lock test takes the front
    // away from it to end the lock.
    machine->set_foreground(main_window);
  }

  Json eval(const std::string& expression) { return shell_app->eval("main", expression); }

  // For this kind of event the point carries the relative step, not a screen position.
  void motion(std::int32_t dx, std::int32_t dy) {
    win::HardwareEvent event;
    event.kind = win::HardwareEvent::Kind::MouseDelta;
    event.point = win::Point{dx, dy};
    machine->hardware_input(event);
  }

  // Members are destroyed in reverse order, so the shell goes first and the browser's profile
  // folder is removed after it has stopped.
  pexolan::testing::TempDir profile;
  std::shared_ptr<win::Machine> machine = std::make_shared<win::Machine>();
  win::Hwnd other{}, main_window{};
  std::unique_ptr<pexolan::testing::ShellApp> shell_app;
};

// Waits in two stages, because the events and the decoding finish separately: first for a sync
// with a non-empty picture id, then for the page's result for that id.
TEST_F(StreamPage, TheCursorPictureArrivesBeforeTheSyncNamingItAndDecodes) {
  ASSERT_EQ(eval("__SHELL__.invoke('start_capture_session', {sessionId: 'browser', sourceId: 'screen:0', "
                 "feedbackToken: 'tok', targetFps: 15})"),
            Json(true));
  // A command without a result answers null. A failed call would give an error string instead, so
  // the comparison also catches refusals.
  ASSERT_EQ(eval("__SHELL__.invoke('set_remote_control_active', {active: true})"), Json());
  Json named;
  // firstNamedSync() gives null until such a sync has arrived. The last answer is kept outside the
  // lambda so that the failure message can show it.
  ASSERT_TRUE(eventually([&] { return (named = eval("firstNamedSync()")).is_object(); }, 30s)) << named.dump();
  // A page that gets the sync first would be told to show a picture it does not have.
  EXPECT_EQ(named["imageBefore"], Json(true)) << eval("seen").dump();
  const std::string id = named["id"].get<std::string>();
  Json decoded;
  // The entry is missing until createImageBitmap settles. A failed decode stores a text, which
  // ends this wait early and makes the array check below fail with the reason.
  ASSERT_TRUE(eventually([&] { return !(decoded = eval("decoded['" + id + "'] ?? null")).is_null(); }, 30s));
  ASSERT_TRUE(decoded.is_array()) << decoded.dump();
  // The bitmap has the size the record gives.
  EXPECT_EQ(decoded[0], decoded[2]);
  EXPECT_EQ(decoded[1], decoded[3]);
  // Without this, two sizes of zero would pass the comparisons above.
  EXPECT_GT(decoded[0].get<int>(), 0);
  EXPECT_EQ(eval("__SHELL__.invoke('set_remote_control_active', {active: false})"), Json());
}

// Follows one lock from start to loss: the clip appears, motion arrives, another window takes the
// front, the clip goes and later motion stays away from the page.
TEST_F(StreamPage, RawMotionReachesTheLockingPageUntilAnotherWindowComesToTheFront) {
  ASSERT_EQ(eval("__SHELL__.invoke('set_remote_control_mouse_lock', "
                 "{enabled: true, rect: {left: 0, top: 0, width: 200, height: 100}})"),
            Json(true));
  // The lock shows on the machine as a clipped cursor, which is checked again after the loss.
  ASSERT_TRUE(machine->cursor().clip.has_value());
  // The steps mix signs and zeros and add up to 12 - 3 + 40 + 0 + 5 = 54 across and -4 + 7 + 0 - 9
  // + 5 = -1 down.
  const std::pair<int, int> moves[] = {{12, -4}, {-3, 7}, {40, 0}, {0, -9}, {5, 5}};
  for (const auto& [dx, dy] : moves) motion(dx, dy);
  // Compares sums, not single events, so steps may reach the page merged. That is also why one
  // delta event is enough below.
  ASSERT_TRUE(eventually([&] { return eval("[raw.dx, raw.dy]") == Json{54, -1}; }, 30s)) << eval("raw").dump();
  EXPECT_GE(eval("raw.deltas").get<int>(), 1);

  machine->set_foreground(other);
  ASSERT_TRUE(eventually([&] { return eval("raw.lost") == Json(1); }, 30s));
  // Checked after the page has heard of the loss, so the cursor must be free by the time the event
  // arrives.
  EXPECT_FALSE(machine->cursor().clip.has_value());
  // If this step leaked through, the sums would become 62 and 7 instead of staying at 54 and -1.
  motion(8, 8);
  // A reply comes after every event sent before it: nothing more came.
  EXPECT_EQ(eval("__SHELL__.invoke('set_remote_control_mouse_lock', {enabled: false})"), Json(false));
  EXPECT_EQ(eval("[raw.dx, raw.dy, raw.lost, raw.lostPayload]"), (Json{54, -1, 1, nullptr}));
}

}  // namespace
