// A whole native route: a capture session started through the dispatcher (its
// capture thread a test backend coding real H.264), create_native_video_offer on it,
// answered by headless Chromium in a page of
// the test's own, candidates through the commands and "native-video-signal"; the
// page decodes at the session's size, sees both channels with their options, its
// greeting reaches the native input entry point, loss brings NACKs and resends.
#include "app_fixture.h"
#include "browser_viewer.h"
#include "h264_capture_backend.h"

#include "native_video/native_rtc.h"
#include "platform/win/machine.h"
#include "remote_control/remote_control_helper.h"
#include "shell/lib_session_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace pexolan::native_video {
namespace {

using namespace std::chrono_literals;
using testing::BrowserViewer;
using testing::ViewerNamespace;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ViewerNamespace);

struct InputSeen {
  std::mutex mutex;
  std::vector<std::tuple<std::string, std::string, std::string, bool, std::string>> frames;
};

TEST(NativeRouteBrowserTest, ChromiumViewerGetsVideoChannelsAndRecoversFromLoss) {
  if (auto why = ViewerNamespace::unavailable()) GTEST_SKIP() << "no network namespace: " << *why;
  testing::H264CaptureBackend backend(testing::H264CaptureBackend::Live{640, 360, 30});
  testing::AppFixture fx;
  capture::CaptureSessionTableOptions capture_options;
  capture_options.machine = std::make_shared<win::Machine>();
  capture_options.backends = backend.backends();
  capture_options.preferred_bridge_port = 0;
  fx.states.manage(std::make_shared<capture::CaptureSessionTable>(std::move(capture_options)));
  fx.states.manage(std::make_shared<NativeRouteTable>(fx.runtime));
  shell::session_log().open(fx.dir / "logs", static_cast<std::uint32_t>(::getpid()), std::chrono::system_clock::now());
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
  InputSeen input;
  remote_control::remote_control_active_flag().store(true);
  seam::set_native_input_handler([&](const std::string& peer, const std::string& media, const std::string& sid,
                                     bool datagram, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(input.mutex);
    input.frames.emplace_back(peer, media, sid, datagram, std::string(bytes.begin(), bytes.end()));
  });

  auto offer = fx.call("main", "create_native_video_offer",
                       Json{{"id", "route-1"}, {"sessionId", "cap-e2e"}, {"feedbackToken", "tok-1"}, {"peerId", "viewer-9"},
                            {"streamId", "stream-1"}, {"trackId", "track-1"}, {"bitrate", 4000000},
                            {"iceServers", Json::array()}, {"relayOnly", false}});
  Json offer_json = testing::json_of(offer);
  ASSERT_TRUE(offer_json.is_string()) << offer_json.dump();
  viewer->offer(offer_json.get<std::string>());
  auto answer = viewer->wait_answer();
  ASSERT_TRUE(answer);
  const Json route_args = {{"id", "route-1"}, {"feedbackToken", "tok-1"}};
  Json with_sdp = route_args;
  with_sdp["sdp"] = *answer;
  EXPECT_TRUE(testing::json_of(fx.call("main", "answer_native_video", with_sdp)).is_null());

  // Candidates both ways through the event and the command, until the page decodes.
  std::size_t events_seen = 0, page_seen = 0;
  auto relay = [&] {
    auto emitted = fx.shell.emitted();
    for (; events_seen < emitted.size(); ++events_seen) {
      const auto& e = emitted[events_seen];
      if (e.event == "native-video-signal" && e.payload["kind"] == "ice") viewer->add_candidate(Json(e.payload["candidate"]));
    }
    for (const Json& c : viewer->page_candidates(page_seen)) {
      ++page_seen;
      Json args = route_args;
      args["candidate"] = c;
      EXPECT_TRUE(testing::json_of(fx.call("main", "add_native_video_ice", args)).is_null());
    }
  };
  std::optional<Json> report;
  for (int i = 0; i < 100 && !report; ++i) {
    relay();
    report = viewer->wait_report([](const Json& r) { return r["video"].is_object() && r["video"]["framesDecoded"].get<int>() >= 30; },
                                 200ms);
  }
  ASSERT_TRUE(report) << viewer->last_report().dump();
  EXPECT_EQ((*report)["video"]["frameWidth"], 640);
  EXPECT_EQ((*report)["video"]["frameHeight"], 360);
  EXPECT_EQ((*report)["track"]["id"], "track-1");

  // The channels as the page sees them, and its greeting at the input entry point.
  report = viewer->wait_report([](const Json& r) { return r["channels"].size() == 2; });
  ASSERT_TRUE(report);
  for (const auto& c : (*report)["channels"]) {
    EXPECT_EQ(c["ordered"], false);
    EXPECT_EQ(c["maxRetransmits"], c["label"] == "kb_rc_datagram" ? 0 : 2);
  }
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(input.mutex);
        int greetings = 0;
        for (auto& [peer, media, sid, datagram, text] : input.frames) {
          if (text == "hello kb_rc_input" && !datagram && peer == "viewer-9" && media == "stream-1" && sid == "cap-e2e") ++greetings;
          if (text == "hello kb_rc_datagram" && datagram) ++greetings;
        }
        if (greetings == 2) return true;
      }
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }()) << input.frames.size() << " " << viewer->last_report().dump();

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

  Json stats = testing::json_of(fx.call("main", "get_native_video_stats", route_args));
  EXPECT_EQ(stats["state"], "connected") << stats.dump();
  EXPECT_GT(stats["frames"].get<std::uint64_t>(), 30u);
  EXPECT_GE(stats["keyframes"].get<std::uint64_t>(), 1u);
  EXPECT_EQ(stats["routeCount"], 1);
  // The route's rebalance wrote the capture session's own encoder-bitrate cell.
  EXPECT_EQ(stats["encoderBitrate"].get<std::uint32_t>(), session->encoder_bitrate->load());
  EXPECT_LE(session->encoder_bitrate->load(), 4000000u);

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
  seam::set_native_input_handler(nullptr);
  remote_control::remote_control_active_flag().store(false);
  EXPECT_EQ(testing::json_of(fx.call("main", "stop_capture_session", Json{{"sessionId", "cap-e2e"}})), Json(true));
}

}  // namespace
}  // namespace pexolan::native_video
