// The audio stream a page gets on the system clock: the application's command layer
// and event gate on the real Chromium shell (headless), a simulated tone on the
// machine's endpoint, and the page listener of tests/audio/audio_page_test.cpp.
// Prints the blocks a second over the stream's own time (from the 20th block, past
// the start, to the last: a block's timestamp is its emission, so a late round only
// bunches blocks at the window's edges) and over the page's wall time, against the
// nominal 100 a second and the target band of 75 to 125, with the load.
//   bench_audio_page [SECONDS]   (10 by default, at least 3)
#include "audio_page_app.h"
#include "bench_smoke.h"
#include "requirements.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace pexolan;
using namespace pexolan::audio::stream_page;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kNominal = 100.0;
constexpr double kLow = 75.0, kHigh = 125.0;
constexpr std::size_t kFirst = 19;

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

std::string judged(double per_second) {
  return per_second > kLow && per_second < kHigh ? "within" : "NOT within";
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : bench::pick(10, 3);
  if (auto missing = pexolan::testing::missing_programs({std::string(webview::kChromiumProgram)})) {
    fmt::print("cannot run: {}\n", *missing);
    return pexolan::testing::missing_exit_code();
  }
  AudioApp app(std::make_shared<win::SystemClock>());
  if (auto failure = start_tone_capture(app)) {
    fmt::print("the capture did not start: {}\n", *failure);
    return 1;
  }
  const auto started = Clock::now();
  const std::size_t at_start = app.eval("window.blocks.length").get<std::size_t>();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto wall = std::chrono::duration<double>(Clock::now() - started).count();
  const Json blocks = app.eval("window.blocks");
  app.end();
  if (!blocks.is_array() || blocks.size() <= kFirst + 1) {
    fmt::print("too few blocks to measure: {}\n", blocks.is_array() ? std::to_string(blocks.size()) : blocks.dump());
    return 1;
  }
  const auto from = blocks[kFirst]["ts"].get<std::int64_t>();
  const auto to = blocks.back()["ts"].get<std::int64_t>();
  if (to <= from) {
    fmt::print("the stream's time did not move: {} to {} us\n", from, to);
    return 1;
  }
  const double stream_rate = static_cast<double>(blocks.size() - 1 - kFirst) * 1e6 / static_cast<double>(to - from);
  const double wall_rate = static_cast<double>(blocks.size() - at_start) / wall;
  std::size_t whole = 0;
  for (const Json& b : blocks) {
    whole += std::abs(b["rms"].get<double>() - kToneAmplitude / std::sqrt(2.0)) < 1e-4 ? 1 : 0;
  }
  fmt::print("audio page stream, {} s on the system clock; load {}\n", seconds, load());
  fmt::print("  blocks a second over the stream's time: {:.1f} (nominal {:.0f}; target {:.0f} to {:.0f}: {})\n",
             stream_rate, kNominal, kLow, kHigh, judged(stream_rate));
  fmt::print("  blocks a second over the page's wall time: {:.1f} ({} blocks in {:.2f} s)\n", wall_rate,
             blocks.size() - at_start, wall);
  fmt::print("  blocks carrying the tone whole: {} of {}\n", whole, blocks.size());
  return 0;
}
