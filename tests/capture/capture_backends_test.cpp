// Capture sessions started with this build's own backends over the simulated
// desktop and graphics stand-ins: DXGI duplication, Windows Graphics Capture, their
// fallbacks and restarts, the GDI grabber, and what reaches the frame channel.
#include "capture/screen_sources.h"
#include "capture/screen_sources_backends.h"
#include "platform/win/machine/clock.h"
#include "platform/win/graphics/dxgi_duplication.h"
#include "platform/win/machine/frame_generator.h"
#include "platform/win/graphics/graphics_capture.h"
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/machine/machine.h"
#include "platform/win/desktop/window.h"
#include "fixtures.h"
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

// Runs capture sessions on a simulated machine with three monitors and judges them by what they
// leave behind: counters in the session state, cached notices and log lines. A test starts a
// session, then disturbs the machine with an injected fault, a removed window or monitor, or a
// desktop switch. Capture and recovery run on threads of their own, so their results are polled
// with eventually, while what must already hold when the start returns is asserted at once.
class CaptureBackendsTest : public ::testing::Test {
 protected:
  CaptureBackendsTest() {
    // The monitors stand side by side with left edges at 0, 320 and 640. The order of adding
    // matters: the tests pair source screen:N with monitors_[N].
    for (int i = 0; i < 3; ++i) {
      win::MonitorSettings m;
      m.rect = win::Rect::from_size(i * 320, 0, 320, 180);
      monitors_.push_back(machine_->add_monitor(m));
    }
    CaptureSessionTableOptions options;
    options.machine = machine_;
    options.preferred_bridge_port = 0;
    table_ = std::make_unique<CaptureSessionTable>(std::move(options));
  }
  ~CaptureBackendsTest() override {
    (void)stop_native_screen_capture(*table_);
    // The stop hands every thread of every session to the reaper: they have all
    // ended once it has joined them.
    table_->reaper().join_all();
  }

  // The token given here is the one a later subscribe_capture_session call has to present. Tests
  // dereference the result inside ASSERT_TRUE, so they require both a successful start and the
  // value true.
  Result<bool> start(std::string source, std::string id = "s1", bool mouse = true) {
    StartCaptureArgs args;
    args.session_id = std::move(id);
    args.source_id = std::move(source);
    args.feedback_token = "tok";
    args.capture_mouse = mouse;
    args.target_fps = 30;
    return start_capture_session(*table_, std::move(args));
  }
  // Gives null for an unknown id. The table lock is held only during the lookup, so the pointer is
  // good only while the session stays in the table.
  CaptureSession* session(std::string_view id = "s1") {
    auto sessions = table_->lock();
    auto found = (**sessions).find(id);
    return found == (**sessions).end() ? nullptr : &found->second;
  }
  // Needs the session s1 to exist, as images() does too, since the looked-up pointer is
  // dereferenced unchecked. Wait on cached_notice() instead where the session may be gone.
  std::uint8_t backend() { return session()->state->stats->capture_backend.load(); }
  std::uint64_t images() { return session()->state->stats->images.load(); }
  // Empty both when s1 is absent and when it has no notice cached. The text is copied into a
  // string while the table is still locked, so the caller holds nothing that belongs to the
  // session.
  std::optional<std::string> cached_notice() {
    auto sessions = table_->lock();
    auto found = (**sessions).find("s1");
    if (found == (**sessions).end() || !found->second.cached_fallback_notice) return std::nullopt;
    return std::string(found->second.cached_fallback_notice->as_text());
  }

  // Must stay declared before the two references below, whose initializers read it, and before
  // table_, so that the table is destroyed while this pointer still holds the machine.
  std::shared_ptr<win::Machine> machine_ = std::make_shared<win::Machine>();
  win::DuplicationSystem& duplication_ = *machine_->graphics().duplication;
  win::GraphicsCaptureSystem& wgc_ = *machine_->graphics().capture;
  std::vector<win::Hmonitor> monitors_;
  std::unique_ptr<CaptureSessionTable> table_;
};

TEST_F(CaptureBackendsTest, DxgiSessionEncodesAndAccessLostRestartsOnDxgi) {
  testing::ScopedEnv env("KIMBRASK_CAPTURE_BACKEND", "dxgi");
  // Created before the start so that the lines written during the start are recorded too.
  SessionLogLines log;
  ASSERT_TRUE(*start("screen:0"));
  EXPECT_EQ(backend(), kBackendDxgi);
  // Keeps the first monitor changing every 10 ms, so that frames go on arriving both before the
  // fault and after the restart.
  win::FrameGenerator frames(*machine_, monitors_[0]);
  frames.start(10ms);
  ASSERT_TRUE(eventually([&] { return session()->state->stats->nvenc_images.load() >= 2; }));
  EXPECT_TRUE(log.has("[capture.start] session=s1 backend=DXGI awaiting_first_frame=true"));
  EXPECT_TRUE(log.has("[capture.start] session=s1 backend=GPU startup_ms="));

  // Losing access is the one error here after which duplication is tried again. The fault has to
  // be spent by the time of the restart, or the second DXGI start line could not appear.
  duplication_.faults().fail(win::DuplicationCall::AcquireNextFrame, win::kDxgiErrorAccessLost);
  ASSERT_TRUE(eventually([&] { return log.has("[capture.recovery] session=s1 GPU capture resumed"); }));
  EXPECT_TRUE(log.has("[capture.dxgi] session=s1 capture stopped access_lost=true error=HRESULT 0x887a0026"));
  // The new capture thread writes its line just after it reports its start, so it
  // may follow the supervisor's.
  EXPECT_TRUE(eventually([&] { return log.count("backend=DXGI awaiting_first_frame=true") == 2u; }));
  // Graphics Capture writes this line when it takes over, as the next test shows, so its absence
  // means that the restart stayed on DXGI.
  EXPECT_FALSE(log.has("[capture.compatibility]"));
  frames.stop();
}

TEST_F(CaptureBackendsTest, OtherDxgiErrorsMoveTheRestartToGraphicsCapture) {
  testing::ScopedEnv env("KIMBRASK_CAPTURE_BACKEND", "dxgi");
  SessionLogLines log;
  ASSERT_TRUE(*start("screen:1"));
  // A colour shape 5000 pixels wide and 1 high: at 4 bytes a pixel its pitch is 20000, which is
  // also the size of the byte buffer. Handling it ends duplication with 0x80070057, an invalid
  // argument and not a lost access, so the supervisor restarts on the other backend.
  win::PointerShape wide;
  wide.info = {win::kPointerShapeColor, 5000, 1, 20000, {}};
  wide.bytes.assign(20000, 0);
  duplication_.push_pointer_shape(wide);
  machine_->fill_monitor(monitors_[1], {9, 9, 9, 255});
  ASSERT_TRUE(eventually([&] { return log.has("GPU capture resumed"); }));
  EXPECT_TRUE(log.has("capture stopped access_lost=false error=HRESULT 0x80070057"));
  EXPECT_TRUE(log.has("[capture.compatibility] session=s1 cursor_configurable=true border_configurable=true "
                      "cursor=WithCursor border=WithoutBorder"));
  EXPECT_EQ(backend(), kBackendWgc);
  EXPECT_NE(session()->state->capture_thread_id.load(), 0u);
}

TEST_F(CaptureBackendsTest, DxgiThatCannotStartFallsBackToGraphicsCaptureAtOnce) {
  testing::ScopedEnv env("KIMBRASK_CAPTURE_BACKEND", "dxgi");
  SessionLogLines log;
  // Duplication fails while it is being set up, so the fallback happens inside the start itself.
  // That is why the log line and the backend are checked below without polling, unlike after an
  // error in a running capture.
  duplication_.faults().fail(win::DuplicationCall::DuplicateOutput, win::kEOutOfMemory);
  ASSERT_TRUE(*start("screen:0"));
  EXPECT_TRUE(log.has("[capture.dxgi] session=s1 initialization failed; fallback=WGC error=HRESULT 0x8007000e"));
  EXPECT_EQ(backend(), kBackendWgc);
  machine_->fill_monitor(monitors_[0], {50, 60, 70, 255});
  ASSERT_TRUE(eventually([&] { return images() >= 1; }));
}

TEST_F(CaptureBackendsTest, WindowSourceResizesAndClosesWithTheCachedNotice) {
  win::WindowSettings w;
  w.title = "Editor";
  w.process_id = 77;
  w.normal = win::Rect::from_size(10, 10, 300, 200);
  const win::Hwnd window = machine_->add_window(w);
  SessionLogLines log;
  ASSERT_TRUE(*start(fmt::format("window:{}", win::handle_value(window))));
  // A window source goes straight to Graphics Capture, without a failed duplication attempt first.
  EXPECT_FALSE(log.has("[capture.dxgi]"));
  EXPECT_EQ(backend(), kBackendWgc);
  ASSERT_TRUE(eventually([&] { return images() >= 1; }));
  machine_->update_window(window, [](win::WindowSettings& s) { s.normal = win::Rect::from_size(10, 10, 200, 150); });
  // Raised on each poll so that every update differs from the one before; wrapping from 255 to 0
  // is still a change.
  std::uint8_t shade = 0;
  ASSERT_TRUE(eventually([&] {
    // Content changes keep frames coming; the first at the new size only recreates the pool.
    machine_->update_window(window, [&](win::WindowSettings& s) { s.fill = win::Rgba{++shade, 0, 0, 255}; });
    return session()->state->feedback->output_width.load() == 200;
  }));
  EXPECT_EQ(session()->state->feedback->output_height.load(), 150u);

  // Nobody has subscribed to this session, so the notice stays cached where the test can read it.
  // The GDI test subscribes first and finds none cached.
  machine_->remove_window(window);
  ASSERT_TRUE(eventually([&] { return cached_notice().has_value(); }));
  EXPECT_EQ(*cached_notice(), R"({"type":"fallback","reason":"window_closed"})");
  // The supervisor can publish the notice before the capture thread has logged the close.
  EXPECT_TRUE(eventually([&] { return log.count("[capture.source] session=s1 WGC source closed elapsed_ms=") == 1; }));
}

TEST_F(CaptureBackendsTest, DesktopSwitchPausesAndTheReturnRestartsCapture) {
  SessionLogLines log;
  ASSERT_TRUE(*start("screen:0"));
  ASSERT_TRUE(machine_->switch_input_desktop(win::kSecureDesktop));
  ASSERT_TRUE(eventually([&] { return log.has("[capture.recovery] session=s1 paused for desktop switch"); }));
  session()->state->refresh_requested.store(false);
  ASSERT_TRUE(machine_->switch_input_desktop(win::kDefaultDesktop));
  ASSERT_TRUE(eventually([&] { return log.has("[capture.recovery] session=s1 GPU capture resumed"); }));
  // However long the other desktop stays active, the pause is logged once and not on every check.
  EXPECT_EQ(log.count("paused for desktop switch"), 1u);
}

TEST_F(CaptureBackendsTest, NoGpuBackendMeansTheGdiGrabberWithJpeg) {
  SessionLogLines log;
  // Set before the start, so that the session never gets a Graphics Capture item and has to begin
  // on GDI.
  wgc_.faults().fail(win::CaptureCall::CreateForMonitor, win::kEFail, 0);
  ASSERT_TRUE(*start("screen:2"));
  EXPECT_TRUE(log.has("[capture.start] session=s1 WGC start failed; fallback=gdi error=HRESULT 0x80004005"));
  EXPECT_TRUE(log.has("[capture.start] session=s1 backend=gdi encoder=libjpeg-turbo/JPEG "
                      "reason=WGC_unavailable_or_start_failed"));
  EXPECT_EQ(backend(), kBackendGdi);
  // The test repaints nothing on this monitor, so the grabber must deliver images without waiting
  // for a change.
  ASSERT_TRUE(eventually([&] { return images() >= 2; }));
  EXPECT_TRUE(log.has("[capture.encoder] session=s1 encoder=libjpeg-turbo/JPEG output=320x180 fps=30"));

  machine_->remove_monitor(monitors_[2]);
  auto subscription = subscribe_capture_session(*table_, "s1", "tok");
  ASSERT_TRUE(subscription);
  ASSERT_TRUE(eventually([&] { return log.has("backend=gdi reason=monitor_not_found"); }));
  EXPECT_TRUE(log.has("[capture.source] session=s1 source=screen:2 backend=gdi reason=monitor_not_found"));
  EXPECT_FALSE(cached_notice().has_value());  // sent directly, not cached
}

TEST_F(CaptureBackendsTest, FiveFailedRestartsEndWithCaptureError) {
  SessionLogLines log;
  ASSERT_TRUE(*start("screen:0"));
  // Set after the start, so the first capture runs normally and only the restarts fail. This
  // single call has to cover all five attempts counted below.
  wgc_.faults().fail(win::CaptureCall::CreateForMonitor, win::kEFail, 0);
  session()->capture_thread->generation->ended.store(true);  // as a closed capture item leaves it
  // Given its own limit of 8 seconds because the notice comes only after every restart attempt has
  // failed.
  ASSERT_TRUE(eventually([&] { return cached_notice().has_value(); }, 8000ms));
  EXPECT_EQ(*cached_notice(), R"({"type":"fallback","reason":"capture_error"})");
  EXPECT_EQ(log.count("[capture.recovery] session=s1 restart failed error=HRESULT 0x80004005"), 5u);
}

// Calls start_capture_backend directly with a session state built here, so no supervisor or table
// entry takes part and the error text comes back unchanged.
TEST_F(CaptureBackendsTest, SourceIdsOfTheStart) {
  win::WindowSettings hidden;
  hidden.title = "hidden";
  hidden.visible = false;
  hidden.normal = win::Rect::from_size(0, 0, 300, 300);
  const auto hidden_window = machine_->add_window(hidden);
  struct Case {
    std::string source;
    bool mouse;
    std::optional<std::string> error;  // none: starts
    // Whether a failed duplication attempt is logged before Graphics Capture is tried. A bad
    // screen index fails in both, so such a case has the line and an error as well.
    bool dxgi_line;
  };
  // Indexes are parsed as unsigned: a leading plus is accepted and a minus is an invalid digit.
  // With three monitors, 3 is the first index out of range, and twenty nines exceed even the
  // 64-bit maximum of 18446744073709551615. An unknown prefix still starts when a number follows
  // the colon, but an id without a colon is refused. A hidden window counts as gone although its
  // handle exists.
  const std::vector<Case> cases = {
      {"screen:", true, "cannot parse integer from empty string", true},
      {"screen:-1", true, "invalid digit found in string", true},
      {"screen:+2", true, std::nullopt, false},
      {"screen:3", true, "Failed to find the specified monitor.", true},
      {"screen:99999999999999999999", true, "number too large to fit in target type", true},
      {"monitor:0", true, std::nullopt, false},
      {"foo:1", false, std::nullopt, false},
      {"nocolon", false, "Invalid capture source", false},
      {fmt::format("window:{}", win::handle_value(hidden_window)), true, "Capture window no longer exists", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // Fresh for each case, so that a fallback line from an earlier source cannot satisfy or spoil
    // the check below.
    SessionLogLines log;
    CaptureSessionSetup setup;
    setup.session_id = "t";
    setup.settings.frame_rate = 30;
    setup.settings.capture_mouse = c.mouse;
    setup.feedback_token = "tok";
    setup.machine = machine_;
    setup.clock = table_->clock();
    CaptureThreadContext context;
    context.session = std::make_shared<CaptureSessionState>(std::move(setup));
    context.session->refresh_requested.store(false);
    auto started = start_capture_backend(c.source, c.mouse, context);
    if (c.error) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().text(), *c.error);
    } else if (c.source == "screen:+2") {
      // The third monitor was found and duplicated.
      ASSERT_TRUE(started) << started.error().text();
      EXPECT_EQ(started->kind, CaptureBackendHandle::Kind::Dxgi);
    } else {
      ASSERT_TRUE(started) << started.error().text();
      EXPECT_EQ(started->kind, CaptureBackendHandle::Kind::Wgc);
    }
    EXPECT_EQ(log.has("[capture.dxgi] session=t initialization failed; fallback=WGC"), c.dxgi_line);
    context.session->stop();
    if (started) {
      // Has to come before the handle is moved away in the next statement. A handle may carry no
      // generation, hence the test.
      if (started->generation) started->generation->keep_running.store(false);
      finish_capture_thread(*context.reaper, *machine_, std::move(*started));
    }
  }
}

}  // namespace
}  // namespace pexolan::capture
