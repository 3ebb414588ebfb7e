// A 60-second 1920x1080 H.264 capture session at 60 fps on the simulated desktop,
// started through the command table, while the monitor's picture changes every
// 16 ms. Reads the session's frame channel as a subscriber does and prints the
// frames a second delivered at 1920x1080, then the load controller's state from
// get_capture_metrics (its level must stay at full resolution). Beside it, in the
// same run, the bare work the session wraps for each frame: the same pictures
// converted to NV12 and encoded by the software H.264 encoder called directly, as
// ms/frame, with the ratio bare / session (1.0: the session adds nothing to it).
// Then the same session with 1, 4 and 16 native viewers: each a native route's frame
// sender on its own subscription, writing its RTP packets to a counter where a peer
// connection would take them; the process's CPU with each count and the cost of each
// viewer added, so that a cost growing faster than the viewers is seen.
#include "bench_smoke.h"
#include "capture/screen_sources.h"
#include "capture/video_pacer.h"
#include "common/runtime.h"
#include "native_video/native_rtc.h"
#include "platform/win/graphics/d3d11_video.h"
#include "platform/win/machine/machine.h"
#include "platform/win/media/software_h264.h"
#include "../tests/shell/desktop_app_fixture.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>


#include <unistd.h>

#include <algorithm>
#include <optional>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

using pexolan::bench::process_cpu_seconds;

// CPU seconds of this process's runtime worker threads (where the routes' senders
// run), from /proc in clock ticks.
double runtime_workers_cpu_seconds() {
  double ticks = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with("runtime-worker")) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    // After the name: state is field 3, utime field 14 and stime field 15.
    for (int k = 3; k <= 15 && fields >> field; ++k) {
      if (k >= 14) ticks += std::strtod(field.c_str(), nullptr);
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct ViewerFigures {
  double cpu_percent = 0;          // of one core, the whole process
  double senders_cpu_percent = 0;  // of one core, the runtime's workers
  double frames_a_second = 0;      // sent by each viewer's sender, on average
};

// `viewers` native routes' frame senders on the session for `window` (after a warm-up
// in which each waits for its first keyframe), then stopped and waited for.
std::optional<ViewerFigures> native_viewers(Runtime& runtime, capture::CaptureSessionTable& table, int viewers,
                                            std::chrono::milliseconds window) {
  std::vector<std::shared_ptr<native_video::NativeRoute>> routes;
  auto ended = std::make_shared<std::atomic<int>>(0);
  for (int v = 0; v < viewers; ++v) {
    auto subscription = capture::subscribe_capture_session(table, "bench", "tok");
    if (!subscription) return std::nullopt;
    auto route = std::make_shared<native_video::NativeRoute>();
    route->encoder_bitrate = std::make_shared<std::atomic<std::uint32_t>>(8'000'000);
    capture::SharedSession session = subscription->session;
    native_video::FrameSenderArgs args{fmt::format("viewer-{}", v), std::move(subscription->receiver),
                                       session->running_flag(), session->feedback, route, {}};
    args.io.connection_state = [] { return rtc::ConnectionState::Connected; };
    args.io.write = [](const rtc::RtpHeader&, std::span<const std::uint8_t>) { return ok(); };
    args.io.request_refresh = [session] { capture::request_capture_refresh(*session); };
    args.io.emit_signal = [](const OrderedJson&) {};
    args.io.close_route = [route]() -> boost::asio::awaitable<void> {
      route->active->store(false);
      co_return;
    };
    auto sender = [](native_video::FrameSenderArgs a,
                     std::shared_ptr<std::atomic<int>> done) -> boost::asio::awaitable<void> {
      co_await native_video::run_native_frame_sender(std::move(a));
      done->fetch_add(1);
    };
    runtime.spawn(sender(std::move(args), ended));
    routes.push_back(std::move(route));
  }
  std::this_thread::sleep_for(pexolan::bench::pick<std::chrono::milliseconds>(1s, 200ms));
  auto frames = [&] {
    std::uint64_t sum = 0;
    for (const auto& route : routes) sum += route->frames.load();
    return sum;
  };
  const std::uint64_t frames_before = frames();
  const double cpu_before = process_cpu_seconds();
  const double senders_before = runtime_workers_cpu_seconds();
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(window);
  const double cpu = process_cpu_seconds() - cpu_before;
  const double senders = runtime_workers_cpu_seconds() - senders_before;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  const std::uint64_t sent = frames() - frames_before;
  for (const auto& route : routes) route->active->store(false);
  // Each sender sees the flag after its next frame or its 1 s receive limit.
  const auto give_up = Clock::now() + 10s;
  while (ended->load() < viewers && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
  if (ended->load() < viewers) return std::nullopt;
  return ViewerFigures{100.0 * cpu / wall, 100.0 * senders / wall, static_cast<double>(sent) / viewers / wall};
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
  // The same session with native viewers: the session's own cost is in each figure,
  // the difference is what the viewers add.
  std::vector<std::pair<int, ViewerFigures>> viewer_figures;
  {
    Runtime runtime{2, 1};
    for (int viewers : {1, 4, 16}) {
      auto figures =
          native_viewers(runtime, *table, viewers, pexolan::bench::pick<std::chrono::milliseconds>(5s, 300ms));
      if (!figures) {
        fmt::print("native viewers: {} senders did not start or stop\n", viewers);
        break;
      }
      viewer_figures.emplace_back(viewers, *figures);
    }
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
  if (viewer_figures.size() < 3) return 1;
  const ViewerFigures& one = viewer_figures.front().second;
  for (const auto& [viewers, f] : viewer_figures) {
    auto per_added = [&](double all, double first) { return viewers > 1 ? (all - first) / (viewers - 1) : 0.0; };
    const double senders_added = per_added(f.senders_cpu_percent, one.senders_cpu_percent);
    fmt::print("native viewers {:>2}: {:.1f} frames/s sent by each; process CPU {:.1f} % of one core, {:.2f} % more a "
               "viewer beyond the first; the senders' threads {:.2f} %, {:.3f} % more a viewer ({:.1f} us a frame)\n",
               viewers, f.frames_a_second, f.cpu_percent, per_added(f.cpu_percent, one.cpu_percent),
               f.senders_cpu_percent, senders_added,
               f.frames_a_second > 0 ? 1e4 * senders_added / f.frames_a_second : 0.0);
  }
  return 0;
}
