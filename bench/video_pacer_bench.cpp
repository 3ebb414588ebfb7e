// The frame pacer's added latency at a fixed 60 fps: frames are submitted on a 60 fps
// schedule to a running pacer thread, and the time from submission to arrival on the
// frame channel is measured. Prints median and p99 for JPEG frames (released on the
// grid) and H.264 packets (released at the next step), each beside the bare frame
// channel in the same run (the same frames on the same schedule sent on it straight
// from the submitting thread, which is what the pacer wraps), with the ratio of the
// two medians (bare / paced: 1.0 would mean the pacer adds nothing).
#include "bench_smoke.h"
#include "capture/screen_sources.h"
#include "capture/video_pacer.h"
#include "platform/win/machine/clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

using namespace pexolan::capture;
using Clock = std::chrono::steady_clock;

namespace {

const int kFrames = pexolan::bench::pick(300, 20);

enum class Path { Paced, Bare };

std::vector<double> measure(bool packets, Path path) {
  auto clock = std::make_shared<pexolan::win::SystemClock>();
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto pacer = std::make_shared<CapturePacer>(60);
  auto feedback = std::make_shared<CaptureFeedback>(std::nullopt, clock, 60, 0, 0);
  auto stats = std::make_shared<CaptureStats>(true);
  auto [sender, receiver] = pexolan::broadcast::channel<FrameChannelMessage>(kFrameChannelCapacity);
  const auto start = clock->now();
  // The bare channel has no pacer thread beside it.
  std::thread thread;
  if (path == Path::Paced) {
    thread = std::thread([&, sender = sender]() mutable {
      run_capture_pacer(running, pacer, feedback, stats, sender, clock, start);
    });
  }
  std::vector<double> latencies_ms;
  const auto period = std::chrono::nanoseconds(16'666'667);
  auto next = Clock::now() + period;
  for (int i = 0; i < kFrames; ++i) {
    std::this_thread::sleep_until(next);
    next += period;
    const FrameBytes payload = {0, 0, 0, 1, 0x65, static_cast<std::uint8_t>(i)};
    auto frame = std::make_shared<const FrameBytes>(
        packets ? build_video_frame_packet(payload, 64, 64, static_cast<std::uint32_t>(i + 1), 0, false)
                : FrameBytes{0xFF, 0xD8, static_cast<std::uint8_t>(i)});
    const auto submitted = Clock::now();
    if (path == Path::Paced) {
      submit_encoded_frame(*pacer, frame, micros_since(start, submitted), false, *running, sender, *stats);
    } else {
      sender.send(FrameChannelMessage::binary(*frame));
    }
    for (;;) {  // skip ticks and re-sends until this frame arrives
      auto got = receiver.recv_for(std::chrono::seconds(1));
      auto* message = std::get_if<pexolan::broadcast::Message<FrameChannelMessage>>(&got);
      if (!message) break;
      if ((*message)->bytes == *frame) {
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - submitted).count());
        break;
      }
    }
  }
  running->store(false);
  if (thread.joinable()) thread.join();
  std::sort(latencies_ms.begin(), latencies_ms.end());
  return latencies_ms;
}

double median_of(const std::vector<double>& sorted) { return sorted[sorted.size() / 2]; }
double p99_of(const std::vector<double>& sorted) { return sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)]; }

void report(const char* name, bool packets) {
  const auto paced = measure(packets, Path::Paced);
  const auto bare = measure(packets, Path::Bare);
  if (paced.empty() || bare.empty()) {
    fmt::print("{}: no frame arrived\n", name);
    return;
  }
  // JPEG frames wait for the grid by design: their added median is up to a period.
  fmt::print("{}: {} frames, median {:.3f} ms, p99 {:.3f} ms; bare channel median {:.3f} ms, p99 {:.3f} ms; "
             "added {:.3f} ms, ratio {:.4f}\n",
             name, paced.size(), median_of(paced), p99_of(paced), median_of(bare), p99_of(bare),
             median_of(paced) - median_of(bare), median_of(bare) / median_of(paced));
}

}  // namespace

int main() {
  report("JPEG frames (grid)", false);
  report("H.264 packets (next step)", true);
  return 0;
}
