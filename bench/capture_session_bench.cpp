// A 60-second 1920x1080 H.264 capture session at 60 fps on the simulated desktop,
// started through the command table, while the monitor's picture changes every
// 16 ms. Reads the session's frame channel as a subscriber does and prints the
// frames a second delivered at 1920x1080, then the load controller's state from
// get_capture_metrics (its level must stay at full resolution). Beside it, in the
// same run, the bare work the session wraps for each frame: the same pictures
// converted to NV12 and encoded by the software H.264 encoder called directly, as
// ms/frame, with the ratio bare / session (1.0: the session adds nothing to it).
#include "bench_smoke.h"
#include "capture/screen_sources.h"
#include "capture/video_pacer.h"
#include "platform/win/graphics/d3d11_video.h"
#include "platform/win/machine/machine.h"
#include "platform/win/media/software_h264.h"
#include "../tests/shell/desktop_app_fixture.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

using namespace pexolan;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int32_t kWidth = 1920, kHeight = 1080;

// A picture that changes everywhere a little and in one moving block a lot.
win::Image picture(std::uint32_t n) {
  win::Image image = win::Image::filled(kWidth, kHeight, {static_cast<std::uint8_t>(20 + n % 32), 40, 60, 255});
  image.fill(win::Rect::from_size(static_cast<std::int32_t>(n * 13) % (kWidth - 300), 200, 300, 400),
             {240, 200, 10, 255});
  return image;
}

// The bare per-frame work: colour conversion and the software encoder on `frames`
// of the session's pictures, ms/frame (the median, a first keyframe left out).
double bare_encode_ms(int frames) {
  win::SoftwareH264Config config;
  config.width = kWidth;
  config.height = kHeight;
  config.fps = 60;
  config.bitrate = 9'200'000;
  auto encoder = win::SoftwareH264::open(config);
  if (!encoder) return 0;
  const win::VideoColorSpace rgb{true, true, false}, yuv{true, true, true};
  std::vector<std::uint8_t> nv12(std::size_t{kWidth} * kHeight * 3 / 2);
  std::vector<double> times;
  std::size_t sink = 0;
  for (int i = 0; i < frames + 1; ++i) {
    const win::Image image = picture(static_cast<std::uint32_t>(i));
    const auto start = Clock::now();
    win::convert_rgba_to_nv12(image.rgba.data(), kWidth * 4, false, kWidth, kHeight, nv12.data(), kWidth,
                              nv12.data() + std::size_t{kWidth} * kHeight, kWidth, rgb, yuv);
    auto encoded = encoder->encode_nv12(nv12.data(), kWidth, nv12.data() + std::size_t{kWidth} * kHeight, kWidth, i,
                                        i == 0);
    if (encoded) sink += encoded->bytes.size();
    if (i > 0) times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times.empty() || sink == 0 ? 0 : times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments: seconds (60), then "pointer" for a session that asks for the pointer
  // in the video (captureMouse). The backend the session took is printed below.
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : pexolan::bench::pick(60, 1);
  const bool pointer = argc > 2 && std::string_view(argv[2]) == "pointer";
  pexolan::testing::DesktopApp app;
  auto machine = std::make_shared<win::Machine>();
  win::MonitorSettings m;
  m.rect = win::Rect::from_size(0, 0, kWidth, kHeight);
  const auto monitor = machine->add_monitor(m);
  machine->paint_monitor(monitor, picture(0));
  machine->set_cursor_visible(false);
  capture::CaptureSessionTableOptions options;
  options.machine = machine;
  options.preferred_bridge_port = 0;
  auto table = std::make_shared<capture::CaptureSessionTable>(std::move(options));
  app.states.manage(table);
  auto call = [&](std::string_view command, Json args) {
    const shell::CommandSpec* spec = shell::find_command(command);
    return app.call_sync(command, "main", std::move(args), spec->sync);
  };

  auto started = call("start_capture_session", {{"sessionId", "bench"},
                                                {"sourceId", "screen:0"},
                                                {"feedbackToken", "tok"},
                                                {"targetFps", 60},
                                                {"captureMouse", pointer}});
  if (!started) {
    fmt::print("start_capture_session failed: {}\n", started.error().text());
    return 1;
  }
  auto subscription = capture::subscribe_capture_session(*table, "bench", "tok");
  if (!subscription) {
    fmt::print("subscribe failed: {}\n", subscription.error().text());
    return 1;
  }

  std::atomic<bool> done{false};
  std::thread painter([&] {
    std::uint32_t n = 1;
    auto next = Clock::now();
    while (!done.load()) {
      machine->paint_monitor(monitor, picture(n++));
      next += 16ms;
      std::this_thread::sleep_until(next);
    }
  });

  // Warm-up (encoder start, first keyframe), then the measured window.
  const auto warm_until = Clock::now() + pexolan::bench::pick<std::chrono::milliseconds>(2s, 500ms);
  const auto end = warm_until + std::chrono::seconds(seconds);
  std::uint64_t full_size = 0, other_size = 0, ticks = 0, lagged = 0;
  std::uint32_t last_sequence = 0;
  bool measuring = false;
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) break;
    if (!measuring && now >= warm_until) measuring = true;
    auto message = subscription->receiver.recv_for(100ms);
    if (std::holds_alternative<broadcast::Lagged>(message)) {
      if (measuring) ++lagged;
      continue;
    }
    if (!std::holds_alternative<std::shared_ptr<const capture::FrameChannelMessage>>(message)) continue;
    const auto& frame = *std::get<std::shared_ptr<const capture::FrameChannelMessage>>(message);
    if (capture::recognise_frame_message(frame) == capture::FrameMessageType::RepeatTick) {
      if (measuring) ++ticks;
      continue;
    }
    auto packet = capture::read_video_frame_packet(frame.bytes);
    if (!packet || packet->sequence == last_sequence) continue;  // a re-sent frame is no new frame
    last_sequence = packet->sequence;
    if (!measuring) continue;
    if (packet->width == static_cast<std::uint32_t>(kWidth) && packet->height == static_cast<std::uint32_t>(kHeight))
      ++full_size;
    else
      ++other_size;
  }
  done.store(true);
  painter.join();

  const Json metrics = pexolan::testing::reply_json(call("get_capture_metrics", {{"sessionId", "bench"}}));
  (void)call("stop_capture_session", {{"sessionId", "bench"}, {"feedbackToken", "tok"}});
  const double fps = static_cast<double>(full_size) / seconds;
  fmt::print("1920x1080 H.264 session, {} s at 60 fps: {:.2f} new frames/s at 1920x1080 (target >= 57), "
             "{} at another size, {} repeat ticks, {} lag reports\n",
             seconds, fps, other_size, ticks, lagged);
  const Json& load = metrics["load"];
  fmt::print("load controller: effective_fps {} resolution_scale_percent {} output {}x{} adjustments {} reason {}\n",
             load["effective_fps"].dump(), load["resolution_scale_percent"].dump(), load["output_width"].dump(),
             load["output_height"].dump(), load["adjustments"].dump(), load["reason"].dump());
  fmt::print("session: capture_backend {} images {} nvenc_images {} encode {:.3f} ms/frame processing {:.3f} ms/frame "
             "gated {} missed_deadlines {}\n",
             metrics["capture_backend"].dump(), metrics["images"].dump(), metrics["nvenc_images"].dump(),
             metrics["nvenc_us"].get<double>() / 1000.0 / std::max(1.0, metrics["nvenc_images"].get<double>()),
             metrics["processing_us"].get<double>() / 1000.0 / std::max(1.0, metrics["images"].get<double>()),
             metrics["gated"].dump(), metrics["missed_deadlines"].dump());
  const double session_ms =
      metrics["processing_us"].get<double>() / 1000.0 / std::max(1.0, metrics["images"].get<double>());
  const double bare_ms = bare_encode_ms(pexolan::bench::pick(120, 4));
  fmt::print("bare NV12 conversion + software encode of the same pictures: {:.3f} ms/frame; "
             "ratio {:.2f} (bare / session processing)\n",
             bare_ms, session_ms > 0 ? bare_ms / session_ms : 0.0);
  return 0;
}
