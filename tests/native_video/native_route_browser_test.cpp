// Whole native routes: a capture session started through the dispatcher,
// create_native_video_offer on it, answered by headless Chromium in a page of the
// test's own, candidates through the commands and "native-video-signal".
// On a test backend coding real H.264: the page decodes at the session's size, sees
// both channels with their options, a key frame it sends on "kb_rc_input" reaches
// SendInput of the simulated machine through host remote control, loss brings NACKs
// and resends. On this build's own capture backends, over a simulated monitor whose
// picture changes: the page decodes at the session's output size.
#include "app_fixture.h"
#include "fixtures.h"
#include "requirements.h"
#include "browser_viewer.h"
#include "frame_builder.h"
#include "h264_capture_backend.h"

#include "native_video/native_rtc.h"
#include "platform/win/machine/frame_generator.h"
#include "platform/win/desktop/input.h"
#include "platform/win/machine/machine.h"
#include "remote_control/remote_control.h"
#include "shell/lib_session_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace pexolan::native_video {
namespace {

using namespace std::chrono_literals;
using testing::BrowserViewer;
using testing::ViewerNamespace;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ViewerNamespace);

// The simulated machine of a test: one monitor of the given size, the process not elevated.
std::shared_ptr<win::Machine> desktop_machine(std::int32_t width = 1920, std::int32_t height = 1080) {
  win::MachineOptions options;
  options.process_integrity = 0x2000;
  auto machine = std::make_shared<win::Machine>(options);
  win::MonitorSettings display;
  display.rect = win::Rect::from_size(0, 0, width, height);
  display.primary = true;
  machine->add_monitor(display);
  return machine;
}

// Creates the route "route-1" on the session "cap-e2e" through the dispatcher, hands
// its offer to the page and the page's answer back, then relays candidates both ways
// (the "native-video-signal" event to the page, the page's to add_native_video_ice)
// until the page has decoded at least `frames` frames; returns that report.
std::optional<Json> connect_page(testing::AppFixture& fx, BrowserViewer& viewer, int frames) {
  auto offer = fx.call("main", "create_native_video_offer",
                       Json{{"id", "route-1"}, {"sessionId", "cap-e2e"}, {"feedbackToken", "tok-1"}, {"peerId", "viewer-9"},
                            {"streamId", "stream-1"}, {"trackId", "track-1"}, {"bitrate", 4000000},
                            {"iceServers", Json::array()}, {"relayOnly", false}});
  Json offer_json = testing::json_of(offer);
  EXPECT_TRUE(offer_json.is_string()) << offer_json.dump();
  if (!offer_json.is_string()) return std::nullopt;
  viewer.offer(offer_json.get<std::string>());
  auto answer = viewer.wait_answer();
  EXPECT_TRUE(answer);
  if (!answer) return std::nullopt;
  const Json route_args = {{"id", "route-1"}, {"feedbackToken", "tok-1"}};
  Json with_sdp = route_args;
  with_sdp["sdp"] = *answer;
  EXPECT_TRUE(testing::json_of(fx.call("main", "answer_native_video", with_sdp)).is_null());

  std::size_t events_seen = 0, page_seen = 0;
  auto relay = [&] {
    auto emitted = fx.shell.emitted();
    for (; events_seen < emitted.size(); ++events_seen) {
      const auto& e = emitted[events_seen];
      if (e.event == "native-video-signal" && e.payload["kind"] == "ice") viewer.add_candidate(Json(e.payload["candidate"]));
    }
    for (const Json& c : viewer.page_candidates(page_seen)) {
      ++page_seen;
      Json args = route_args;
      args["candidate"] = c;
      EXPECT_TRUE(testing::json_of(fx.call("main", "add_native_video_ice", args)).is_null());
    }
  };
  std::optional<Json> report;
  for (int i = 0; i < 100 && !report; ++i) {
    relay();
    report = viewer.wait_report(
        [frames](const Json& r) { return r["video"].is_object() && r["video"]["framesDecoded"].get<int>() >= frames; },
        std::chrono::milliseconds(200));
  }
  return report;
}

std::vector<win::InputFields> injected_records(win::Machine& machine) {
  std::vector<win::InputFields> out;
  for (const auto& batch : machine.sent_input()) {
    for (const auto& record : batch) out.push_back(win::decode_input(record));
  }
  return out;
}

TEST(NativeRouteBrowserTest, ChromiumViewerGetsVideoChannelsAndRecoversFromLoss) {
  if (auto why = ViewerNamespace::unavailable()) PEXOLAN_SKIP_OR_FAIL("no network namespace: " << *why);
  testing::H264CaptureBackend backend(testing::H264CaptureBackend::Live{640, 360, 30});
  testing::AppFixture fx;
  auto machine = desktop_machine();
  capture::CaptureSessionTableOptions capture_options;
  capture_options.machine = machine;
  capture_options.backends = backend.backends();
  capture_options.preferred_bridge_port = 0;
  fx.states.manage(std::make_shared<capture::CaptureSessionTable>(std::move(capture_options)));
  fx.states.manage(std::make_shared<NativeRouteTable>(fx.runtime));
  remote_control::RemoteControlOptions remote_options;
  remote_options.machine = machine;
  remote_options.refresh_capture_cursor_modes = [] {};
  remote_options.session_source = [](std::string_view id) {
    return id == "cap-e2e" ? std::optional<std::string>("screen:0") : std::nullopt;
  };
  fx.states.manage(std::make_shared<remote_control::RemoteControl>(std::move(remote_options)));
  shell::session_log().open(fx.dir / "logs", static_cast<std::uint32_t>(::getpid()), std::chrono::system_clock::now());
  shell::use_session_log_as_sink();
  auto started = BrowserViewer::start();
  ASSERT_TRUE(started) << started.error().text();
  auto viewer = std::move(*started);

  ASSERT_EQ(testing::json_of(fx.call("main", "start_capture_session",
                                      Json{{"sessionId", "cap-e2e"}, {"sourceId", "screen:0"}, {"targetFps", 30},
                                           {"feedbackToken", "tok-1"}})),
            Json(true));
  auto& capture_table = fx.states.get<capture::CaptureSessionTable>();
  auto session = capture::subscribe_capture_session(capture_table, "cap-e2e", "tok-1");
  ASSERT_TRUE(session) << session.error().text();
  // Host remote control on, local input never holding remote input back, and the
  // viewer's peer allowed the keyboard for its media id.
  ASSERT_TRUE(testing::json_of(fx.call("main", "set_remote_control_host_priority_enabled", Json{{"enabled", false}}))
                  .is_boolean());
  ASSERT_TRUE(testing::json_of(fx.call("main", "set_remote_control_active", Json{{"active", true}})).is_null());
  ASSERT_TRUE(testing::json_of(fx.call("main", "set_remote_control_native_peer",
                                       Json{{"peerId", "viewer-9"}, {"mediaId", "stream-1"}, {"authorized", true},
                                            {"mouseEnabled", false}, {"keyboardEnabled", true}}))
                  .is_null());

  std::optional<Json> report = connect_page(fx, *viewer, 30);
  ASSERT_TRUE(report) << viewer->last_report().dump();
  EXPECT_EQ((*report)["video"]["frameWidth"], 640);
  EXPECT_EQ((*report)["video"]["frameHeight"], 360);
  EXPECT_EQ((*report)["track"]["id"], "track-1");

  // The channels as the page sees them, both open.
  report = viewer->wait_report([](const Json& r) {
    if (r["channels"].size() != 2) return false;
    for (const auto& c : r["channels"]) {
      if (c["state"] != "open") return false;
    }
    return true;
  });
  ASSERT_TRUE(report) << viewer->last_report().dump();
  for (const auto& c : (*report)["channels"]) {
    EXPECT_EQ(c["ordered"], false);
    EXPECT_EQ(c["maxRetransmits"], c["label"] == "kb_rc_datagram" ? 0 : 2);
  }
  // A key press of the viewer's media id, sent by the page as binary: it reaches
  // SendInput as the one record injected (the page's greetings are not frames). The
  // frame's bytes are all below 0x80, so the page's UTF-8 encoding keeps them as they are.
  const remote_control::testing::Bytes press =
      remote_control::testing::frame(4, "stream-1", 1, remote_control::testing::key_payload(1, 0, "KeyA", "a"));
  viewer->send_on_channel("kb_rc_input", std::string(press.begin(), press.end()), true);
  std::vector<win::InputFields> injected;
  pexolan::testing::eventually(
      [&] {
        injected = injected_records(*machine);
        return !injected.empty();
      },
      30s);
  ASSERT_EQ(injected.size(), 1u) << viewer->last_report().dump();
  EXPECT_EQ(injected[0].type, win::kInputKeyboard);
  EXPECT_EQ(injected[0].vk, 0x41);
  EXPECT_EQ(injected[0].scan, 0x1E);
  EXPECT_EQ(injected[0].flags, 0u);
  {
    auto& host = fx.states.get<remote_control::RemoteControl>();
    auto guard = host.state.lock();
    ASSERT_TRUE(guard);
    EXPECT_TRUE((*guard)->held_keys["viewer-9:stream-1"].contains(0x41));
  }

  // Loss on the way: the page asks again and the route's history answers.
  auto& table = fx.states.get<NativeRouteTable>();
  auto route = fx.runtime.block_on(table.lookup_native_route("route-1", "tok-1"));
  ASSERT_TRUE(route);
  int dropped = 0;
  (*route)->peer_connection->set_outgoing_drop([&](const rtc::RtpHeader& h) { return h.sequence % 5 == 1 && dropped++ < 6; });
  report = viewer->wait_report([](const Json& r) { return r["video"]["nackCount"].get<int>() >= 1; }, 20s);
  ASSERT_TRUE(report) << viewer->last_report().dump();
  (*route)->peer_connection->set_outgoing_drop(nullptr);
  EXPECT_GE((*route)->peer_connection->video_counters().packets_resent, 1u);
  // Connecting asked the capture thread for a keyframe: the refresh-now message reached it.
  EXPECT_GE(backend.refresh_messages(), 1);

  const Json route_args = {{"id", "route-1"}, {"feedbackToken", "tok-1"}};
  Json stats = testing::json_of(fx.call("main", "get_native_video_stats", route_args));
  EXPECT_EQ(stats["state"], "connected") << stats.dump();
  EXPECT_GT(stats["frames"].get<std::uint64_t>(), 30u);
  EXPECT_GE(stats["keyframes"].get<std::uint64_t>(), 1u);
  EXPECT_EQ(stats["routeCount"], 1);
  // The route's rebalance wrote the capture session's own encoder-bitrate cell.
  EXPECT_EQ(stats["encoderBitrate"].get<std::uint32_t>(), session->session->encoder_bitrate.load());
  EXPECT_LE(session->session->encoder_bitrate.load(), 4000000u);

  EXPECT_TRUE(testing::json_of(fx.call("main", "close_native_video", route_args)).is_null());
  EXPECT_EQ(testing::error_of(fx.call("main", "get_native_video_stats", route_args)), "Native route no longer exists");
  bool closed_signal = false;
  for (int i = 0; i < 100 && !closed_signal; ++i) {
    for (const auto& e : fx.shell.emitted()) {
      closed_signal = closed_signal || (e.event == "native-video-signal" && e.payload.dump() ==
                                            R"({"id":"route-1","kind":"failed","candidate":null,"reason":"closed"})");
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed_signal);
  auto log = shell::session_log().current_path();
  ASSERT_TRUE(log);
  const std::string text = testing::read_file(*log);
  EXPECT_NE(text.find(R"("phase":"connected")"), std::string::npos);
  EXPECT_NE(text.find(R"("phase":"before_close")"), std::string::npos);
  EXPECT_NE(text.find("Native sender state routeId=route-1 connection=connected"), std::string::npos);
  EXPECT_TRUE(testing::json_of(fx.call("main", "set_remote_control_active", Json{{"active", false}})).is_null());
  remote_control::shutdown_remote_control(fx.states.get<remote_control::RemoteControl>());
  EXPECT_EQ(testing::json_of(fx.call("main", "stop_capture_session", Json{{"sessionId", "cap-e2e"}})), Json(true));
}

// This build's own capture backends (no test backend put in) on a small monitor whose
// picture the machine's frame generator changes: the session's capture thread
// encodes what it grabs, the route carries it and the page decodes it at the size
// the session reports as its output, the monitor's own or the target it was asked to
// scale down to.
struct DefaultBackendCase {
  const char* name;
  std::int32_t monitor_width, monitor_height;
  std::optional<std::uint32_t> target_width, target_height;
  std::uint32_t output_width, output_height;
};

class NativeRouteDefaultBackends : public ::testing::TestWithParam<DefaultBackendCase> {};

INSTANTIATE_TEST_SUITE_P(Sizes, NativeRouteDefaultBackends,
                         ::testing::Values(DefaultBackendCase{"MonitorSize", 640, 360, {}, {}, 640, 360},
                                           DefaultBackendCase{"ScaledDown", 960, 540, 480, 270, 480, 270}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(NativeRouteDefaultBackends, ChromiumDecodesAtTheSessionOutputSize) {
  const DefaultBackendCase& c = GetParam();
  if (auto why = ViewerNamespace::unavailable()) PEXOLAN_SKIP_OR_FAIL("no network namespace: " << *why);
  testing::AppFixture fx;
  auto machine = desktop_machine(c.monitor_width, c.monitor_height);
  capture::CaptureSessionTableOptions capture_options;
  capture_options.machine = machine;
  capture_options.preferred_bridge_port = 0;
  fx.states.manage(std::make_shared<capture::CaptureSessionTable>(std::move(capture_options)));
  fx.states.manage(std::make_shared<NativeRouteTable>(fx.runtime));
  win::FrameGenerator pictures(*machine, machine->monitors().at(0).handle);
  pictures.start(20ms);
  auto started = BrowserViewer::start();
  ASSERT_TRUE(started) << started.error().text();
  auto viewer = std::move(*started);

  Json start{{"sessionId", "cap-e2e"}, {"sourceId", "screen:0"}, {"targetFps", 30}, {"feedbackToken", "tok-1"}};
  if (c.target_width) start["targetWidth"] = *c.target_width;
  if (c.target_height) start["targetHeight"] = *c.target_height;
  ASSERT_EQ(testing::json_of(fx.call("main", "start_capture_session", start)), Json(true));
  auto& capture_table = fx.states.get<capture::CaptureSessionTable>();
  auto session = capture::subscribe_capture_session(capture_table, "cap-e2e", "tok-1");
  ASSERT_TRUE(session) << session.error().text();

  std::optional<Json> report = connect_page(fx, *viewer, 20);
  ASSERT_TRUE(report) << viewer->last_report().dump();
  std::uint32_t output_width = 0, output_height = 0;
  std::uint8_t level = 0;
  {
    auto sessions = capture_table.lock();
    ASSERT_TRUE(sessions);
    auto found = (**sessions).find("cap-e2e");
    ASSERT_NE(found, (**sessions).end());
    const auto& feedback = *found->second.state->feedback;
    level = feedback.load_level.load();
    output_width = feedback.output_width.load();
    output_height = feedback.output_height.load();
  }
  // On a loaded machine the load controller may lower the session's level while the
  // page connects, which scales its output below the case's size (never above it);
  // the page may then have decoded a size of an earlier level. At level 0 the session
  // sends the case's own size and the page decodes exactly that.
  const std::pair output{output_width, output_height};
  const std::pair expected{c.output_width, c.output_height};
  const std::pair decoded{(*report)["video"]["frameWidth"].get<std::uint32_t>(),
                          (*report)["video"]["frameHeight"].get<std::uint32_t>()};
  auto within_case = [&](std::pair<std::uint32_t, std::uint32_t> size) {
    return size.first > 0 && size.second > 0 && size.first <= expected.first && size.second <= expected.second;
  };
  if (level == 0) {
    EXPECT_EQ(output, expected);
    EXPECT_EQ(decoded, output);
  } else {
    EXPECT_TRUE(within_case(output)) << output.first << "x" << output.second << " at load level " << int(level);
    EXPECT_TRUE(within_case(decoded)) << decoded.first << "x" << decoded.second << " at load level " << int(level);
  }
  EXPECT_EQ((*report)["track"]["id"], "track-1");

  const Json route_args = {{"id", "route-1"}, {"feedbackToken", "tok-1"}};
  Json stats = testing::json_of(fx.call("main", "get_native_video_stats", route_args));
  EXPECT_EQ(stats["state"], "connected") << stats.dump();
  EXPECT_GE(stats["frames"].get<std::uint64_t>(), 20u);
  EXPECT_GE(stats["keyframes"].get<std::uint64_t>(), 1u);
  EXPECT_TRUE(testing::json_of(fx.call("main", "close_native_video", route_args)).is_null());
  pictures.stop();
  EXPECT_EQ(testing::json_of(fx.call("main", "stop_capture_session", Json{{"sessionId", "cap-e2e"}})), Json(true));
}

}  // namespace
}  // namespace pexolan::native_video
