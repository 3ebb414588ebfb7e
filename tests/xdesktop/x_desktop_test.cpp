// The machine backed by a real X server (Xvfb with two RandR monitors and openbox):
// monitors, pixels and their content changes, input replay, the clipboard, the
// windows of other programs and what cannot be done there.
#include "common/log.h"
#include "common/runtime.h"
#include "fake_shell.h"
#include "platform/win/desktop/clipboard.h"
#include "platform/webview/desktop_shell_link.h"
#include "platform/win/desktop/input.h"
#include "platform/win/desktop/window.h"
#include "platform/win/desktop/x_desktop.h"
#include "platform/win/desktop/x_keys.h"
#include "platform/win/graphics/dxgi_duplication.h"
#include "platform/win/graphics/graphics_capture.h"
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/graphics/d3d11.h"
#include "platform/win/machine/machine.h"
#include "remote_control/stream_pointer.h"
#include "platform/webview/ui_step.h"
#include "fixtures.h"
#include "x_session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

namespace pexolan::win {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// ---- Without a server ----

TEST(DesktopChoice, AcceptsTheTwoDesktopsInAnyCaseAndNamesThemForAnythingElse) {
  struct Case {
    std::optional<std::string> value;
    std::optional<DesktopChoice> choice;
  };
  const Case cases[] = {
      {std::nullopt, DesktopChoice::Automatic}, {"", DesktopChoice::Automatic},
      {"simulated", DesktopChoice::Simulated}, {"Simulated", DesktopChoice::Simulated},
      {"SIMULATED", DesktopChoice::Simulated}, {"x11", DesktopChoice::X11}, {"X11", DesktopChoice::X11},
      {"wayland", std::nullopt}, {"x11 ", std::nullopt}, {"x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = desktop_choice(c.value);
    if (c.choice) {
      ASSERT_TRUE(got) << c.value.value_or("<unset>");
      EXPECT_EQ(*got, *c.choice);
    } else {
      ASSERT_FALSE(got) << *c.value;
      EXPECT_EQ(got.error().text(), "PEXOLAN_DESKTOP must be \"simulated\" or \"x11\", not \"" + *c.value + "\"");
    }
  }
}

TEST(XDesktopStart, AnUnreachableDisplayFailsAndLeavesTheMachineAsItWas) {
  Machine machine;
  auto backed = back_with_x_server(machine, ":247");
  ASSERT_FALSE(backed);
  EXPECT_EQ(backed.error().text(), "cannot open the X display :247");
  EXPECT_TRUE(machine.monitors().empty());
  EXPECT_FALSE(machine.has_desktop_backing());
}

TEST(XKeys, ScanCodesReachTheirEvdevKeysAndBack) {
  struct Case {
    std::uint16_t scan;
    bool extended;
    std::optional<std::uint8_t> keycode;
    std::uint16_t vk;  // the US layout's virtual key; 0: not checked
  };
  const Case cases[] = {
      {0x01, false, 9, 0x1B},    // Escape
      {0x1E, false, 38, 'A'},    // A
      {0x18, false, 32, 'O'},    // O
      {0x1C, false, 36, 0x0D},   // Enter
      {0x1C, true, 104, 0},      // keypad Enter
      {0x1D, false, 37, 0x11},   // left Control
      {0x1D, true, 105, 0xA3},   // right Control
      {0x38, true, 108, 0xA5},   // right Alt (AltGr)
      {0x48, true, 111, 0x26},   // Up
      {0x48, false, 80, 0x68},   // keypad 8
      {0x53, true, 119, 0x2E},   // Delete
      {0x5B, true, 133, 0x5B},   // left Windows key
      {0x57, false, 95, 0x7A},   // F11
      {0x56, false, 94, 0xE2},   // the key next to left Shift
      {0x73, false, 97, 0xC1},   // the Brazilian / key
      {0x64, false, 191, 0x7C},  // F13
      {0x59, false, std::nullopt, 0},
      {0x20, true, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(x_keycode_for_scan(c.scan, c.extended), c.keycode) << std::hex << c.scan << " " << c.extended;
    if (!c.keycode) continue;
    EXPECT_EQ(scan_for_x_keycode(*c.keycode), (ScanCode{c.scan, c.extended})) << std::hex << c.scan;
    if (c.vk != 0) EXPECT_EQ(virtual_key_for_scan(ScanCode{c.scan, c.extended}), c.vk) << std::hex << c.scan;
  }
  EXPECT_EQ(keysym_for_code_point(U'á'), 0xE1u);
  EXPECT_EQ(keysym_for_code_point(U'€'), 0x010020ACu);
  EXPECT_EQ(keysym_for_code_point(0x1F600), 0x0101F600u);
  EXPECT_EQ(keysym_for_code_point(0x0A), std::nullopt);
  EXPECT_EQ(keysym_for_code_point(0xD800), std::nullopt);
  // And back: Latin-1 and Unicode symbols, the Euro sign; no character for the others.
  const std::pair<std::uint32_t, std::optional<char32_t>> symbols[] = {
      {0x20, U' '}, {0x7E, U'~'}, {0xE7, U'ç'}, {0x20AC, U'€'}, {0x010020AC, U'€'}, {0x01004F60, U'你'},
      {0x7F, std::nullopt}, {0xFE53, std::nullopt} /* dead_tilde */, {0xFFE1, std::nullopt} /* Shift_L */,
      {0x0100D800, std::nullopt}, {0x1008FF40, std::nullopt} /* XF86Launch0 */,
  };
  for (const auto& [sym, c] : symbols) EXPECT_EQ(code_point_for_keysym(sym), c) << std::hex << sym;
}

// ---- On a server ----

TEST(XDesktopRotation, ARotatedOutputIsARotatedMonitorOfTheTurnedSize) {
  // Xvfb refuses to rotate its output; Xephyr, shown in a private Xvfb, rotates it.
  auto host = testing::XDisplay::start();
  ASSERT_TRUE(host) << host.error().text();
  testing::XDisplayOptions options;
  options.screen = "1024x768x24";
  options.nested_in = (*host)->name();
  auto nested = testing::XDisplay::start(options);
  ASSERT_TRUE(nested) << nested.error().text();
  MachineOptions machine_options;
  machine_options.process_id = 0x7FFF0001;  // not the test's: the server's windows are other programs'
  Machine machine(machine_options);
  ASSERT_TRUE(back_with_x_server(machine, (*nested)->name()));
  ASSERT_EQ(machine.monitors().size(), 1u);
  EXPECT_EQ(machine.monitors().front().settings.rotation, Rotation::Identity);

  struct Case {
    const char* rotate;  // xrandr's name
    Rotation rotation;
    Rect rect;
  };
  const Case cases[] = {
      {"left", Rotation::Rotate90, Rect::from_size(0, 0, 768, 1024)},
      {"inverted", Rotation::Rotate180, Rect::from_size(0, 0, 1024, 768)},
      {"right", Rotation::Rotate270, Rect::from_size(0, 0, 768, 1024)},
      {"normal", Rotation::Identity, Rect::from_size(0, 0, 1024, 768)},
  };
  for (const Case& c : cases) {
    auto turned = testing::run_process("/usr/bin/xrandr",
                                       {"-display", (*nested)->name(), "--output", "default", "--rotate", c.rotate});
    ASSERT_EQ(turned.exit_code, 0) << c.rotate << ": " << turned.err;
    EXPECT_TRUE(eventually([&] {
      const auto monitors = machine.monitors();
      return monitors.size() == 1 && monitors.front().settings.rotation == c.rotation &&
             monitors.front().settings.rect == c.rect;
    })) << c.rotate;
    // Its picture is the turned screen's.
    auto view = machine.capture_view(machine.monitors().front().handle);
    ASSERT_TRUE(view) << c.rotate;
    EXPECT_EQ(view->width, c.rect.width()) << c.rotate;
    EXPECT_EQ(view->height, c.rect.height()) << c.rotate;
  }
}

class XDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = testing::XSession::start_backing(*machine_);
    ASSERT_TRUE(session) << session.error().text();
    session_ = std::move(*session);
  }

  std::optional<MonitorInfo> monitor(const std::string& name) const {
    for (auto& m : machine_->monitors())
      if (m.settings.friendly_name == name) return m;
    return std::nullopt;
  }

  std::unique_ptr<testing::TestClient> client(const std::string& title, const Rect& rect, std::uint32_t rgb) {
    auto started = testing::TestClient::start(*session_, title, rect, rgb);
    EXPECT_TRUE(started) << started.error().text();
    return started ? std::move(*started) : nullptr;
  }

  std::optional<Hwnd> window_titled(const std::string& title) const {
    for (Hwnd h : machine_->windows_in_z_order()) {
      auto info = machine_->window(h);
      if (info && info->settings.title == title) return h;
    }
    return std::nullopt;
  }

  // Waits until the window is listed and shown (the window manager has placed it).
  std::optional<Hwnd> shown_window(const std::string& title) const {
    std::optional<Hwnd> found;
    (void)eventually([&] {
      found = window_titled(title);
      return found && is_window_visible(*machine_, *found);
    });
    return found && is_window_visible(*machine_, *found) ? found : std::nullopt;
  }

  std::unique_ptr<testing::XSession> session_;
  // The machine's process is not the test's: the test's client programs (its
  // children) are then other programs, as on a user's desktop.
  std::shared_ptr<Machine> machine_ = std::make_shared<Machine>(MachineOptions{.process_id = 0x7FFF0001});
};

TEST_F(XDesktop, MonitorsAreTheServersAndFollowItsMonitorList) {
  auto left = monitor("left"), right = monitor("right");
  ASSERT_TRUE(left && right);
  EXPECT_EQ(left->settings.rect, Rect::from_size(0, 0, 1920, 1080));
  EXPECT_EQ(right->settings.rect, Rect::from_size(1920, 0, 1920, 1080));
  EXPECT_NE(left->settings.primary, right->settings.primary);
  EXPECT_EQ(left->settings.rotation, Rotation::Identity);
  EXPECT_EQ(machine_->virtual_screen(), Rect::from_size(0, 0, 3840, 1080));

  // Xvfb sends no event for these: the list is read again within a second or so.
  ASSERT_TRUE(session_->xrandr({"--delmonitor", "right"}));
  EXPECT_TRUE(eventually([&] { return machine_->monitors().size() == 1; }));
  ASSERT_TRUE(session_->xrandr({"--setmonitor", "right", "1280/338x1080/286+1920+0", "none"}));
  EXPECT_TRUE(eventually([&] {
    auto again = monitor("right");
    return again && again->settings.rect == Rect::from_size(1920, 0, 1280, 1080);
  }));
  // The server refuses to redefine a monitor in place: it is removed and set again.
  ASSERT_TRUE(session_->xrandr({"--delmonitor", "right"}));
  ASSERT_TRUE(session_->xrandr({"--setmonitor", "right", "1280/338x1080/286+2560+0", "none"}));
  EXPECT_TRUE(eventually([&] {
    auto again = monitor("right");
    return again && again->settings.rect == Rect::from_size(2560, 0, 1280, 1080);
  }));
  ASSERT_TRUE(monitor("left"));
  EXPECT_EQ(monitor("left")->handle, left->handle);  // the kept monitor keeps its handle
}

TEST_F(XDesktop, TheCaptureViewIsTheServersPictureAndDamageCountsChanges) {
  auto left = monitor("left");
  ASSERT_TRUE(left);
  auto window = client("painted", Rect::from_size(300, 200, 400, 300), 0xC02010);
  ASSERT_TRUE(window);
  const std::uint64_t before = machine_->content_version(left->handle);
  ASSERT_EQ(window->ask("paint 10A040"), "painted");
  EXPECT_TRUE(machine_->wait_content_change(left->handle, before, 30s));

  // Read while nothing else draws: the machine's view and an independent grab agree.
  auto server = session_->grab(left->settings.rect);
  ASSERT_TRUE(server);
  auto view = machine_->capture_view(left->handle);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->width, 1920);
  ASSERT_EQ(view->height, 1080);
  EXPECT_EQ(view->rgba, server->rgba);
  // The window's client area shows its colour (the frame is openbox's).
  bool found = false;
  for (std::int32_t y = 0; y < 1080 && !found; y += 8)
    for (std::int32_t x = 0; x < 1920 && !found; x += 8) found = view->pixel(x, y) == (Rgba{0x10, 0xA0, 0x40, 255});
  EXPECT_TRUE(found);

  // A change on the right monitor is not one of the left monitor's.
  auto right = monitor("right");
  ASSERT_TRUE(right);
  const std::uint64_t right_seen = machine_->content_version(right->handle);
  auto far = client("far", Rect::from_size(2400, 300, 200, 200), 0x2040C0);
  ASSERT_TRUE(far);
  ASSERT_EQ(far->ask("paint 204080"), "painted");
  EXPECT_TRUE(machine_->wait_content_change(right->handle, right_seen, 30s));
}

TEST_F(XDesktop, DuplicationReportsAFrameOnlyWhenTheScreenChanged) {
  auto left = monitor("left");
  ASSERT_TRUE(left);
  auto window = client("dup", Rect::from_size(100, 100, 320, 240), 0x808080);
  ASSERT_TRUE(window);
  auto created = d3d11_create_device(machine_->graphics(), nullptr, DriverType::Hardware, 0, {});
  ASSERT_TRUE(created);
  OutputDuplication duplication(machine_, left->handle, created->device);
  auto first = duplication.acquire_next_frame(30000);
  ASSERT_TRUE(first);
  // The pointer's shape is the server's cursor image.
  auto cursor = session_->cursor_image();
  ASSERT_TRUE(cursor);
  EXPECT_NE(machine_->cursor().custom_cursor, 0u);
  ASSERT_NE(first->info.pointer_shape_buffer_size, 0u);
  std::vector<std::uint8_t> shape(first->info.pointer_shape_buffer_size);
  auto info = duplication.get_frame_pointer_shape(shape);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, static_cast<std::uint32_t>(cursor->width));
  EXPECT_EQ(info->height, static_cast<std::uint32_t>(cursor->height));
  EXPECT_EQ(info->hot_spot, cursor->hot_spot);
  ASSERT_TRUE(duplication.release_frame());
  // Painted after the first frame: the next frame holds the new colour.
  ASSERT_EQ(window->ask("paint FF0000"), "painted");
  bool red = false;
  for (int i = 0; i < 20 && !red; ++i) {
    auto frame = duplication.acquire_next_frame(30000);
    ASSERT_TRUE(frame);
    const std::shared_ptr<Texture2D>& texture = frame->resource;
    const auto bytes = texture->bytes();
    const std::size_t pitch = texture->row_pitch();
    for (std::int32_t y = 100; y < 400 && !red; y += 4)
      for (std::int32_t x = 100; x < 500 && !red; x += 4) {
        const std::uint8_t* p = bytes.data() + pitch * y + 4 * x;
        red = p[0] == 0 && p[1] == 0 && p[2] == 0xFF && p[3] == 0xFF;
      }
    ASSERT_TRUE(duplication.release_frame());
  }
  EXPECT_TRUE(red);
}

TEST_F(XDesktop, ReplayedInputTypesAndMovesThePointerOnTheServer) {
  auto window = client("typing", Rect::from_size(200, 200, 300, 200), 0xFFFFFF);
  ASSERT_TRUE(window);
  ASSERT_EQ(window->ask("focus"), "focused");
  std::vector<InputRecord> records;
  for (char16_t unit : std::u16string(u"Olá")) {
    records.push_back(keyboard_input(0, unit, kKeyEventUnicode, 0));
    records.push_back(keyboard_input(0, unit, kKeyEventUnicode | kKeyEventKeyUp, 0));
  }
  // Keys by scan code through the server's keymap: " a" on the US map.
  records.push_back(keyboard_input(0, 0x39, kKeyEventScanCode, 0));
  records.push_back(keyboard_input(0, 0x39, kKeyEventScanCode | kKeyEventKeyUp, 0));
  records.push_back(keyboard_input('A', 0, 0, 0));
  records.push_back(keyboard_input('A', 0, kKeyEventKeyUp, 0));
  ASSERT_EQ(send_input(*machine_, records, static_cast<int>(kInputRecordSize)).inserted, records.size());
  EXPECT_TRUE(eventually([&] { return window->ask("text") == "text Olá a"; })) << window->ask("text");

  // Absolute coordinates over the primary monitor, and over the virtual screen.
  const Rect primary = machine_->monitors().front().settings.primary ? machine_->monitors().front().settings.rect
                                                                      : machine_->monitors().back().settings.rect;
  const InputRecord to_middle = mouse_input(32768, 32768, 0, kMouseEventMove | kMouseEventAbsolute, 0);
  ASSERT_EQ(send_input(*machine_, std::span(&to_middle, 1), static_cast<int>(kInputRecordSize)).inserted, 1u);
  const Point middle{primary.left + static_cast<std::int32_t>(std::lround(32768.0 * (primary.width() - 1) / 65535)),
                     primary.top + static_cast<std::int32_t>(std::lround(32768.0 * (primary.height() - 1) / 65535))};
  EXPECT_TRUE(eventually([&] { return session_->pointer() == middle; })) << session_->pointer()->x;
  const InputRecord far_right =
      mouse_input(65535, 0, 0, kMouseEventMove | kMouseEventAbsolute | kMouseEventVirtualDesk, 0);
  ASSERT_EQ(send_input(*machine_, std::span(&far_right, 1), static_cast<int>(kInputRecordSize)).inserted, 1u);
  EXPECT_TRUE(eventually([&] { return session_->pointer() == Point{3839, 0}; }));
  // The machine's cursor follows the server's pointer.
  EXPECT_TRUE(eventually([&] { return machine_->cursor().position == Point{3839, 0}; }));
  const InputRecord back = mouse_input(-39, 25, 0, kMouseEventMove, 0);
  ASSERT_EQ(send_input(*machine_, std::span(&back, 1), static_cast<int>(kInputRecordSize)).inserted, 1u);
  EXPECT_TRUE(eventually([&] { return session_->pointer() == Point{3800, 25}; }));
}

TEST_F(XDesktop, TheClipboardIsTheServersInBothDirections) {
  auto window = client("clip", Rect::from_size(50, 50, 200, 100), 0x303030);
  ASSERT_TRUE(window);
  const std::uint32_t before = get_clipboard_sequence_number(*machine_);
  ASSERT_EQ(window->ask("copy Olá do X"), "copied");
  EXPECT_TRUE(eventually([&] {
    auto text = get_clipboard_text(*machine_);
    return text && *text == std::optional<std::string>("Olá do X");
  }));
  EXPECT_NE(get_clipboard_sequence_number(*machine_), before);

  ASSERT_TRUE(set_clipboard_text(*machine_, "de cá para lá"));
  EXPECT_TRUE(eventually([&] { return window->ask("paste") == "paste de cá para lá"; }));
  // Our own ownership does not come back as a change of another program.
  const std::uint32_t owned = get_clipboard_sequence_number(*machine_);
  ASSERT_EQ(window->ask("paste"), "paste de cá para lá");
  EXPECT_EQ(get_clipboard_sequence_number(*machine_), owned);
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

TEST_F(XDesktop, ClipboardPicturesAreTheServersPng) {
  auto window = client("imagem", Rect::from_size(50, 50, 200, 100), 0x303030);
  ASSERT_TRUE(window);
  // Another program offers only a PNG picture: the clipboard holds it as "PNG".
  const std::vector<std::uint8_t> offered{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D, 'I', 'H'};
  ASSERT_EQ(window->ask("copyas image/png " + hex(offered)), "copied");
  EXPECT_TRUE(eventually([&] { return machine_->clipboard_format("PNG") == offered; }));
  EXPECT_EQ(get_clipboard_text(*machine_).value(), std::nullopt);

  // This program copies a picture: other programs read the same PNG.
  const std::vector<std::uint8_t> rgba{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
  ASSERT_TRUE(set_clipboard_bitmap(*machine_, 2, 2, rgba));
  auto png = machine_->clipboard_format("PNG");
  ASSERT_TRUE(png);
  EXPECT_TRUE(eventually([&] { return window->ask("pasteas image/png") == "paste " + hex(*png); }));
}

TEST_F(XDesktop, APictureLargerThanOneRequestReachesOtherProgramsInChunks) {
  // Noise, so that its PNG is about as large as its pixels: a fifth more than the
  // server's largest request.
  const std::size_t limit = session_->max_request_bytes();
  ASSERT_GT(limit, 0u);
  const auto side = static_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<double>(limit) * 1.2 / 4)));
  std::vector<std::uint8_t> rgba(std::size_t{side} * side * 4);
  std::mt19937 noise(7);
  for (auto& byte : rgba) byte = static_cast<std::uint8_t>(noise());
  ASSERT_TRUE(set_clipboard_bitmap(*machine_, side, side, rgba));
  const auto png = machine_->clipboard_format("PNG");
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), limit);

  // A program that asks for it and goes away in the middle of the transfer.
  auto leaving = client("vai embora", Rect::from_size(50, 50, 100, 100), 0x303030);
  ASSERT_TRUE(leaving);
  EXPECT_TRUE(eventually([&] { return leaving->ask("pastestart image/png") == "started INCR"; }));
  leaving.reset();

  // Another reads all of it.
  testing::ProcessResult read;
  EXPECT_TRUE(eventually([&] {
    read = testing::run_process("/usr/bin/xclip",
                                {"-display", session_->name(), "-selection", "clipboard", "-t", "image/png", "-o"});
    return read.exit_code == 0 && !read.out.empty();
  })) << read.err;
  ASSERT_EQ(read.out.size(), png->size());
  EXPECT_TRUE(std::equal(png->begin(), png->end(), read.out.begin(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

TEST_F(XDesktop, OtherProgramsWindowsAreTheMachinesWithTitleProcessAndPlace) {
  auto window = client("Janela de teste", Rect::from_size(400, 300, 320, 200), 0x446688);
  ASSERT_TRUE(window);
  std::optional<Hwnd> handle;
  ASSERT_TRUE(eventually([&] { return (handle = window_titled("Janela de teste")).has_value(); }));
  auto info = machine_->window(*handle);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->settings.process_id, window->pid());
  EXPECT_EQ(info->settings.process_name, "x_test_client");
  EXPECT_EQ(info->rect.width(), 320);
  EXPECT_EQ(info->rect.height(), 200);
  auto text = get_window_text(*machine_, *handle);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Janela de teste");
  // A window capture reads the window's place on the screen.
  auto picture = capture_window_image(*machine_, *handle);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->pixel(160, 100), (Rgba{0x44, 0x66, 0x88, 255}));

  // Iconified by the window manager: minimized, as IsIconic tells.
  ASSERT_EQ(window->ask("minimize"), "minimized");
  EXPECT_TRUE(eventually([&] { return is_iconic(*machine_, *handle); }));

  window.reset();
  EXPECT_TRUE(eventually([&] { return !window_titled("Janela de teste"); }));

  // For a machine of this very process, its children's windows (as its browser's
  // are) are its own, not another program's.
  Machine own_process;
  auto child = client("Janela filha", Rect::from_size(10, 10, 100, 100), 0x112233);
  ASSERT_TRUE(child);
  ASSERT_TRUE(eventually([&] { return window_titled("Janela filha").has_value(); }));
  ASSERT_TRUE(back_with_x_server(own_process, session_->name()));
  for (Hwnd h : own_process.windows_in_z_order()) {
    auto info = own_process.window(h);
    EXPECT_NE(info ? info->settings.title : "", "Janela filha");
  }
}

// Whether every eighth pixel of `area` (clipped to the picture) has the colour; false
// for a picture that does not cover the area.
bool painted(const std::optional<Image>& picture, const Rect& area, std::uint32_t rgb) {
  if (!picture || Rect{0, 0, picture->width, picture->height}.intersect(area) != area) return false;
  const Rgba colour{static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                    static_cast<std::uint8_t>(rgb), 255};
  for (std::int32_t y = area.top; y < area.bottom; y += 8)
    for (std::int32_t x = area.left; x < area.right; x += 8)
      if (picture->pixel(x, y) != colour) return false;
  return true;
}

std::optional<Image> window_picture(Machine& machine, Hwnd window) {
  auto picture = capture_window_image(machine, window);
  if (!picture) return std::nullopt;
  return std::move(*picture);
}

TEST_F(XDesktop, AWindowCaptureSeesTheWindowsOwnPictureUnderTheWindowOverIt) {
  constexpr std::uint32_t kOwn = 0x2060C0, kRepainted = 0x40C040, kOver = 0xE0A020;
  auto covered = client("coberta", Rect::from_size(300, 200, 400, 300), kOwn);
  ASSERT_TRUE(covered);
  const std::optional<Hwnd> handle = shown_window("coberta");
  ASSERT_TRUE(handle);
  // Wholly inside the covering window's client area, whatever its frame adds.
  auto over = client("por cima", Rect::from_size(200, 100, 700, 600), kOver);
  ASSERT_TRUE(over);
  ASSERT_TRUE(shown_window("por cima"));
  const Rect place = machine_->window(*handle)->rect;
  auto left = monitor("left");
  ASSERT_TRUE(left);
  // A monitor capture shows the covering window, and so does a single read of the
  // covered one that no capture holds (the screen area it covers).
  EXPECT_TRUE(eventually([&] { return painted(machine_->capture_view(left->handle), place, kOver); }));
  EXPECT_TRUE(eventually([&] { return painted(window_picture(*machine_, *handle), Rect{0, 0, 400, 300}, kOver); }));

  // A capture of the window holds it: its own colour, not the window over it.
  auto item = create_capture_item_for_window(machine_, *handle);
  ASSERT_TRUE(item);
  EXPECT_TRUE(eventually([&] { return painted((*item)->picture(), Rect{0, 0, 400, 300}, kOwn); }));
  EXPECT_TRUE(eventually([&] { return painted(machine_->capture_view(left->handle), place, kOver); }));
  // Its drawing under the other window changes no monitor, yet reaches the capture.
  const std::uint64_t seen = (*item)->content_signature();
  ASSERT_EQ(covered->ask(fmt::format("paint {:06x}", kRepainted)), "painted");
  EXPECT_TRUE(eventually([&] { return (*item)->content_signature() != seen; }));
  EXPECT_TRUE(eventually([&] { return painted((*item)->picture(), Rect{0, 0, 400, 300}, kRepainted); }));

  // Resized (still under the other window): the capture has the new size, all of it
  // the window's own.
  ASSERT_EQ(covered->ask("resize 500 350"), "resized");
  EXPECT_TRUE(eventually([&] {
    auto picture = (*item)->picture();
    return picture && picture->width == 500 && picture->height == 350 &&
           painted(picture, Rect{0, 0, 500, 350}, kRepainted);
  }));

  // Once the capture ends the window is read from the screen again.
  item->reset();
  EXPECT_TRUE(eventually([&] { return painted(window_picture(*machine_, *handle), Rect{0, 0, 500, 350}, kOver); }));
}

TEST_F(XDesktop, AWindowDestroyedDuringItsCaptureEndsIt) {
  auto window = client("fechada", Rect::from_size(300, 200, 320, 240), 0x802040);
  ASSERT_TRUE(window);
  const std::optional<Hwnd> handle = shown_window("fechada");
  ASSERT_TRUE(handle);
  auto created = d3d11_create_device(machine_->graphics(), nullptr, DriverType::Hardware, 0, {});
  ASSERT_TRUE(created);
  auto device = create_direct3d11_device_from_dxgi_device(created->device);
  ASSERT_TRUE(device);
  auto item = create_capture_item_for_window(machine_, *handle);
  ASSERT_TRUE(item);
  auto pool = create_free_threaded_frame_pool(*device, DxgiFormat::R8G8B8A8Unorm, 1, (*item)->size());
  ASSERT_TRUE(pool);
  std::atomic<int> frames{0};
  std::atomic<bool> closed{false};
  (*pool)->add_frame_arrived([&] { frames.fetch_add(1); });
  (*item)->add_closed([&] { closed.store(true); });
  auto session = create_capture_session(*pool, *item);
  ASSERT_TRUE(session);
  ASSERT_TRUE((*session)->start_capture());
  ASSERT_TRUE(eventually([&] { return frames.load() >= 1; }));

  ASSERT_EQ(window->ask("destroy"), "destroyed");
  EXPECT_TRUE(eventually([&] { return closed.load(); }));
  auto picture = capture_window_image(*machine_, *handle);
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error().code(), kErrorInvalidWindowHandle);
  (*session)->close();
}

TEST_F(XDesktop, WindowsCannotBeKeptOutOfTheCapture) {
  WindowSettings own;
  own.title = "sobreposição";
  own.normal = Rect::from_size(0, 0, 100, 100);
  const Hwnd window = machine_->add_window(own);
  auto excluded = set_window_display_affinity(*machine_, window, kWdaExcludeFromCapture);
  ASSERT_FALSE(excluded);
  EXPECT_EQ(excluded.error().code(), kErrorNotSupported);
  auto affinity = get_window_display_affinity(*machine_, window);
  ASSERT_TRUE(affinity);
  EXPECT_EQ(*affinity, kWdaNone);
  EXPECT_TRUE(set_window_display_affinity(*machine_, window, kWdaNone));
}

std::mutex g_pointer_lines_mutex;
std::vector<std::string> g_pointer_lines;
void keep_pointer_line(std::string_view level, std::string_view target, std::string_view message) {
  if (target != "stream.pointer") return;
  std::lock_guard lock(g_pointer_lines_mutex);
  g_pointer_lines.push_back(std::string(level) + " " + std::string(message));
}

// A shell window on this desktop: asking to keep it out of the capture is refused,
// and the overlay's window-state step, run again on the registered window, still
// finds it unprotected (it shows, with the warning once), instead of reading back
// an exclusion that never happened.
TEST_F(XDesktop, AShellWindowsRefusedExclusionIsNeverReadBackAsKept) {
  constexpr std::string_view kLabel = "stream-pointer";
  webview::FakeShell fake;
  DesktopShellLink link{fake, *machine_};
  std::jthread ui([&link] { (void)link.run(webview::ShellConfig{}, [] {}); });
  struct ExitAtEnd {
    DesktopShellLink& link;
    ~ExitAtEnd() {
      link.exit(0);
      set_log_sink(nullptr, LogLevel::Off);
    }
  } exit_at_end{link};
  ASSERT_TRUE(fake.wait_until_running());
  set_log_sink(keep_pointer_line, LogLevel::Off);
  webview::WindowConfig config;
  config.label = std::string(kLabel);
  config.x = 10;
  config.y = 10;
  config.width = 100;
  config.height = 100;
  config.visible = false;
  ASSERT_TRUE(link.create_window(config));
  const Hwnd window = link.native_handle(kLabel).value();

  auto protect = link.set_content_protected(kLabel, true);
  ASSERT_FALSE(protect);
  EXPECT_EQ(protect.error().text(), win_error(kErrorNotSupported).text());
  EXPECT_EQ(get_window_display_affinity(*machine_, window).value(), kWdaNone);

  Runtime runtime{1, 1};
  remote_control::StreamPointerOverlays overlays{*machine_};
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto done = runtime.block_on(webview::run_ui_step<void>(link, [&] {
      return remote_control::apply_pointer_overlay_window_state(link, overlays, kLabel, true);
    }));
    ASSERT_TRUE(done) << done.error().text();
    overlays.excluded_overlays.insert(kLabel);  // as the update command registers a prepared window
    EXPECT_TRUE(fake.window(kLabel)->visible);
    EXPECT_TRUE(overlays.exclusion_warned_overlays.contains(kLabel));
    EXPECT_EQ(get_window_display_affinity(*machine_, window).value(), kWdaNone);
  }
  std::lock_guard lock(g_pointer_lines_mutex);
  EXPECT_EQ(g_pointer_lines,
            (std::vector<std::string>{"WARN " + std::string(remote_control::kCaptureExclusionFailed) +
                                      win_error(kErrorNotSupported).text() +
                                      std::string(remote_control::kCaptureExclusionWarningTail)}));
}

}  // namespace
}  // namespace pexolan::win
