// The frame path's added latency at 1920x1080, H.264: from a content change on the
// simulated monitor to the packet on the frame channel (duplication, composition,
// frame handler with NVENC, hand-off), against the same stand-in steps chained by
// hand in the same run (duplication and composition, then NVENC on the texture).
// Prints median and p99 of both and the difference, and the path against its own
// encode step (colour conversion and x264) timed per frame on the same frames. Then
// the same path at 1280x720, 1920x1080, 2560x1440 and 3840x2160, each as time per
// megapixel beside the steps by hand, so that a cost growing faster than the pixels
// is seen.
#include "bench_smoke.h"
#include "capture/screen_sources_frame.h"
#include "capture/video_dxgi.h"
#include "capture/video_nvenc.h"
#include "platform/win/machine/clock.h"
#include "platform/win/machine/machine.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

using namespace pexolan;
using namespace pexolan::capture;
using Clock = std::chrono::steady_clock;

namespace {

const int kFrames = pexolan::bench::pick(300, 20);
const int kScalingFrames = pexolan::bench::pick(60, 3);
constexpr std::int32_t kWidth = 1920, kHeight = 1080;

win::Image picture(int n, std::int32_t width, std::int32_t height) {
  win::Image image = win::Image::filled(width, height, {20, 40, 60, 255});
  image.fill(win::Rect::from_size((n * 37) % (width - 200), 100, 200, 300), {240, 200, 10, 255});
  return image;
}

struct Stats {
  double median, p99;
};
Stats summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// The frame path and the steps by hand on `frames` pictures of width x height, in
// turn; the handler's own encode and processing times per frame beside them.
struct PathTimes {
  std::vector<double> path_ms, baseline_ms, encode_ms;
  double handler_encode_ms = 0, handler_all_ms = 0;
};

std::optional<PathTimes> measure(std::int32_t width, std::int32_t height, int frames) {
  auto machine = std::make_shared<win::Machine>();
  win::MonitorSettings m;
  m.rect = win::Rect::from_size(0, 0, width, height);
  const auto monitor = machine->add_monitor(m);
  machine->set_cursor_visible(false);

  // The frame path.
  auto duplicator = open_desktop_duplication(machine, monitor);
  if (!duplicator) return std::nullopt;
  auto [tx, rx] = broadcast::channel<FrameChannelMessage>(64);
  CaptureSessionSetup setup;
  setup.session_id = "bench";
  setup.clock = std::make_shared<win::SystemClock>();
  setup.wishes.nvenc_requested = true;
  setup.legacy_pacing = true;  // straight to the channel: no pacer grid in the measurement
  CaptureThreadContext c;
  c.session = std::make_shared<CaptureSessionState>(std::move(setup));
  c.session->encoder_bitrate.store(8'000'000);
  c.frame_sender = tx;
  auto handler = create_frame_handler(c, 60, 90);
  if (!handler) return std::nullopt;
  // The same stand-in steps by hand, on a second duplication of the same monitor.
  auto baseline_dup = open_desktop_duplication(machine, monitor);
  if (!baseline_dup) return std::nullopt;
  auto sequence = std::make_shared<std::atomic<std::uint32_t>>(0);
  NvencSlot slot(sequence);

  // Interleaved, so both see the same machine load.
  PathTimes t;
  for (int i = 0; i < frames; ++i) {
    const auto next_slot = Clock::now() + std::chrono::milliseconds(17);
    machine->paint_monitor(monitor, picture(i, width, height));
    {
      const auto t0 = Clock::now();
      auto frame = acquire_composed_frame(*duplicator, false);
      if (!frame || !std::holds_alternative<std::shared_ptr<win::Texture2D>>(*frame)) return std::nullopt;
      auto& texture = std::get<std::shared_ptr<win::Texture2D>>(*frame);
      const std::uint64_t encode_before = c.session->stats->nvenc_us.load();
      if (!handle_captured_frame(*handler, *duplicator->device, *duplicator->context, *texture, width, height))
        return std::nullopt;
      auto message = rx.try_recv();
      if (!std::holds_alternative<std::shared_ptr<const FrameChannelMessage>>(message)) return std::nullopt;
      t.path_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      t.encode_ms.push_back(static_cast<double>(c.session->stats->nvenc_us.load() - encode_before) / 1000.0);
      // The CPU stand-ins are far slower than a GPU, which the load controller would
      // answer by lowering the resolution; the measurement keeps full size.
      c.session->feedback->load_level.store(0);
      c.session->feedback->effective_fps.store(60);
      handler->load = load_controller_for(*c.session->feedback);
    }
    {
      const auto t0 = Clock::now();
      auto frame = acquire_composed_frame(*baseline_dup, false);
      if (!frame || !std::holds_alternative<std::shared_ptr<win::Texture2D>>(*frame)) return std::nullopt;
      auto& texture = std::get<std::shared_ptr<win::Texture2D>>(*frame);
      auto packet =
          encode_with_nvenc(slot, *baseline_dup->device, *texture, width, height, 60, 8'000'000, 0, i == 0);
      if (!packet) return std::nullopt;
      t.baseline_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::this_thread::sleep_until(std::max(next_slot, Clock::now()));  // keeps the handler's 60 fps gate open
  }

  t.handler_encode_ms = c.session->stats->nvenc_us.load() / 1000.0 / frames;
  t.handler_all_ms = c.session->stats->processing_us.load() / 1000.0 / frames;
  return t;
}

}  // namespace

int main() {
  auto measured = measure(kWidth, kHeight, kFrames);
  if (!measured) return 1;
  const PathTimes& t = *measured;
  const Stats path = summarize(t.path_ms), base = summarize(t.baseline_ms), encode_step = summarize(t.encode_ms);
  fmt::print("frame path 1920x1080 H.264: median {:.3f} ms  p99 {:.3f} ms\n", path.median, path.p99);
  fmt::print("steps by hand:              median {:.3f} ms  p99 {:.3f} ms\n", base.median, base.p99);
  fmt::print("added by the frame path:    median {:.3f} ms (target < 1 ms)  ratio {:.3f}\n", path.median - base.median,
             path.median / base.median);
  fmt::print("encode step in the path:     median {:.3f} ms  p99 {:.3f} ms\n", encode_step.median, encode_step.p99);
  fmt::print("frame path / encode step:   median ratio {:.3f} (target <= 2), frame path median {:.3f} ms (target <= 10)\n",
             path.median / encode_step.median, path.median);
  fmt::print("frame path p99 / median:    {:.3f} (target <= 3)\n", path.p99 / path.median);
  fmt::print("inside the handler per frame: encode {:.3f} ms, all {:.3f} ms, beyond the encode {:.3f} ms\n",
             t.handler_encode_ms, t.handler_all_ms, t.handler_all_ms - t.handler_encode_ms);

  // Scaling: the cost per megapixel at each size.
  fmt::print("scaling ({} frames a size): frame path and steps by hand, median per frame and per megapixel\n",
             kScalingFrames);
  double first_per_mp = 0;
  constexpr std::pair<std::int32_t, std::int32_t> kSizes[] = {{1280, 720}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
  for (const auto& [w, h] : kSizes) {
    auto scaled = measure(w, h, kScalingFrames);
    if (!scaled) {
      fmt::print("  {}x{}: the path failed\n", w, h);
      return 1;
    }
    const double mp = static_cast<double>(w) * h / 1e6;
    const Stats p = summarize(scaled->path_ms), b = summarize(scaled->baseline_ms);
    const double per_mp = p.median / mp;
    if (first_per_mp == 0) first_per_mp = per_mp;
    fmt::print("  {}x{} ({:.2f} MP): path {:.3f} ms = {:.3f} ms/MP, by hand {:.3f} ms = {:.3f} ms/MP; "
               "per MP against 720p {:.2f}\n",
               w, h, mp, p.median, per_mp, b.median, b.median / mp, per_mp / first_per_mp);
  }
  return 0;
}
