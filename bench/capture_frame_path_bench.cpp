// The frame path's added latency at 1920x1080, H.264: from a content change on the
// simulated monitor to the packet on the frame channel (duplication, composition,
// frame handler with NVENC, hand-off), against the same stand-in steps chained by
// hand in the same run (duplication and composition, then NVENC on the texture).
// Prints median and p99 of both and the difference, and the path against its own
// encode step (colour conversion and x264) timed per frame on the same frames.
#include "bench_smoke.h"
#include "capture/screen_sources_frame.h"
#include "capture/video_dxgi.h"
#include "capture/video_nvenc.h"
#include "platform/win/machine/clock.h"
#include "platform/win/machine/machine.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

using namespace pexolan;
using namespace pexolan::capture;
using Clock = std::chrono::steady_clock;

namespace {

const int kFrames = pexolan::bench::pick(300, 20);
constexpr std::int32_t kWidth = 1920, kHeight = 1080;

win::Image picture(int n) {
  win::Image image = win::Image::filled(kWidth, kHeight, {20, 40, 60, 255});
  image.fill(win::Rect::from_size((n * 37) % (kWidth - 200), 100, 200, 300), {240, 200, 10, 255});
  return image;
}

struct Stats {
  double median, p99;
};
Stats summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

}  // namespace

int main() {
  auto machine = std::make_shared<win::Machine>();
  win::MonitorSettings m;
  m.rect = win::Rect::from_size(0, 0, kWidth, kHeight);
  const auto monitor = machine->add_monitor(m);
  machine->set_cursor_visible(false);

  // The frame path.
  auto duplicator = open_desktop_duplication(machine, monitor);
  if (!duplicator) return 1;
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
  if (!handler) return 1;
  // The same stand-in steps by hand, on a second duplication of the same monitor.
  auto baseline_dup = open_desktop_duplication(machine, monitor);
  if (!baseline_dup) return 1;
  auto sequence = std::make_shared<std::atomic<std::uint32_t>>(0);
  NvencSlot slot(sequence);

  // Interleaved, so both see the same machine load.
  std::vector<double> path_ms, baseline_ms, encode_ms;
  for (int i = 0; i < kFrames; ++i) {
    const auto next_slot = Clock::now() + std::chrono::milliseconds(17);
    machine->paint_monitor(monitor, picture(i));
    {
      const auto t0 = Clock::now();
      auto frame = acquire_composed_frame(*duplicator, false);
      if (!frame || !std::holds_alternative<std::shared_ptr<win::Texture2D>>(*frame)) return 1;
      auto& texture = std::get<std::shared_ptr<win::Texture2D>>(*frame);
      const std::uint64_t encode_before = c.session->stats->nvenc_us.load();
      if (!handle_captured_frame(*handler, *duplicator->device, *duplicator->context, *texture, kWidth, kHeight))
        return 1;
      auto message = rx.try_recv();
      if (!std::holds_alternative<std::shared_ptr<const FrameChannelMessage>>(message)) return 1;
      path_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      encode_ms.push_back(static_cast<double>(c.session->stats->nvenc_us.load() - encode_before) / 1000.0);
      // The CPU stand-ins are far slower than a GPU, which the load controller would
      // answer by lowering the resolution; the measurement keeps full size.
      c.session->feedback->load_level.store(0);
      c.session->feedback->effective_fps.store(60);
      handler->load = load_controller_for(*c.session->feedback);
    }
    {
      const auto t0 = Clock::now();
      auto frame = acquire_composed_frame(*baseline_dup, false);
      if (!frame || !std::holds_alternative<std::shared_ptr<win::Texture2D>>(*frame)) return 1;
      auto& texture = std::get<std::shared_ptr<win::Texture2D>>(*frame);
      auto packet =
          encode_with_nvenc(slot, *baseline_dup->device, *texture, kWidth, kHeight, 60, 8'000'000, 0, i == 0);
      if (!packet) return 1;
      baseline_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::this_thread::sleep_until(std::max(next_slot, Clock::now()));  // keeps the handler's 60 fps gate open
  }

  const Stats path = summarize(path_ms), base = summarize(baseline_ms), encode_step = summarize(encode_ms);
  fmt::print("frame path 1920x1080 H.264: median {:.3f} ms  p99 {:.3f} ms\n", path.median, path.p99);
  fmt::print("steps by hand:              median {:.3f} ms  p99 {:.3f} ms\n", base.median, base.p99);
  fmt::print("added by the frame path:    median {:.3f} ms (target < 1 ms)  ratio {:.3f}\n", path.median - base.median,
             path.median / base.median);
  fmt::print("encode step in the path:     median {:.3f} ms  p99 {:.3f} ms\n", encode_step.median, encode_step.p99);
  fmt::print("frame path / encode step:   median ratio {:.3f} (target <= 2), frame path median {:.3f} ms (target <= 10)\n",
             path.median / encode_step.median, path.median);
  fmt::print("frame path p99 / median:    {:.3f} (target <= 3)\n", path.p99 / path.median);
  const double encode = c.session->stats->nvenc_us.load() / 1000.0 / kFrames;
  const double all = c.session->stats->processing_us.load() / 1000.0 / kFrames;
  fmt::print("inside the handler per frame: encode {:.3f} ms, all {:.3f} ms, beyond the encode {:.3f} ms\n", encode,
             all, all - encode);
  return 0;
}
