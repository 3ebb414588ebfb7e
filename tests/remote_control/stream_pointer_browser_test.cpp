// The stream pointer overlay through the real shell: headless Chromium behind the
// desktop link, the application's states, command table and its own embedded page. The
// main window publishes a pointer; the overlay window opens the page's overlay surface,
// which asks for the stored visuals, is shown over the source's monitor and draws the
// pointer on its canvas, and the machine's capture of that monitor does not see it.
#include "browser_fixture.h"
#include "fixtures.h"
#include "requirements.h"
#include "common/encoding.h"
#include "platform/webview/chromium_shell_process.h"
#include "platform/win/machine/machine.h"
#include "remote_control/remote_control_helper.h"
#include "remote_control/stream_pointer.h"
#include "shell_app.h"
#include "ui/app_config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stb/stb_image.h>

using namespace pexolan;
using namespace std::chrono_literals;
using pexolan::testing::eventually;
namespace rc = pexolan::remote_control;

namespace {

const win::Rect kPrimary{0, 0, 1920, 1080};
// The streamed monitor, right of the primary one.
const win::Rect kStreamed{1920, 0, 2720, 600};
constexpr win::Rgba kDesktop{20, 60, 160, 255};
constexpr win::Rgba kPointer{255, 136, 0, 255};

// An RGBA picture from PNG bytes; empty when they do not decode.
win::Image decode_png(const std::vector<std::uint8_t>& png) {
  win::Image out;
  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4);
  if (pixels == nullptr) return out;
  out.width = w;
  out.height = h;
  out.rgba.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  stbi_image_free(pixels);
  return out;
}

class PointerOverlayPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = pexolan::testing::missing_programs({std::string(webview::kChromiumProgram)})) {
      PEXOLAN_SKIP_OR_FAIL(*missing);
    }
    // Data, runtime and temporary folders of the test's own.
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    env.set("HOME", dir.path().string());
    env.set("XDG_RUNTIME_DIR", (dir / "run").string());
    env.set("APPDATA", (dir / "roaming").string());
    env.set("TMPDIR", dir.path().string());
    for (const win::Rect& rect : {kPrimary, kStreamed}) {
      win::MonitorSettings monitor;
      monitor.rect = rect;
      monitor.primary = rect == kPrimary;
      const win::Hmonitor handle = machine->add_monitor(monitor);
      if (rect == kStreamed) streamed = handle;
    }
    ASSERT_TRUE(machine->fill_monitor(streamed, kDesktop));

    auto context = ui::build_app_config();
    ASSERT_TRUE(context) << context.error().text();
    webview::ShellConfig config = ui::make_shell_config(*context);
    // The main window shows the page's curtain surface: the module start and nothing
    // else (no rooms, no host daemon), so that the test alone publishes pointers.
    config.windows = {pexolan::testing::test_window("main", "index.html?privacyCurtain=1")};

    shell_app = std::make_unique<pexolan::testing::ShellApp>(machine, dir.path());
    ASSERT_TRUE(shell_app->run(std::move(config))) << "the shell did not start";
    // What the capture subsystem sets when its default session streams that monitor.
    rc::set_pointer_capture_source(std::string("screen:1"));
  }

  void TearDown() override { rc::set_pointer_capture_source(std::nullopt); }

  Json eval(const std::string& label, const std::string& expression) { return shell_app->eval(label, expression); }

  // What the shell and the machine hold of a window, for failure messages.
  std::string describe(const std::string& label) {
    std::string out = "windows";
    for (const auto& l : shell_app->chromium->window_labels()) out += " " + l;
    out += "; page " + eval(label, "[location.href, document.body ? document.body.innerHTML.slice(0, 300) : '']").dump();
    if (auto w = machine_window(label)) {
      out += "; machine window visible " + std::to_string(w->settings.visible) + " at " + std::to_string(w->rect.left) +
             "," + std::to_string(w->rect.top) + " " + std::to_string(w->rect.width()) + "x" +
             std::to_string(w->rect.height());
    } else {
      out += "; no machine window";
    }
    return out;
  }

  std::optional<win::WindowInfo> machine_window(std::string_view label) {
    auto hwnd = shell_app->link->native_handle(label);
    if (!hwnd) return std::nullopt;
    return machine->window(*hwnd);
  }

  pexolan::testing::TempDir dir;
  pexolan::testing::ScopedEnv env;
  std::shared_ptr<win::Machine> machine = std::make_shared<win::Machine>();
  win::Hmonitor streamed{};
  std::unique_ptr<pexolan::testing::ShellApp> shell_app;
};

TEST_F(PointerOverlayPage, ShownOverTheStreamedMonitorItDrawsThePublishedPointerThatCaptureDoesNotSee) {
  const std::string label(rc::kDefaultOverlayLabel);
  // A participant's pointer a quarter down the middle of the shared monitor. A record
  // lives at most 3.5 s, so the main window sends it again until the overlay is up, as
  // it sends its updates at the host's rate.
  auto publish = [&] {
    return eval("main", "__SHELL__.invoke('update_stream_pointer_overlay', {visuals: [{id: 'p1', name: 'Ana', "
                        "color: '#ff8800', x: 0.5, y: 0.25, expires: Date.now() + 3000, ping: false}]})"
                        ".then(() => 'published', (e) => 'refused: ' + e)");
  };
  ASSERT_EQ(publish(), Json("published"));

  // The overlay's page asked for the stored list, and the window is shown over the monitor.
  std::optional<win::WindowInfo> window;
  ASSERT_TRUE(eventually([&] {
    window = machine_window(label);
    if (window && window->settings.visible) return true;
    EXPECT_EQ(publish(), Json("published"));
    return false;
  }, 60s)) << "the overlay window was not shown: " << describe(label);
  EXPECT_EQ(window->rect, kStreamed);
  EXPECT_EQ(window->settings.display_affinity, 0x11u) << "excluded from capture";
  EXPECT_TRUE(window->settings.mouse_transparent);
  EXPECT_TRUE(window->settings.topmost);
  auto outer = shell_app->chromium->outer_rect(label);
  ASSERT_TRUE(outer) << outer.error().text();
  EXPECT_EQ(*outer, (webview::WindowRect{kStreamed.left, kStreamed.top, kStreamed.width(), kStreamed.height()}));
  EXPECT_EQ(eval(label, "location.search"), "?pointerOverlay=1");

  const std::string canvas = "document.querySelector('canvas.qvx-pointer-overlay')";
  ASSERT_TRUE(eventually([&] { return eval(label, canvas + "?.dataset.pointers") == Json("1"); }, 30s))
      << eval(label, "document.body.innerHTML").dump();
  EXPECT_EQ(eval(label, "[" + canvas + ".width, " + canvas + ".height]"),
            (Json{kStreamed.width(), kStreamed.height()}));
  const std::string pixel = "((x, y) => [..." + canvas + ".getContext('2d').getImageData(x, y, 1, 1).data])";
  Json drawn;
  ASSERT_TRUE(eventually([&] {
    drawn = eval(label, pixel + "(400, 150)");
    return drawn == Json{kPointer.r, kPointer.g, kPointer.b, kPointer.a};
  }, 30s)) << drawn.dump();
  EXPECT_EQ(eval(label, pixel + "(100, 500)"), (Json{0, 0, 0, 0})) << "the rest stays transparent";

  // The machine's window shows what the page drew: the people at the monitor see the
  // pointer, a capture of the monitor sees only the desktop.
  const Json data_url = eval(label, canvas + ".toDataURL('image/png')");
  ASSERT_TRUE(data_url.is_string());
  const std::string text = data_url.get<std::string>();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(text.starts_with(prefix)) << text.substr(0, 40);
  auto png = base64_decode(std::string_view(text).substr(prefix.size()));
  ASSERT_TRUE(png) << png.error().text();
  win::Image picture = decode_png(*png);
  ASSERT_EQ(picture.width, kStreamed.width());
  ASSERT_EQ(picture.pixel(400, 150), kPointer);
  ASSERT_TRUE(machine->update_window(window->handle, [&](win::WindowSettings& s) { s.content = picture; }));
  auto seen = machine->screen_view(streamed);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->pixel(400, 150), kPointer);
  auto captured = machine->capture_view(streamed);
  ASSERT_TRUE(captured);
  EXPECT_TRUE(*captured == win::Image::filled(kStreamed.width(), kStreamed.height(), kDesktop))
      << "the capture holds the overlay: " << int(captured->pixel(400, 150).r) << "," << int(captured->pixel(400, 150).g);

  // An empty list clears the canvas.
  ASSERT_EQ(eval("main", "__SHELL__.invoke('update_stream_pointer_overlay', {visuals: []}).then(() => 'cleared')"),
            Json("cleared"));
  EXPECT_TRUE(eventually([&] { return eval(label, canvas + ".dataset.pointers") == Json("0"); }, 30s));
  EXPECT_TRUE(eventually([&] { return eval(label, pixel + "(400, 150)") == Json{0, 0, 0, 0}; }, 30s));
}

}  // namespace
