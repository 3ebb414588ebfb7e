// A whole native route: create_native_video_offer through the dispatcher on a
// capture session fed with real H.264, answered by headless Chromium in a page of
// the test's own, candidates through the commands and "native-video-signal"; the
// page decodes at the session's size, sees both channels with their options, its
// greeting reaches the native input entry point, loss brings NACKs and resends.
#include "app_fixture.h"
#include "browser_viewer.h"
#include "h264_source.h"

#include "native_video/native_rtc.h"
#include "shell/lib_session_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace pexolan::native_video {
namespace {

using namespace std::chrono_literals;
using testing::BrowserViewer;
using testing::ViewerNamespace;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ViewerNamespace);

// Real H.264 into the stand-in capture session: a keyframe whenever the refresh
// flag is set, VideoFramePacket headers stamped with the session's clock.
class FrameSource {
 public:
  FrameSource(std::shared_ptr<seam::CaptureSession> session, int width, int height)
      : session_(std::move(session)), source_(width, height, 30), thread_([this] { run(); }) {}
  ~FrameSource() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    std::uint32_t sequence = 1;
    while (!stop_) {
      const bool key = session_->refresh->exchange(false) || sequence == 1;
      auto frame = source_.next(key);
      const auto ts = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - session_->feedback->start)
              .count());
      std::vector<std::uint8_t> m = {'K', 'B', 'N', 'V', 1, static_cast<std::uint8_t>(frame.keyframe ? 1 : 0), 0, 0};
      for (std::uint32_t v : {static_cast<std::uint32_t>(source_.width()), static_cast<std::uint32_t>(source_.height()),
                              sequence++, static_cast<std::uint32_t>(ts), static_cast<std::uint32_t>(ts >> 32)}) {
        for (int i = 0; i < 4; ++i) m.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
      }
      m.insert(m.end(), frame.annex_b.begin(), frame.annex_b.end());
      session_->frames.send(seam::FrameMessage{true, std::move(m), {}});
      std::this_thread::sleep_for(33ms);
    }
  }
  std::shared_ptr<seam::CaptureSession> session_;
  testing::H264Source source_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct InputSeen {
  std::mutex mutex;
  std::vector<std::tuple<std::string, std::string, std::string, bool, std::string>> frames;
};

TEST(NativeRouteBrowserTest, ChromiumViewerGetsVideoChannelsAndRecoversFromLoss) {
  if (auto why = ViewerNamespace::unavailable()) GTEST_SKIP() << "no network namespace: " << *why;
  testing::AppFixture fx;
  fx.states.manage(std::make_shared<NativeRouteTable>(fx.runtime));
  shell::session_log().open(fx.dir / "logs", static_cast<std::uint32_t>(::getpid()), std::chrono::system_clock::now());
  auto started = BrowserViewer::start();
  ASSERT_TRUE(started) << started.error().text();
  auto viewer = std::move(*started);

  auto session = seam::start_capture_session("cap-e2e", "tok-1");
  session->feedback->effective_fps = 30;
  session->feedback->output_width = 640;
  session->feedback->output_height = 360;
  InputSeen input;
  seam::set_remote_control_active(true);
  seam::set_native_input_handler([&](const std::string& peer, const std::string& media, const std::string& sid,
                                     bool datagram, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(input.mutex);
    input.frames.emplace_back(peer, media, sid, datagram, std::string(bytes.begin(), bytes.end()));
  });
  FrameSource frames(session, 640, 360);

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

  Json stats = testing::json_of(fx.call("main", "get_native_video_stats", route_args));
  EXPECT_EQ(stats["state"], "connected") << stats.dump();
  EXPECT_GT(stats["frames"].get<std::uint64_t>(), 30u);
  EXPECT_GE(stats["keyframes"].get<std::uint64_t>(), 1u);
  EXPECT_EQ(stats["routeCount"], 1);
  EXPECT_EQ(stats["encoderBitrate"].get<std::uint32_t>(), session->encoder_bitrate->load());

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
  seam::stop_capture_session("cap-e2e");
}

}  // namespace
}  // namespace pexolan::native_video
