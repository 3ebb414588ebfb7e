// The application's roads over the machine backed by the X server: a capture
// session started through the command table streams the server's picture as H.264
// (read by Node's ws from the loopback bridge, decoded by ffmpeg and compared with
// ffmpeg's own grab of the server), remote input types into an Xlib program and
// moves the server's pointer, copying in that program reaches the command that reads
// the local clipboard, and a monitor added with xrandr reaches the monitor list.
#include "capture/screen_sources.h"
#include "capture/video_pacer.h"
#include "platform/win/desktop/input.h"
#include "platform/win/desktop/window.h"
#include "platform/win/desktop/x_desktop.h"
#include "platform/win/machine/clock.h"
#include "platform/win/machine/machine.h"
#include "remote_control/clipboard_sync.h"
#include "remote_control/remote_control.h"
#include "remote_control/stream_pointer.h"
#include "shell/privacy_screen.h"
#include "../capture/media_decode.h"
#include "../shell/desktop_app_fixture.h"
#include "fixtures.h"
#include "x_display.h"
#include "x_session.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace pexolan::capture {
namespace {

using namespace std::chrono_literals;

class XDesktopEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = testing::XSession::start();
    ASSERT_TRUE(session) << session.error().text();
    session_ = std::move(*session);
    auto backed = win::back_with_x_server(*machine_, session_->name());
    ASSERT_TRUE(backed) << backed.error().text();
    CaptureSessionTableOptions options;
    options.machine = machine_;
    options.preferred_bridge_port = 0;
    table_ = std::make_shared<CaptureSessionTable>(std::move(options));
    app_.states.manage(table_);
    remote_control::ClipboardSyncOptions clipboard;
    clipboard.machine = machine_;
    app_.states.manage(std::make_shared<remote_control::ClipboardSync>(std::move(clipboard)));
  }
  void TearDown() override {
    if (table_) (void)call("stop_native_screen_capture", Json::object());
  }

  Result<shell::CommandReply> call(std::string_view command, Json args) {
    const shell::CommandSpec* spec = shell::find_command(command);
    EXPECT_NE(spec, nullptr);
    return app_.call_sync(command, "main", std::move(args), spec->sync);
  }
  Json answer(std::string_view command, Json args = Json::object()) {
    return testing::reply_json(call(command, std::move(args)));
  }

  std::unique_ptr<testing::TestClient> client(const std::string& title, const win::Rect& rect, std::uint32_t rgb) {
    auto started = testing::TestClient::start(*session_, title, rect, rgb);
    EXPECT_TRUE(started) << started.error().text();
    return started ? std::move(*started) : nullptr;
  }

  win::Rect left() const {
    for (const auto& m : machine_->monitors())
      if (m.settings.friendly_name == "left") return m.settings.rect;
    return {};
  }

  std::unique_ptr<testing::XSession> session_;
  // The machine's process is not the test's: the test's client programs (its
  // children) are then other programs, as on a user's desktop.
  std::shared_ptr<win::Machine> machine_ = std::make_shared<win::Machine>(win::MachineOptions{.process_id = 0x7FFF0001});
  testing::DesktopApp app_{std::vector<win::Rect>{}};
  std::shared_ptr<CaptureSessionTable> table_;
};

TEST_F(XDesktopEndToEnd, AMonitorStreamsTheServersPictureAndItsChangesAsH264) {
  const win::Rect monitor = left();
  ASSERT_EQ(monitor, win::Rect::from_size(0, 0, 1920, 1080));
  // The pointer waits on the other monitor, out of the picture.
  const auto away = win::mouse_input(65535, 65535, 0,
                                     win::kMouseEventMove | win::kMouseEventAbsolute | win::kMouseEventVirtualDesk, 0);
  ASSERT_EQ(win::send_input(*machine_, std::span(&away, 1), static_cast<int>(win::kInputRecordSize)).inserted, 1u);
  auto window = client("stream", win::Rect::from_size(300, 200, 640, 400), 0xD03020);
  ASSERT_TRUE(window);
  const std::string source_id = "screen:0";
  ASSERT_EQ(answer("start_capture_session",
                   {{"sessionId", "x"}, {"sourceId", source_id}, {"feedbackToken", "tok"}, {"targetFps", 30}}),
            Json(true));
  std::uint16_t port = 0;
  ASSERT_TRUE(testing::eventually([&] { return (port = answer("get_video_ws_port").get<std::uint16_t>()) != 0; }));
  const std::string token = answer("get_video_ws_token").get<std::string>();
  testing::TempDir dir;
  const auto file = dir / "frames.bin";
  // The client counts its frames once this file exists: the test makes it after the
  // paint, so the recording holds frames after the paint however late that comes.
  const auto painted_marker = dir / "painted";
  const std::string source = PEXOLAN_SOURCE_DIR;
  std::atomic<bool> done{false};
  std::optional<win::Image> before, after;
  // When the paint was in the server, on the session's clock (the packets' timestamps).
  std::optional<std::uint64_t> painted_us;
  std::thread painter([&] {
    auto images = [this] {
      auto sessions = table_->lock();
      auto found = (**sessions).find("x");
      return found == (**sessions).end() ? std::uint64_t{0} : found->second.state->stats->images.load();
    };
    auto session_us = [this]() -> std::optional<std::uint64_t> {
      auto sessions = table_->lock();
      auto found = (**sessions).find("x");
      if (found == (**sessions).end()) return std::nullopt;
      const auto& state = *found->second.state;
      return micros_since(state.session_start, state.clock->now());
    };
    testing::eventually([&] { return images() >= 1; }, 30s);
    // The client is in before the paint, so that its recording starts before it; a
    // keyframe asked for then starts what it can decode.
    testing::eventually([&] { return std::filesystem::exists(painted_marker.string() + ".listening"); }, 30s);
    (void)call("control_capture_encoder", {{"sessionId", "x"}, {"feedbackToken", "tok"}, {"disable", false}});
    before = session_->grab(monitor);
    (void)window->ask("paint 20C060");
    painted_us = session_us();
    after = session_->grab(monitor);
    std::ofstream{painted_marker};
    while (!done.load()) {
      (void)call("control_capture_encoder", {{"sessionId", "x"}, {"feedbackToken", "tok"}, {"disable", false}});
      std::this_thread::sleep_for(100ms);
    }
  });
  auto node = testing::run_process(
      "/usr/bin/node",
      {source + "/tests/capture/video_stream_client.cjs", std::to_string(port), token + ":x", "8", file.string(),
       painted_marker.string()},
      {{"NODE_PATH", source + "/tests/node/node_modules"}}, {}, 60s);
  done.store(true);
  painter.join();
  ASSERT_EQ(node.exit_code, 0) << node.out << node.err;
  ASSERT_TRUE(before && after);

  std::vector<std::uint8_t> annex_b;
  std::vector<std::uint64_t> stamps;
  std::uint32_t last_sequence = 0;
  bool first_key = false;
  for (const auto& record : testing::read_recorded_frames(testing::read_file(file))) {
    auto packet = read_video_frame_packet(record);
    ASSERT_TRUE(packet) << "not a video packet";
    EXPECT_EQ(packet->width, 1920u);
    EXPECT_EQ(packet->height, 1080u);
    if (!first_key && !packet->keyframe) continue;
    first_key = true;
    if (packet->sequence <= last_sequence) continue;
    last_sequence = packet->sequence;
    stamps.push_back(packet->timestamp_us);
    annex_b.insert(annex_b.end(), packet->payload.begin(), packet->payload.end());
  }
  ASSERT_TRUE(first_key);
  auto decoded = testing::ffmpeg_decode(annex_b, "h264", 1920, 1080);
  ASSERT_FALSE(decoded.frames.empty()) << decoded.error;
  EXPECT_EQ(decoded.width, 1920u);
  EXPECT_EQ(decoded.height, 1080u);
  // The stream ends with the server's picture after the client painted, not the one
  // before (the two differ by far more than the coding does).
  EXPECT_GT(testing::psnr_rgb(decoded.frames.back(), after->rgba), 30.0);
  EXPECT_LT(testing::psnr_rgb(decoded.frames.back(), before->rgba), 30.0);

  // The change is in the first or second frame stamped after the paint: a frame taken
  // just before the paint may be encoded (and stamped) just after it, no more.
  ASSERT_TRUE(painted_us);
  ASSERT_EQ(decoded.frames.size(), stamps.size()) << "a frame was lost or doubled in decoding";
  const auto first_after = static_cast<std::size_t>(
      std::find_if(stamps.begin(), stamps.end(), [&](std::uint64_t t) { return t >= *painted_us; }) - stamps.begin());
  ASSERT_LT(first_after + 1, stamps.size()) << "fewer than two frames after the paint";
  std::size_t shown = stamps.size();
  for (std::size_t i = first_after; i < stamps.size() && shown == stamps.size(); ++i)
    if (testing::psnr_rgb(decoded.frames[i], after->rgba) > 30.0) shown = i;
  EXPECT_LE(shown, first_after + 1) << "the paint first shows in frame " << shown - first_after + 1
                                    << " after it (" << stamps.size() - first_after << " frames after it)";
}

TEST_F(XDesktopEndToEnd, AWindowSourceFollowsItsSizeAndEndsWithANoticeWhenTheWindowIsDestroyed) {
  auto window = client("janela capturada", win::Rect::from_size(300, 200, 400, 300), 0x3050A0);
  ASSERT_TRUE(window);
  std::optional<win::Hwnd> handle;
  // Listed and shown: a window source must be visible when its capture starts.
  ASSERT_TRUE(testing::eventually([&] {
    for (win::Hwnd h : machine_->windows_in_z_order()) {
      auto info = machine_->window(h);
      if (info && info->settings.title == "janela capturada") handle = h;
    }
    return handle && win::is_window_visible(*machine_, *handle);
  }));
  ASSERT_EQ(answer("start_capture_session", {{"sessionId", "w"},
                                             {"sourceId", fmt::format("window:{}", win::handle_value(*handle))},
                                             {"feedbackToken", "tok"},
                                             {"targetFps", 30}}),
            Json(true));
  const auto with_session = [&](auto read) {
    auto sessions = table_->lock();
    auto found = (**sessions).find("w");
    return found == (**sessions).end() ? decltype(read(found->second)){} : read(found->second);
  };
  const auto output = [&] {
    return with_session([](CaptureSession& s) {
      return std::pair{s.state->feedback->output_width.load(), s.state->feedback->output_height.load()};
    });
  };
  EXPECT_TRUE(testing::eventually([&] { return output() == std::pair{400u, 300u}; }));
  ASSERT_EQ(window->ask("resize 480 320"), "resized");
  int paints = 0;
  EXPECT_TRUE(testing::eventually([&] {
    // Drawing keeps frames coming: the first at the new size only makes the frame pool anew.
    (void)window->ask(++paints % 2 == 0 ? "paint 3050A0" : "paint 50A030");
    return output() == std::pair{480u, 320u};
  }));

  ASSERT_EQ(window->ask("destroy"), "destroyed");
  const auto notice = [&] {
    return with_session([](CaptureSession& s) {
      return s.cached_fallback_notice ? std::string(s.cached_fallback_notice->as_text()) : std::string();
    });
  };
  EXPECT_TRUE(testing::eventually([&] { return !notice().empty(); }));
  EXPECT_EQ(notice(), R"({"type":"fallback","reason":"window_closed"})");
}

TEST_F(XDesktopEndToEnd, RemoteInputTypesIntoTheClientAndPlacesThePointer) {
  auto window = client("digitar", win::Rect::from_size(200, 150, 400, 300), 0xFFFFFF);
  ASSERT_TRUE(window);
  ASSERT_EQ(window->ask("focus"), "focused");
  remote_control::RemoteControl host(testing::remote_control_on(machine_));
  ASSERT_TRUE(remote_control::set_remote_control_active(host, "main", true,
                                                        [](std::string_view, std::string_view, const OrderedJson&) {}));
  host.host_priority_enabled.store(false);
  const auto key = [&](const char* code, const char* text, bool down) {
    remote_control::Key k;
    k.code = code;
    k.key = text;
    k.down = down;
    auto applied = remote_control::apply_remote_control_input(host, "main", "c1", std::string("s1"), k);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_TRUE(applied->accepted) << code;
  };
  // As a browser reports them on a US keyboard: Shift with O, then l, then an "á" no
  // key of the layout gives (its code is the key that made it).
  key("ShiftLeft", "Shift", true);
  key("KeyO", "O", true);
  key("KeyO", "O", false);
  key("ShiftLeft", "Shift", false);
  for (auto [code, text] : {std::pair{"KeyL", "l"}, {"KeyA", "á"}}) {
    key(code, text, true);
    key(code, text, false);
  }
  EXPECT_TRUE(testing::eventually([&] { return window->ask("text") == "text Olá"; })) << window->ask("text");

  auto moved = remote_control::apply_remote_control_input(host, "main", "c1", std::string("s1"),
                                                          remote_control::MouseMove{0.25, 0.75});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_TRUE(moved->accepted);
  // A quarter across and three quarters down the left monitor, give or take the rounding.
  std::optional<win::Point> at;
  EXPECT_TRUE(testing::eventually([&] {
    at = session_->pointer();
    return at && std::abs(at->x - 480) <= 1 && std::abs(at->y - 810) <= 1;
  })) << (at ? at->x : -1) << "," << (at ? at->y : -1);
  remote_control::shutdown_remote_control(host);
}

TEST_F(XDesktopEndToEnd, CopyingInTheClientReachesTheLocalClipboardCommand) {
  auto window = client("copiar", win::Rect::from_size(100, 100, 200, 100), 0x202020);
  ASSERT_TRUE(window);
  ASSERT_EQ(window->ask("copy texto copiado no X: ção"), "copied");
  EXPECT_TRUE(testing::eventually([&] { return answer("read_local_clipboard_text") == Json("texto copiado no X: ção"); }))
      << answer("read_local_clipboard_text");
}

TEST_F(XDesktopEndToEnd, AMonitorAddedWithXrandrIsInTheFastMonitorList) {
  const auto names = [&] {
    std::vector<std::string> out;
    const Json list = answer("list_monitors_fast");
    if (!list.is_array()) return out;
    for (const auto& m : list) out.push_back(m.dump());
    return out;
  };
  ASSERT_EQ(names().size(), 2u) << answer("list_monitors_fast");
  ASSERT_TRUE(session_->xrandr({"--setmonitor", "third", "640/169x480/127+3200+0", "none"}));
  EXPECT_TRUE(testing::eventually([&] { return names().size() == 3; })) << answer("list_monitors_fast");
  EXPECT_NE(answer("list_monitors_fast").dump().find("640"), std::string::npos);
}


namespace local_input {

// A connection to the outer server, where the test plays the user at the keyboard
// and mouse of the nested one.
struct OuterDisplay {
  explicit OuterDisplay(const std::string& name) : display(XOpenDisplay(name.c_str())) {}
  ~OuterDisplay() {
    if (display != nullptr) XCloseDisplay(display);
  }
  OuterDisplay(const OuterDisplay&) = delete;
  OuterDisplay& operator=(const OuterDisplay&) = delete;
  Display* display;
};

// The nested server's window on the outer one once the window manager shows it (the
// first viewable window whose name says it is Xephyr's), and its middle on the root.
struct NestedWindow {
  Window window = 0;
  win::Point middle;
};
std::optional<NestedWindow> nested_window(Display* d) {
  std::function<std::optional<NestedWindow>(Window)> search = [&](Window w) -> std::optional<NestedWindow> {
    char* name = nullptr;
    if (XFetchName(d, w, &name) != 0 && name != nullptr) {
      const bool found = std::string_view(name).starts_with("Xephyr");
      XFree(name);
      XWindowAttributes a{};
      int x = 0, y = 0;
      Window child = 0;
      if (found && XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable &&
          XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child) != 0)
        return NestedWindow{w, win::Point{x + a.width / 2, y + a.height / 2}};
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) return std::nullopt;
    std::optional<NestedWindow> at;
    for (unsigned i = 0; i < count && !at; ++i) at = search(children[i]);
    if (children != nullptr) XFree(children);
    return at;
  };
  return search(DefaultRootWindow(d));
}

}  // namespace local_input

// Xephyr turns what reaches its window on the outer server into events of its own
// keyboard and mouse devices, which are not XTEST devices: to the nested server (the
// one the machine is backed by) they are the user's hardware. The test drives them
// with XTEST on the outer server.
TEST(XDesktopLocalInput, TheUsersDevicesMakeTheHostBusyWhereReplayedInputDoesNot) {
  // No window manager outside: one may keep the nested server's window unmapped for
  // a while (seen with openbox), and the keyboard then simply follows the pointer.
  testing::XDisplayOptions outer_options;
  outer_options.window_manager = false;
  auto outer = testing::XDisplay::start(outer_options);
  ASSERT_TRUE(outer) << outer.error().text();
  testing::XDisplayOptions nested_options;
  nested_options.screen = "1024x768x24";
  nested_options.nested_in = (*outer)->name();
  auto nested = testing::XDisplay::start(nested_options);
  ASSERT_TRUE(nested) << nested.error().text();
  auto machine = std::make_shared<win::Machine>(win::MachineOptions{.process_id = 0x7FFF0001});
  auto backed = win::back_with_x_server(*machine, (*nested)->name());
  ASSERT_TRUE(backed) << backed.error().text();

  remote_control::RemoteControl host(testing::remote_control_on(machine));
  ASSERT_TRUE(remote_control::set_remote_control_active(host, "main", true,
                                                        [](std::string_view, std::string_view, const OrderedJson&) {}));
  ASSERT_TRUE(host.hooks_installed.load());
  host.host_priority_enabled.store(true);
  const auto busy = [&] {
    auto guard = host.state.lock();
    return remote_control::check_host_busy(host, **guard);
  };
  const auto system_keys = [&](std::uint8_t vk) {
    std::vector<win::Machine::SystemKeyEvent> keys;
    for (const auto& k : machine->system_key_events())
      if (k.vk == vk) keys.push_back(k);
    return keys;
  };

  // A controller types B and moves the pointer: replayed through the nested server's
  // XTEST device, none of it is the user's.
  for (bool down : {true, false}) {
    remote_control::Key k;
    k.code = "KeyB";
    k.key = "b";
    k.down = down;
    auto applied = remote_control::apply_remote_control_input(host, "main", "c1", std::string("s1"), k);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_TRUE(applied->accepted);
  }
  auto moved = remote_control::apply_remote_control_input(host, "main", "c1", std::string("s1"),
                                                          remote_control::MouseMove{0.5, 0.5});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_TRUE(moved->accepted);

  // The user, at the outer server, points into the nested server's window and presses
  // A there.
  local_input::OuterDisplay user((*outer)->name());
  ASSERT_NE(user.display, nullptr);
  int event = 0, error = 0, major = 0, minor = 0;
  ASSERT_TRUE(XTestQueryExtension(user.display, &event, &error, &major, &minor));
  const KeyCode a = XKeysymToKeycode(user.display, XK_a);
  ASSERT_NE(a, 0);
  // Into the window, until the nested server's pointer leaves where the controller put
  // it; the keyboard follows the pointer there.
  // The controller's move has reached the nested server: the middle of its screen.
  ASSERT_TRUE(testing::eventually([&] {
    const win::Point at = machine->cursor().position;
    return std::abs(at.x - 512) <= 1 && std::abs(at.y - 384) <= 1;
  }));
  const win::Point replayed = machine->cursor().position;
  int step = 0;
  ASSERT_TRUE(testing::eventually([&] {
    auto shown = local_input::nested_window(user.display);
    if (!shown) return false;
    XTestFakeMotionEvent(user.display, -1, shown->middle.x + (++step % 2 == 0 ? 40 : -40), shown->middle.y + 30,
                         CurrentTime);
    XSync(user.display, False);
    return machine->cursor().position != replayed;
  })) << "the nested server never saw the user's mouse";
  XTestFakeKeyEvent(user.display, a, True, CurrentTime);
  XTestFakeKeyEvent(user.display, a, False, CurrentTime);
  XSync(user.display, False);

  // The nested server orders its events: once the user's A has reached the machine,
  // the replayed B (sent before it) has too, and it was not taken for the user's.
  EXPECT_TRUE(testing::eventually([&] { return system_keys(0x41).size() == 2; })) << system_keys(0x41).size();
  EXPECT_EQ(system_keys(0x41), (std::vector<win::Machine::SystemKeyEvent>{{0x41, true, false}, {0x41, false, false}}));
  EXPECT_EQ(system_keys(0x42), (std::vector<win::Machine::SystemKeyEvent>{{0x42, true, true}, {0x42, false, true}}));
  EXPECT_TRUE(busy());
  remote_control::shutdown_remote_control(host);
}

// The pointer overlay of a session streaming a monitor of this desktop: nothing can be
// kept out of the server's picture, so the update does not fail on the refused
// exclusion and the overlay is shown, unprotected and with its warning kept.
TEST(XDesktopPointerOverlay, IsShownUnprotectedWhereNothingCanBeKeptOutOfThePicture) {
  constexpr std::uint64_t kNow = 1'700'000'000'000;
  auto session = testing::XSession::start();
  ASSERT_TRUE(session) << session.error().text();
  testing::DesktopApp app{std::vector<win::Rect>{}};
  auto backed = win::back_with_x_server(app.machine, (*session)->name());
  ASSERT_TRUE(backed) << backed.error().text();
  auto options = testing::remote_control_on(std::shared_ptr<win::Machine>(&app.machine, [](win::Machine*) {}));
  options.unix_time_ms = [] { return kNow; };
  auto host = std::make_shared<remote_control::RemoteControl>(std::move(options));
  app.states.manage(host);
  const std::string label = std::string(remote_control::kOverlayLabelPrefix) + "s1";
  const Json visual = {{"id", "a"}, {"name", "Ana"}, {"color", "#ff8800"}, {"x", 0.5}, {"y", 0.25},
                       {"expires", kNow + 1000}, {"ping", false}};
  auto updated = app.call_async("update_stream_pointer_overlay", "main", {{"sessionId", "s1"}, {"visuals", {visual}}},
                                shell::find_command("update_stream_pointer_overlay")->async);
  ASSERT_TRUE(updated) << testing::error_text(updated);
  auto asked = app.call_async("get_stream_pointer_visuals", label, Json::object(),
                              shell::find_command("get_stream_pointer_visuals")->async);
  ASSERT_TRUE(asked) << testing::error_text(asked);
  EXPECT_EQ(testing::reply_json(asked).size(), 1u);
  ASSERT_TRUE(app.fake.window(label));
  EXPECT_TRUE(app.fake.window(label)->visible);
  EXPECT_EQ(win::get_window_display_affinity(app.machine, app.hwnd(label)).value(), win::kWdaNone);
  EXPECT_TRUE(host->pointer_overlays().exclusion_warned_overlays.contains(label));
  remote_control::shutdown_remote_control(*host);
}

// The privacy curtain on this desktop: the server's picture holds every mapped window,
// so no curtain could hide the screen from the capture. Switching it on says so and
// puts no window up; switching off answers as always.
TEST(XDesktopPrivacyCurtain, SwitchingOnSaysItCannotHideTheScreenAndPutsNothingUp) {
  auto session = testing::XSession::start();
  ASSERT_TRUE(session) << session.error().text();
  testing::DesktopApp app{std::vector<win::Rect>{}};
  auto backed = win::back_with_x_server(app.machine, (*session)->name());
  ASSERT_TRUE(backed) << backed.error().text();
  const auto& set = shell::find_command("set_privacy_curtain")->async;
  auto on = app.call_async("set_privacy_curtain", "main", {{"enabled", true}}, set);
  EXPECT_EQ(testing::error_text(on), "A cortina de privacidade não pode esconder esta tela da captura neste sistema.");
  EXPECT_FALSE(app.fake.window(shell::kCurtainLabel));
  auto off = app.call_async("set_privacy_curtain", "main", {{"enabled", false}}, set);
  EXPECT_EQ(testing::reply_json(off), Json(false));
}

}  // namespace
}  // namespace pexolan::capture
