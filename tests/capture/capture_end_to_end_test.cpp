// A capture session started through the command table on a simulated monitor whose
// picture changes: an outside WebSocket client (Node's ws) reads the frames from the
// loopback video bridge, the H.264 packets become an Annex B file and the JPEG
// images a file each, and ffmpeg decodes them to the monitor's size and picture.
#include "capture/screen_sources.h"
#include "capture/video_pacer.h"
#include "platform/win/machine/machine.h"
#include "../shell/desktop_app_fixture.h"
#include "fixtures.h"
#include "media_decode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <thread>

namespace pexolan::capture {
namespace {

using namespace std::chrono_literals;
constexpr std::int32_t kWidth = 640;
constexpr std::int32_t kHeight = 360;

win::Image picture(std::uint32_t n) {
  win::Image image;
  image.width = kWidth;
  image.height = kHeight;
  image.rgba = testing::moving_frame(kWidth, kHeight, n);
  return image;
}

class CaptureEndToEnd : public ::testing::Test {
 protected:
  CaptureEndToEnd() {
    win::MonitorSettings m;
    m.rect = win::Rect::from_size(0, 0, kWidth, kHeight);
    monitor_ = machine_->add_monitor(m);
    machine_->paint_monitor(monitor_, picture(1));
    machine_->set_cursor_visible(false);
    CaptureSessionTableOptions options;
    options.machine = machine_;
    options.preferred_bridge_port = 0;
    table_ = std::make_shared<CaptureSessionTable>(std::move(options));
    app_.states.manage(table_);
  }
  ~CaptureEndToEnd() override {
    (void)call("stop_native_screen_capture", Json::object());
    table_->reaper().join_all();
  }

  Result<shell::CommandReply> call(std::string_view command, Json args) {
    const shell::CommandSpec* spec = shell::find_command(command);
    EXPECT_NE(spec, nullptr);
    return app_.call_sync(command, "main", std::move(args), spec->sync);
  }
  Json answer(std::string_view command, Json args = Json::object()) {
    return testing::reply_json(call(command, std::move(args)));
  }

  // Starts the session, reads `count` frames through the bridge while the picture
  // changes once, and returns them.
  std::vector<std::vector<std::uint8_t>> stream(std::size_t count) {
    EXPECT_EQ(answer("start_capture_session", {{"sessionId", "e2e"},
                                                {"sourceId", "screen:0"},
                                                {"feedbackToken", "tok"},
                                                {"targetFps", 30}}),
              Json(true));
    std::uint16_t port = 0;
    pexolan::testing::eventually([&] { return (port = answer("get_video_ws_port").get<std::uint16_t>()) != 0; },
                                 30s);
    const std::string token = answer("get_video_ws_token").get<std::string>();
    testing::TempDir dir;
    const auto file = dir / "frames.bin";
    const std::string source = PEXOLAN_SOURCE_DIR;
    std::atomic<bool> done{false};
    std::thread painter([this, &done] {
      auto stats = [this] {
        auto sessions = table_->lock();
        auto found = (**sessions).find("e2e");
        return found == (**sessions).end() ? std::uint64_t{0} : found->second.state->stats->images.load();
      };
      // The first picture is grabbed before the second is painted, so the stream
      // holds a change.
      pexolan::testing::eventually([&] { return stats() >= 1; }, 30s);
      machine_->paint_monitor(monitor_, picture(7));
      // As the page does once it listens: ask for a keyframe.
      while (!done.load()) {
        (void)call("control_capture_encoder", {{"sessionId", "e2e"}, {"feedbackToken", "tok"}, {"disable", false}});
        std::this_thread::sleep_for(100ms);
      }
    });
    auto client = testing::run_process(
        "/usr/bin/node",
        {source + "/tests/capture/video_stream_client.cjs", std::to_string(port), token + ":e2e",
         std::to_string(count), file.string()},
        {{"NODE_PATH", source + "/tests/node/node_modules"}}, {}, 30s);
    done.store(true);
    painter.join();
    EXPECT_EQ(client.exit_code, 0) << client.out << client.err;
    return testing::read_recorded_frames(testing::read_file(file));
  }

  testing::DesktopApp app_;
  std::shared_ptr<win::Machine> machine_ = std::make_shared<win::Machine>();
  win::Hmonitor monitor_{};
  std::shared_ptr<CaptureSessionTable> table_;
};

TEST_F(CaptureEndToEnd, H264FromTheBridgeDecodesToTheMonitorPicture) {
  const auto records = stream(16);
  ASSERT_EQ(records.size(), 16u);
  std::vector<std::uint8_t> annex_b;
  std::uint32_t last_sequence = 0;
  bool first_key = false;
  for (const auto& record : records) {
    auto packet = read_video_frame_packet(record);
    ASSERT_TRUE(packet) << "not a video packet";
    EXPECT_EQ(packet->width, static_cast<std::uint32_t>(kWidth));
    if (!first_key && !packet->keyframe) continue;  // joined mid-stream: wait for a keyframe
    first_key = true;
    if (packet->sequence <= last_sequence) continue;  // a re-sent frame
    last_sequence = packet->sequence;
    annex_b.insert(annex_b.end(), packet->payload.begin(), packet->payload.end());
  }
  EXPECT_TRUE(first_key);
  auto decoded = testing::ffmpeg_decode(annex_b, "h264", kWidth, kHeight);
  ASSERT_FALSE(decoded.frames.empty()) << decoded.error;
  EXPECT_EQ(decoded.width, static_cast<std::uint32_t>(kWidth));
  EXPECT_EQ(decoded.height, static_cast<std::uint32_t>(kHeight));
  // The painted picture reaches the stream (the frames before it show the first one).
  double best = 0;
  for (const auto& frame : decoded.frames) best = std::max(best, testing::psnr_rgb(frame, picture(7).rgba));
  EXPECT_GT(best, 30.0);
}

TEST_F(CaptureEndToEnd, JpegSessionFromTheBridgeDecodesToTheMonitorPicture) {
  testing::ScopedEnv nvenc("KIMBRASK_NATIVE_NVENC", "0");
  testing::ScopedEnv mf("KIMBRASK_NATIVE_MF", "0");
  const auto records = stream(12);
  ASSERT_EQ(records.size(), 12u);
  double best = 0;
  for (const auto& record : records) {
    ASSERT_EQ(recognise_frame_message(FrameChannelMessage::Kind::Binary, record), FrameMessageType::JpegImage);
    auto decoded = testing::ffmpeg_decode(record, "mjpeg", kWidth, kHeight);
    ASSERT_EQ(decoded.frames.size(), 1u) << decoded.error;
    EXPECT_EQ(decoded.width, static_cast<std::uint32_t>(kWidth));
    best = std::max(best, testing::psnr_rgb(decoded.frames[0], picture(7).rgba));
  }
  // The painted picture reaches the stream (the frames before it show the first one).
  EXPECT_GT(best, 30.0);
}

}  // namespace
}  // namespace pexolan::capture

namespace pexolan::capture {
namespace {

TEST_F(CaptureEndToEnd, SourceListsAnswerThroughTheCommandTable) {
  const Json monitors = answer("list_monitors_fast");
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0]["id"], "screen:0");
  EXPECT_EQ(monitors[0]["width"], kWidth);
  EXPECT_EQ(monitors[0]["isPrimary"], true);
  const Json sources = answer("list_screen_sources");
  ASSERT_EQ(sources["monitors"].size(), 1u);
  EXPECT_EQ(sources["monitors"][0]["name"], "Monitor 1 (Principal)");
  EXPECT_TRUE(sources["monitors"][0]["thumbnail"].get<std::string>().starts_with("data:image/jpeg;base64,"));
  EXPECT_TRUE(sources["windows"].empty());
}

}  // namespace
}  // namespace pexolan::capture
