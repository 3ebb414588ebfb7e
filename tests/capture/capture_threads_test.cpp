// The Graphics Capture thread's messages and still refreshes, a screen change that
// comes too soon after a frame on both GPU capture threads, the GDI grabber's and
// the supervisor's readings of a source id, and the pointer drawn into GDI grabs.
#include "fixtures.h"
#include "capture/screen_sources.h"
#include "capture/screen_sources_backends.h"
#include "platform/win/machine/clock.h"
#include "platform/win/graphics/graphics_capture.h"
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/machine/machine.h"
#include "platform/win/desktop/thread_messages.h"
#include "frame_messages.h"
#include "session_log_lines.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace pexolan::capture {
namespace {

using namespace std::chrono_literals;
using testing::SessionLogLines;

using pexolan::testing::eventually;

class WgcThread : public ::testing::Test {
 protected:
  WgcThread() {
    win::MonitorSettings m;
    m.rect = win::Rect::from_size(0, 0, 320, 180);
    machine_->add_monitor(m);
    CaptureSessionSetup setup;
    setup.session_id = "w";
    setup.clock = std::make_shared<win::SystemClock>();
    setup.prefer_dxgi = false;
    setup.feedback_token = "tok";
    setup.machine = machine_;
    setup.wishes.nvenc_requested = true;
    setup.legacy_pacing = true;
    c_.session = std::make_shared<CaptureSessionState>(std::move(setup));
  }
  ~WgcThread() override {
    c_.session->stop();
    if (handle_) finish_capture_thread(*c_.reaper, *machine_, std::move(*handle_));
  }
  void start(const std::string& source) {
    auto started = start_capture_backend(source, true, c_);
    ASSERT_TRUE(started) << started.error().text();
    handle_ = std::move(*started);
  }
  // Posts `message` and returns once the thread has handled it: the thread takes its
  // messages one at a time, so an ignored message posted after it leaving the queue
  // means it is done.
  void post(std::uint32_t message) {
    ASSERT_TRUE(win::post_thread_message(*machine_, handle_->thread_id, message, 0, 0));
    ASSERT_TRUE(win::post_thread_message(*machine_, handle_->thread_id, win::kWmNull, 0, 0));
    ASSERT_TRUE(eventually([&] { return machine_->queued_messages(handle_->thread_id) == 0; }));
  }
  win::Hwnd add_window(bool minimized) {
    win::WindowSettings s;
    s.title = "doc";
    s.process_id = 5;
    s.normal = win::Rect::from_size(0, 0, 200, 120);
    s.state = minimized ? win::ShowState::Minimized : win::ShowState::Normal;
    return machine_->add_window(s);
  }

  std::shared_ptr<win::Machine> machine_ = std::make_shared<win::Machine>();
  win::GraphicsCaptureSystem& wgc_ = *machine_->graphics().capture;
  CaptureThreadContext c_;
  std::optional<CaptureBackendHandle> handle_;
};

TEST_F(WgcThread, StillScreenIsRefreshedEightTimesByTheTimer) {
  start(fmt::format("window:{}", win::handle_value(add_window(false))));
  ASSERT_TRUE(eventually([&] { return c_.session->stats->nvenc_images.load() >= 9; }));
  // Absence window: five periods of the 40 ms timer, in which no further refresh may come.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c_.session->stats->nvenc_images.load(), 9u);  // one frame, then the budget of eight
  EXPECT_EQ(c_.session->stats->callbacks.load(), 1u);
}

TEST_F(WgcThread, RefreshNowNeedsARetainedFrame) {
  const win::Hwnd window = add_window(true);  // minimized: no frames arrive
  start(fmt::format("window:{}", win::handle_value(window)));
  post(kWmCaptureRefreshNow);
  EXPECT_EQ(c_.session->stats->images.load(), 0u);
  EXPECT_TRUE(c_.session->refresh_requested.load());
}

TEST_F(WgcThread, ApplyPointerFollowsTheDesiredFlagOnlyWhereConfigurable) {
  for (bool configurable : {false, true}) {
    SCOPED_TRACE(configurable);
    wgc_.support.cursor_property = configurable;
    c_.session->stats->pointer_in_video.store(true);
    start(fmt::format("window:{}", win::handle_value(add_window(true))));
    SessionLogLines log;
    handle_->desired_pointer->store(false);
    post(kWmCaptureApplyPointer);
    EXPECT_EQ(log.has("[capture.cursor] session=w cursor_embedded=false mode=in_place"), configurable);
    EXPECT_EQ(c_.session->stats->pointer_in_video.load(), !configurable);
    finish_capture_thread(*c_.reaper, *machine_, std::move(*handle_));
    handle_.reset();
  }
}

// The session's pointer setting is left as the system has it (drawn) unless the probe
// says it can be set. Seen from outside: whether moving the pointer alone brings a new
// frame, with the user not wishing the pointer in the video.
TEST_F(WgcThread, PointerSettingIsSetOnlyWhereConfigurable) {
  struct Case {
    bool configurable;
    std::string cursor_mode;  // as the compatibility line names it
    bool pointer_in_frames;
  };
  const win::Hmonitor monitor = machine_->monitors().at(0).handle;
  for (const Case& c : {Case{false, "Default", true}, Case{true, "WithoutCursor", false}}) {
    SCOPED_TRACE(c.cursor_mode);
    wgc_.support.cursor_property = c.configurable;
    machine_->move_cursor({20, 20});
    c_.session->stats->callbacks.store(0);
    auto started = start_capture_backend(fmt::format("window:{}", win::handle_value(add_window(false))), false, c_);
    ASSERT_TRUE(started) << started.error().text();
    handle_ = std::move(*started);
    ASSERT_TRUE(eventually([&] { return c_.session->stats->callbacks.load() >= 1; }));
    for (int step = 1; step <= 3; ++step) {
      const std::uint64_t before = c_.session->stats->callbacks.load();
      machine_->move_cursor({20 + 10 * step, 30});
      if (c.pointer_in_frames) {
        EXPECT_TRUE(eventually([&] { return c_.session->stats->callbacks.load() > before; })) << step;
      } else {
        // A change of the picture is the next frame; the move before it brought none.
        machine_->fill_monitor(monitor, win::Rgba{static_cast<std::uint8_t>(40 * step), 0, 0, 255});
        ASSERT_TRUE(eventually([&] { return c_.session->stats->callbacks.load() > before; })) << step;
        EXPECT_EQ(c_.session->stats->callbacks.load(), before + 1) << step;
      }
    }
    finish_capture_thread(*c_.reaper, *machine_, std::move(*handle_));
    handle_.reset();
  }
}

// A GPU capture thread on a monitor whose picture changes once, just after the first
// frame: the session's clock stands still until the test moves it, so the change
// always comes before the next frame is due.
class EarlyChange : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kW = 320, kH = 180;
  EarlyChange() {
    win::MonitorSettings m;
    m.rect = win::Rect::from_size(0, 0, kW, kH);
    monitor_ = machine_->add_monitor(m);
    machine_->paint_monitor(monitor_, picture(1));
    machine_->set_cursor_visible(false);
  }
  ~EarlyChange() override {
    if (c_.session) c_.session->stop();
    if (handle_) finish_capture_thread(*c_.reaper, *machine_, std::move(*handle_));
  }
  static win::Image picture(std::uint32_t n) {
    win::Image image;
    image.width = kW;
    image.height = kH;
    image.rgba = testing::moving_frame(kW, kH, n);
    return image;
  }
  void start(bool dxgi, bool hardware) {
    CaptureSessionSetup setup;
    setup.session_id = "e";
    setup.settings.frame_rate = 30;
    setup.clock = clock_;
    setup.prefer_dxgi = dxgi;
    setup.feedback_token = "tok";
    setup.machine = machine_;
    setup.wishes.nvenc_requested = true;
    setup.legacy_pacing = true;
    c_.session = std::make_shared<CaptureSessionState>(std::move(setup));
    c_.session->encoder_bitrate.store(4'000'000);
    c_.session->hardware_encode_allowed.store(hardware);
    auto [tx, rx] = broadcast::channel<FrameChannelMessage>(256);
    c_.frame_sender = std::move(tx);
    receiver_.emplace(std::move(rx));
    auto started = start_capture_backend("screen:0", true, c_);
    ASSERT_TRUE(started) << started.error().text();
    handle_ = std::move(*started);
  }
  std::shared_ptr<win::Machine> machine_ = std::make_shared<win::Machine>();
  std::shared_ptr<win::ManualClock> clock_ = std::make_shared<win::ManualClock>();
  win::Hmonitor monitor_{};
  CaptureThreadContext c_;
  std::optional<CaptureBackendHandle> handle_;
  std::optional<FrameReceiver> receiver_;
};

// The changed picture is turned away on arrival (too soon), and the screen then
// stands still: no newer frame will come, so the one turned away must still be sent
// once it is due, or the viewer keeps the old picture for good.
TEST_F(EarlyChange, ReachesTheStreamOnceItIsDueThoughTheScreenThenStandsStill) {
  struct Case {
    const char* name;
    bool dxgi;
    bool hardware;
  };
  for (const Case& c : {Case{"DXGI, H.264", true, true}, Case{"DXGI, JPEG", true, false},
                        Case{"Graphics Capture, H.264", false, true}, Case{"Graphics Capture, JPEG", false, false}}) {
    SCOPED_TRACE(c.name);
    machine_->paint_monitor(monitor_, picture(1));
    start(c.dxgi, c.hardware);
    ASSERT_EQ(c_.session->stats->capture_backend.load(), c.dxgi ? kBackendDxgi : kBackendWgc);
    ASSERT_TRUE(eventually([&] { return c_.session->stats->images.load() >= 1; }));
    machine_->paint_monitor(monitor_, picture(7));
    ASSERT_TRUE(eventually([&] { return c_.session->stats->gated.load() >= 1; }));
    // The clock stands still: nothing is due yet, the change is not sent early.
    EXPECT_EQ(c_.session->stats->images.load(), 1u);
    clock_->advance(1s);
    EXPECT_TRUE(eventually([&] { return c_.session->stats->images.load() >= 2; }))
        << "the change never reached the stream";
    EXPECT_GT(testing::last_picture_psnr(testing::drain_frames(*receiver_), c.hardware, kW, kH, picture(7).rgba), 30.0);
    c_.session->stop();
    finish_capture_thread(*c_.reaper, *machine_, std::move(*handle_));
    handle_.reset();
  }
}

TEST(CaptureSourceIds, GdiAndSupervisorReadThemDifferently) {
  win::Machine machine;
  win::MonitorSettings m;
  m.rect = win::Rect::from_size(0, 0, 100, 100);
  machine.add_monitor(m);
  struct Case {
    std::string source;
    bool window;
    std::string window_text;
    std::uint64_t monitor;
    bool supervisor_alive;
  };
  const std::vector<Case> cases = {
      {"window:0123", true, "0123", 0, false},
      {"screen:abc", false, "", 0, false},
      {"nocolon", false, "", 0, false},
      {"screen:+0", false, "", 0, true},
      {"screen:0:extra", false, "", 0, false},
      {"monitor:0", false, "", 0, false},
      {"screen:5", false, "", 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const GdiSource gdi = read_gdi_source(c.source);
    EXPECT_EQ(gdi.window, c.window);
    EXPECT_EQ(gdi.window_text, c.window_text);
    EXPECT_EQ(gdi.monitor_index, c.monitor);
    EXPECT_EQ(supervisor_source_alive(machine, c.source), c.supervisor_alive);
  }
}

TEST(GdiPointer, DrawnAtItsHotSpotOnlyWhenShowingAndNear) {
  win::Machine machine;
  win::MonitorSettings m;
  m.rect = win::Rect::from_size(0, 0, 100, 100);
  machine.add_monitor(m);
  machine.move_cursor({20, 30});
  const win::Image plain = win::Image::filled(64, 64, {100, 100, 100, 255});
  win::Image image = plain;
  draw_pointer_into_image(machine, image, 10, 10);  // the arrow's tip at (10, 20)
  EXPECT_EQ(image.pixel(10, 20), (win::Rgba{0, 0, 0, 255}));
  EXPECT_EQ(image.pixel(11, 25), (win::Rgba{255, 255, 255, 255}));
  EXPECT_EQ(image.pixel(30, 25), plain.pixel(30, 25));

  win::Image far = plain;
  draw_pointer_into_image(machine, far, 60, 70);  // 32 or more pixels left of and above the image
  EXPECT_EQ(far, plain);
  machine.set_cursor_visible(false);
  win::Image hidden = plain;
  draw_pointer_into_image(machine, hidden, 10, 10);
  EXPECT_EQ(hidden, plain);
}

}  // namespace
}  // namespace pexolan::capture
