// Capture sessions through the table: start with test backends, the token checks,
// stop and stop-all, encoder control, services for other subsystems and metrics.
#include "capture/screen_sources.h"
#include "platform/win/machine/clock.h"
#include "platform/win/machine/machine.h"
#include "platform/win/desktop/thread_messages.h"
#include "platform/win/desktop/window.h"
#include "remote_control/remote_control_helper.h"
#include "fixtures.h"
#include "test_backend.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

namespace pexolan::capture {
namespace {

using namespace std::chrono_literals;

// Every test gets its own simulated machine, scripted backend and session table. The machine has
// no monitor added here, so a source id such as "screen:0" is only text that the table checks and
// hands to the backend.
class CaptureSessions : public ::testing::Test {
 protected:
  CaptureSessions() {
    CaptureSessionTableOptions options;
    options.machine = machine_;
    options.backends = backend_.backends();
    options.preferred_bridge_port = 0;
    table_ = std::make_unique<CaptureSessionTable>(std::move(options));
  }
  // Sessions are stopped while the backend and machine they use still exist. The remote control
  // flag is reached through a free function and outlives the fixture, so it is cleared here or a
  // later test would start with remote control active.
  ~CaptureSessions() override {
    (void)stop_native_screen_capture(*table_);
    remote_control::remote_control_active_flag().store(false);
  }

  // Frame rate, quality and pointer choice are left unset, so the table's defaults apply. The
  // result has three outcomes: an error for refused arguments, true for a running session, and
  // false when the session was stopped while its backend was starting.
  Result<bool> start(std::string id, std::optional<std::string> token = "tok", std::string source = "screen:0") {
    StartCaptureArgs args;
    args.session_id = std::move(id);
    args.source_id = std::move(source);
    args.feedback_token = std::move(token);
    return start_capture_session(*table_, std::move(args));
  }

  // Members are destroyed in reverse order, so the table goes first, before the backend and the
  // machine it was given. Keep table_ last.
  std::shared_ptr<win::Machine> machine_ = std::make_shared<win::Machine>();
  TestBackend backend_;
  std::unique_ptr<CaptureSessionTable> table_;
};

// Frame rate is held to 15..120 and JPEG quality to 50..98. A missing value becomes 60 and 90,
// while an explicit 0 counts as a value and is raised to the minimum, giving 15 and 50.
TEST(CaptureSettings, ClampsAndDefaults) {
  struct Case {
    std::optional<std::uint32_t> fps;
    std::optional<std::uint32_t> quality;
    std::uint32_t want_fps;
    std::uint8_t want_quality;
  };
  for (const Case& c : {Case{0, 0, 15, 50}, Case{500, 255, 120, 98}, Case{std::nullopt, std::nullopt, 60, 90},
                        Case{15, 50, 15, 50}, Case{120, 98, 120, 98}, Case{33, 77, 33, 77}}) {
    StartCaptureArgs args;
    args.target_fps = c.fps;
    args.quality = c.quality;
    const CaptureSettings settings = settle_capture_settings(args);
    EXPECT_EQ(settings.frame_rate, c.want_fps);
    EXPECT_EQ(settings.jpeg_quality, c.want_quality);
    EXPECT_TRUE(settings.capture_mouse);
    EXPECT_EQ(settings.width, 0u);
  }
}

// The preference is matched exactly: "nvenc" wins over a variable of "0" and "generic" turns NVENC
// off but leaves Media Foundation on. Anything else, including "NVENC" and "auto", leaves the
// choice to the variables. Those switch an encoder off only when they are exactly "0"; "00",
// "false", a blank and an empty value keep it on.
TEST(EncoderWishes, PreferenceAndVariables) {
  struct Case {
    std::optional<std::string> preference;
    std::optional<std::string> nvenc_env;
    std::optional<std::string> mf_env;
    bool nvenc;
    bool mf;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, true, true},
      {"nvenc", "0", std::nullopt, true, true},
      {"generic", std::nullopt, std::nullopt, false, true},
      {"NVENC", "0", std::nullopt, false, true},
      {std::nullopt, "00", "0", true, false},
      {std::nullopt, " ", "false", true, true},
      {std::nullopt, "0", "00", false, true},
      {"auto", "", "0", true, false},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that its destructor runs before the next row sets its own
    // variables.
    testing::ScopedEnv env;
    env.set("KIMBRASK_NATIVE_NVENC", c.nvenc_env);
    env.set("KIMBRASK_NATIVE_MF", c.mf_env);
    const EncoderWishes wishes = encoder_wishes(c.preference);
    EXPECT_EQ(wishes.nvenc_requested, c.nvenc) << c.preference.value_or("-") << "/" << c.nvenc_env.value_or("-");
    EXPECT_EQ(wishes.mf_requested, c.mf) << c.mf_env.value_or("-");
  }
}

// A size of 0x0 is accepted, but a zero on one side alone is not. Otherwise 320x180 and 3840x2160
// are the accepted extremes and 1281 fails for being odd. The values 318, 3842 and 2162 are even,
// so those rows fail on the range alone. The rate must lie in 15..120.
TEST(CaptureProfile, Validity) {
  struct Case {
    std::uint32_t fps, width, height;
    bool valid;
  };
  for (const Case& c : {Case{30, 1280, 720, true}, Case{30, 1281, 720, false}, Case{30, 0, 720, false},
                        Case{30, 3842, 2160, false}, Case{120, 0, 0, true}, Case{14, 0, 0, false},
                        Case{121, 0, 0, false}, Case{15, 320, 180, true}, Case{60, 3840, 2160, true},
                        Case{60, 318, 180, false}, Case{60, 320, 2162, false}, Case{60, 1280, 0, false}}) {
    EXPECT_EQ(is_valid_capture_profile(c.fps, c.width, c.height), c.valid) << c.width << "x" << c.height << "@" << c.fps;
  }
}

// Levels 0 and 3 keep the full rate, level 4 gives three quarters and level 5 half, rounded down
// and never below 15. At level 4, 30 gives 22.5 and so 22, and 22 gives 16. At level 5, 22 would
// give 11 and is lifted to 15.
TEST(CaptureProfile, EffectiveRateFollowsTheLoadLevel) {
  struct Case {
    std::uint8_t level;
    std::uint32_t requested, effective;
  };
  for (const Case& c : {Case{5, 15, 15}, Case{4, 30, 22}, Case{5, 30, 15}, Case{0, 60, 60}, Case{3, 60, 60},
                        Case{4, 60, 45}, Case{5, 60, 30}, Case{4, 20, 15}, Case{4, 22, 16}, Case{5, 22, 15}}) {
    auto feedback = CaptureFeedback("t", std::make_shared<win::ManualClock>(), 60, 0, 0);
    // The level is stored before the profile is applied because applying the profile is what works
    // out the effective rate from it.
    feedback.load_level.store(c.level);
    ASSERT_TRUE(apply_capture_profile(feedback, "t", c.requested, 0, 0));
    EXPECT_EQ(feedback.effective_fps.load(), c.effective) << int(c.level) << " " << c.requested;
    // The requested rate stays as asked, so the reduction never feeds back into the next
    // calculation.
    EXPECT_EQ(feedback.requested_fps.load(), c.requested);
  }
}

// An id needs 1 to 100 characters, and a source made only of whitespace is refused. Both limits
// are checked on each side: 100 characters pass and 101 fail.
TEST_F(CaptureSessions, StartValidatesIdAndSource) {
  EXPECT_EQ(start("").error().text(), "Invalid capture session");
  EXPECT_EQ(start(std::string(101, 'a')).error().text(), "Invalid capture session");
  EXPECT_EQ(start("s", "tok", " \t ").error().text(), "sourceId cannot be empty");
  ASSERT_TRUE(start(std::string(100, 'a')).value());
  ASSERT_TRUE(start("blank", "tok", " screen:0").value());
  // Only the emptiness check ignores whitespace. The source is stored as it was given, with its
  // leading space.
  EXPECT_EQ(find_streamed_capture_source(*table_, std::string("blank"))->source_id, " screen:0");
  // Only the two accepted starts reached the backend; the three refused ones failed before it.
  // Each accepted start also got a supervisor.
  EXPECT_EQ(backend_.starts.load(), 0 + 2);
  EXPECT_EQ(backend_.supervisors.load(), 2);
}

// The token must match exactly: a different word, an empty string, a prefix and another letter
// case all get the same error. An unknown session id gets its own error, and the profile's values
// are judged once the token has matched, as the odd width 321 shows.
TEST_F(CaptureSessions, TokenChecksGuardEverySessionOperation) {
  ASSERT_TRUE(start("s1", "secret").value());
  constexpr std::string_view kGeneration = "Capture feedback belongs to a different session generation";
  EXPECT_EQ(update_capture_profile(*table_, "s1", "other", 30, 0, 0).error().text(), kGeneration);
  EXPECT_EQ(report_capture_load(*table_, "s1", "", 10).error().text(), kGeneration);
  EXPECT_EQ(control_capture_encoder(*table_, "s1", "secre", true).error().text(), kGeneration);
  EXPECT_EQ(subscribe_capture_session(*table_, "s1", "SECRET").error().text(), kGeneration);
  EXPECT_EQ(update_capture_profile(*table_, "nope", "secret", 30, 0, 0).error().text(),
            "Capture session is no longer active");
  EXPECT_TRUE(update_capture_profile(*table_, "s1", "secret", 30, 1280, 720));
  EXPECT_EQ(update_capture_profile(*table_, "s1", "secret", 30, 321, 180).error().text(), "Invalid capture profile");
  EXPECT_EQ(report_capture_load(*table_, "s1", "secret", 500).value(), 30u);

  // The default session has no token at all.
  StartCaptureArgs args;
  args.source_id = "screen:0";
  args.feedback_token = "ignored";
  ASSERT_TRUE(start_native_screen_capture(*table_, args).value());
  // An empty token does not stand for a missing one. A session without a token refuses every token
  // tried here, even the string passed when it was started.
  EXPECT_EQ(update_capture_profile(*table_, "default", "", 30, 0, 0).error().text(), kGeneration);
  EXPECT_EQ(control_capture_encoder(*table_, "default", "ignored", true).error().text(), kGeneration);
}

TEST_F(CaptureSessions, SubscriptionReceivesPacketsAndSeesTheStop) {
  ASSERT_TRUE(start("s1").value());
  auto subscription = subscribe_capture_session(*table_, "s1", "tok");
  ASSERT_TRUE(subscription) << subscription.error().text();
  bool packet_seen = false;
  // Other messages may come before the first video packet, so up to 50 are read. Each must be a
  // real message: a closed channel or a wait that ends without one fails the test at once.
  for (int i = 0; i < 50 && !packet_seen; ++i) {
    auto next = subscription->receiver.recv_for(2s);
    ASSERT_TRUE(std::holds_alternative<broadcast::Message<FrameChannelMessage>>(next));
    packet_seen = recognise_frame_message(*std::get<0>(next)) == FrameMessageType::VideoPacket;
  }
  EXPECT_TRUE(packet_seen);
  EXPECT_EQ(subscription->session->encoder_bitrate.load(), kDefaultEncoderBitrate);
  ASSERT_TRUE(stop_capture_session(*table_, "s1").value());
  // The subscription shares ownership of the session state, so it can still be read after the stop
  // has taken the session out of the table.
  EXPECT_FALSE(subscription->session->is_running());
  // Once the session's threads have let go of their senders, the channel closes.
  bool closed = false;
  // Messages still queued at the stop are received before the closed state shows, so the loop
  // reads past them instead of expecting the close on the first call.
  for (int i = 0; i < 500 && !closed; ++i) {
    closed = std::holds_alternative<broadcast::Closed>(subscription->receiver.recv_for(2s));
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(read_capture_metrics(*table_, "s1").error().text(), "Capture session is no longer active");
  // Stopping a session that does not exist succeeds, so callers may stop twice.
  EXPECT_TRUE(stop_capture_session(*table_, "unknown").value());
}

// Disabling an encoder that is already disabled changes nothing, so the fallback counter stays at
// 1 after two calls. From then on a subscription is refused even with the right token.
TEST_F(CaptureSessions, EncoderDisableCountsOnceAndEndsNativeSubscriptions) {
  ASSERT_TRUE(start("s1").value());
  ASSERT_TRUE(control_capture_encoder(*table_, "s1", "tok", true));
  ASSERT_TRUE(control_capture_encoder(*table_, "s1", "tok", true));
  EXPECT_EQ(read_capture_metrics(*table_, "s1")->nvenc_fallbacks, 1u);
  EXPECT_EQ(subscribe_capture_session(*table_, "s1", "tok").error().text(), "Native encoder is unavailable");
}

TEST_F(CaptureSessions, RefreshRequestsReachTheCaptureThread) {
  ASSERT_TRUE(start("s1").value());
  auto subscription = subscribe_capture_session(*table_, "s1", "tok");
  ASSERT_TRUE(subscription);
  // The flag is cleared first so that finding it set below proves that the requests made here set
  // it.
  subscription->session->refresh_requested.store(false);
  // The refresh message is posted to this thread id; with a zero id there would be nothing to post
  // to and the wait below would run out.
  ASSERT_NE(subscription->session->capture_thread_id.load(), 0u);
  request_capture_refresh(*subscription);
  // Passing false for disable also asks for a refresh. Together with the direct request above that
  // makes two messages, which the exact comparison below relies on.
  ASSERT_TRUE(control_capture_encoder(*table_, "s1", "tok", false));
  EXPECT_TRUE(subscription->session->refresh_requested.load());
  std::vector<std::uint32_t> got;
  pexolan::testing::eventually(
      [&] {
        got = backend_.received();
        return got.size() >= 2;
      },
      30s);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{kWmCaptureRefreshNow, kWmCaptureRefreshNow}));

  // Without a capture thread only the flag is set.
  CaptureSessionSetup setup;
  setup.session_id = "no-thread";
  setup.machine = machine_;
  CaptureSessionState idle(std::move(setup));
  idle.refresh_requested.store(false);
  request_capture_refresh(idle);
  EXPECT_TRUE(idle.refresh_requested.load());
}

// The default session, started without an id, must be stopped as well. It has no token to
// subscribe with, so it is covered by the empty table and the backend's stop flags.
TEST_F(CaptureSessions, StopAllStopsEverySession) {
  ASSERT_TRUE(start("a").value());
  ASSERT_TRUE(start("b").value());
  StartCaptureArgs args;
  args.source_id = "window:5";
  ASSERT_TRUE(start_native_screen_capture(*table_, args).value());
  std::vector<SharedSession> running;
  // The session pointers are collected before the stop, because afterwards the table is empty and
  // they could no longer be looked up.
  for (const char* id : {"a", "b"}) running.push_back(subscribe_capture_session(*table_, id, "tok")->session);
  ASSERT_TRUE(stop_native_screen_capture(*table_).value());
  for (const auto& session : running) EXPECT_FALSE(session->is_running());
  EXPECT_TRUE((**table_->lock()).empty());
  for (const auto& stop : backend_.stop_flags) EXPECT_TRUE(stop->load());
}

// Starting an id that is already running stops the old session and puts a new one under the same
// id, after which the old token no longer works.
TEST_F(CaptureSessions, RestartReplacesTheSessionAndItsChannel) {
  ASSERT_TRUE(start("s1").value());
  auto old = subscribe_capture_session(*table_, "s1", "tok");
  ASSERT_TRUE(start("s1", "tok2").value());
  EXPECT_FALSE(old->session->is_running());
  EXPECT_EQ(subscribe_capture_session(*table_, "s1", "tok").error().text(),
            "Capture feedback belongs to a different session generation");
  // A fallback notice meant for the old run is not delivered to the new one.
  auto fresh = subscribe_capture_session(*table_, "s1", "tok2");
  ASSERT_TRUE(fresh);
  // The notice is matched to the run by the session state passed in, not by its id, which both
  // runs share. The old state therefore leaves the new session's cached notice empty.
  publish_capture_fallback(*table_, *old->session, "window_closed");
  EXPECT_FALSE((**table_->lock()).at("s1").cached_fallback_notice);
  publish_capture_fallback(*table_, *fresh->session, "window_closed");
  EXPECT_EQ((**table_->lock()).at("s1").cached_fallback_notice,
            FrameChannelMessage::text(R"({"type":"fallback","reason":"window_closed"})"));
}

// The hook stops the session while its backend is still starting. The start must then notice that
// its session is gone, raise the stop flag of the backend it just received, and answer false
// without starting a supervisor.
TEST_F(CaptureSessions, BackendThatStartsForAReplacedSessionIsStopped) {
  std::atomic<bool> once{true};
  backend_.before_return = [&] {
    // The exchange returns true just once, so any later backend start would run undisturbed.
    if (once.exchange(false)) (void)stop_capture_session(*table_, "s1");
  };
  EXPECT_FALSE(start("s1").value());
  ASSERT_EQ(backend_.stop_flags.size(), 1u);
  EXPECT_TRUE(backend_.stop_flags[0]->load());
  EXPECT_EQ(backend_.supervisors.load(), 0);
}

// A failing backend is not an error for the caller: the GDI grabber takes over, the start still
// answers true and the metrics name GDI. No supervisor runs in this case.
TEST_F(CaptureSessions, FailedBackendFallsBackToTheGrabber) {
  backend_.fail = true;
  ASSERT_TRUE(start("s1", "tok", "nothing").value());
  EXPECT_EQ(backend_.gdi_starts.load(), 1);
  EXPECT_EQ(backend_.supervisors.load(), 0);
  EXPECT_EQ(read_capture_metrics(*table_, "s1")->capture_backend, kBackendGdi);
}

// The backend fails here too, but since the source is a minimized window the session waits under a
// supervisor instead of falling back to GDI.
TEST_F(CaptureSessions, MinimizedWindowWaitsUnderTheSupervisor) {
  backend_.fail = true;
  win::WindowSettings settings;
  settings.title = "Editor";
  settings.normal = win::Rect::from_size(0, 0, 800, 600);
  settings.state = win::ShowState::Minimized;
  auto window = win::create_window(*machine_, settings);
  ASSERT_TRUE(window);
  // The plus sign is deliberate: the number reader accepts one, so the id must still lead to the
  // window.
  const std::string source = "window:+" + std::to_string(win::handle_value(*window));
  ASSERT_EQ(is_minimized_window_source(*machine_, source), std::optional<bool>(true));
  ASSERT_TRUE(start("s1", "tok", source).value());
  EXPECT_EQ(backend_.supervisors.load(), 1);
  EXPECT_EQ(backend_.gdi_starts.load(), 0);
}

TEST(MinimizedWindowSource, OnlyWindowNumbersAreRead) {
  win::Machine machine;
  for (const char* source : {"window:", "window:-1", "window:abc", "screen:1", "window:99999",
                             "window:18446744073709551616"}) {
    // This checks that the optional is empty, meaning there is no answer at all; one holding false
    // would fail. It covers malformed numbers, a screen source, a window that does not exist, and
    // 18446744073709551616, which is one more than 64 bits can hold.
    EXPECT_FALSE(is_minimized_window_source(machine, source)) << source;
  }
  EXPECT_EQ(parse_source_number("").error().text(), "cannot parse integer from empty string");
  EXPECT_EQ(parse_source_number("+").error().text(), "invalid digit found in string");
  EXPECT_EQ(parse_source_number("-1").error().text(), "invalid digit found in string");
  EXPECT_EQ(parse_source_number("18446744073709551616").error().text(), "number too large to fit in target type");
  EXPECT_EQ(parse_source_number("+18446744073709551615").value(), 18446744073709551615ull);
}

// Without an id the lookup picks "a", because "browser-tab" is neither a screen nor a window
// source. Asking for "b" by its exact id still returns it.
TEST_F(CaptureSessions, StreamedSourceAndDxgiPointerReport) {
  ASSERT_TRUE(start("a", "tok", "window:1").value());
  ASSERT_TRUE(start("b", "tok", "browser-tab").value());
  auto found = find_streamed_capture_source(*table_, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->session_id, "a");
  // An unknown id falls back to a running screen or window session.
  EXPECT_EQ(find_streamed_capture_source(*table_, std::string("gone"))->session_id, "a");
  EXPECT_EQ(find_streamed_capture_source(*table_, std::string("b"))->source_id, "browser-tab");

  // The table lock is a temporary released at the end of this statement, so the lookups below can
  // take it. The reference stays valid because the session remains in the table.
  auto& stats = *(**table_->lock()).at("a").state->stats;
  stats.capture_backend.store(kBackendDxgi);
  EXPECT_TRUE(find_streamed_capture_source(*table_, std::string("a"))->pointer_in_video);
  // A DXGI session reports the pointer as part of the video except while remote control is active.
  // The answer follows the flag on each lookup, in both directions.
  remote_control::remote_control_active_flag().store(true);
  EXPECT_FALSE(find_streamed_capture_source(*table_, std::string("a"))->pointer_in_video);
  remote_control::remote_control_active_flag().store(false);
  EXPECT_TRUE(find_streamed_capture_source(*table_, std::string("a"))->pointer_in_video);
}

TEST_F(CaptureSessions, CursorModesFollowRemoteControlForWgcSessionsWithThePointer) {
  ASSERT_TRUE(start("with").value());
  StartCaptureArgs args;
  args.session_id = "without";
  args.source_id = "screen:0";
  args.capture_mouse = false;
  ASSERT_TRUE(start_capture_session(*table_, args).value());
  remote_control::remote_control_active_flag().store(true);
  refresh_capture_cursor_modes(*table_);
  // The lock is taken only after the cursor refresh, which works on the table itself. It is
  // released when the test body ends, before the fixture's destructor stops the sessions.
  auto sessions = table_->lock();
  ASSERT_TRUE(sessions);
  EXPECT_FALSE((**sessions).at("with").capture_thread->desired_pointer->load());
  EXPECT_TRUE((**sessions).at("without").capture_thread->desired_pointer->load());  // never switched
}

TEST_F(CaptureSessions, FreshMetricsRecordHasEveryKeyInOrder) {
  ASSERT_TRUE(start("s1").value());
  auto& stats = *(**table_->lock()).at("s1").state->stats;
  auto metrics = read_capture_metrics(*table_, "s1");
  ASSERT_TRUE(metrics);
  metrics->capture_backend = 0;  // what the test backend did not set
  // The running test session can move these counters, so they are zeroed to leave a fixed text to
  // compare.
  metrics->paced_images = metrics->repeat_ticks = metrics->refresh_images = metrics->queue_drops = 0;
  metrics->missed_deadlines = metrics->queue_age_us = metrics->max_queue_age_us = 0;
  (void)stats;
  // Comparing the dumped text rather than parsed values also pins the order of the keys. A new
  // metric has to be added to this literal at its place.
  EXPECT_EQ(capture_metrics_json(*metrics).dump(),
            R"({"capture_backend":0,"nvenc_images":0,"nvenc_us":0,"nvenc_fallbacks":0,"callbacks":0,"gated":0,)"
            R"("images":0,"readback_us":0,"jpeg_us":0,"processing_us":0,"staging_allocations":0,"readback_errors":0,)"
            R"("resize_us":0,"gpu_scaled_images":0,"load":{"requested_fps":60,"effective_fps":60,)"
            R"("resolution_scale_percent":100,"output_width":0,"output_height":0,"adjustments":0,"reason":"none"},)"
            R"("paced_images":0,"repeat_ticks":0,"refresh_images":0,"queue_drops":0,"missed_deadlines":0,)"
            R"("queue_age_us":0,"max_queue_age_us":0})");
}

// The port stays 0 until the bridge runs, while the token can be had before that. It is 64
// lowercase hex digits, and asking again returns the same one, so a token already handed out keeps
// matching.
TEST_F(CaptureSessions, TokenIsStableHexAndPortIsZeroBeforeTheBridge) {
  EXPECT_EQ(table_->video_ws_port(), 0u);
  const std::string token = table_->video_ws_token().value();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(table_->video_ws_token().value(), token);
}

TEST(EncoderChangeLog, ExchangesTheCode) {
  CaptureStats stats(true);
  log_encoder_change(stats, "s", EncoderKind::Nvenc, 64, 64, 60, 5);
  EXPECT_EQ(stats.encoder.load(), EncoderKind::Nvenc);
  log_encoder_change(stats, "s", EncoderKind::Jpeg, 64, 64, 60, 6);
  EXPECT_EQ(stats.encoder.load(), EncoderKind::Jpeg);
  EXPECT_EQ(encoder_label(EncoderKind::Jpeg), "libjpeg-turbo/JPEG");
  EXPECT_EQ(encoder_label(EncoderKind::MediaFoundation), "MediaFoundation/H264");
  // With no encoder chosen yet the label is the JPEG one, so the label alone cannot tell None from
  // Jpeg.
  EXPECT_EQ(encoder_label(EncoderKind::None), "libjpeg-turbo/JPEG");
}

}  // namespace
}  // namespace pexolan::capture
