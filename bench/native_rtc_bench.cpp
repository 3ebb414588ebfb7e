// The route's send path: RFC 6184 payloads of real 1080p H.264 against a memcpy of
// the same bytes (target: at least half of memcpy's rate), and frame-to-wire time
// per frame (payloads plus RTP packets written), median and p99, printed as ratios
// measured in the same run.
#include "bench_smoke.h"
#include "h264_source.h"

#include "platform/rtc/h264_payloader.h"
#include "platform/rtc/rtp.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  using namespace pexolan;
  testing::H264Source source(1920, 1080, 60, 12000);
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t total = 0;
  const int count = pexolan::bench::pick(120, 4);
  for (int i = 0; i < count; ++i) {
    frames.push_back(source.next(i % 60 == 0).annex_b);
    total += frames.back().size();
  }
  const rtc::H264Payloader payloader(1188);
  const int rounds = pexolan::bench::pick(20, 1);

  std::vector<std::uint8_t> sink(1 << 24);
  auto start = Clock::now();
  std::size_t guard = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& f : frames) {
      std::memcpy(sink.data(), f.data(), f.size());
      guard += sink[f.size() / 2];
    }
  }
  const double memcpy_s = seconds_of(Clock::now() - start);

  rtc::H264Payloads payloads;  // reused frame after frame, as the route's sender does
  start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& f : frames) {
      (void)payloader.payload_into(f, payloads);
      guard += payloads.size();
    }
  }
  const double payload_s = seconds_of(Clock::now() - start);

  std::vector<double> per_frame_us;
  std::uint16_t seq = 0;
  for (int r = 0; r < pexolan::bench::pick(5, 1); ++r) {
    for (const auto& f : frames) {
      const auto t0 = Clock::now();
      auto payloads = payloader.payload(f);
      for (std::size_t i = 0; i < payloads->size(); ++i) {
        rtc::RtpHeader h{102, seq++, 90000, 1, i + 1 == payloads->size(), {}};
        if (i == 0) h.extensions.push_back(rtc::playout_delay_extension(0, 0));
        guard += serialize_rtp(h, (*payloads)[i])->size();
      }
      per_frame_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  std::sort(per_frame_us.begin(), per_frame_us.end());
  const double mb = static_cast<double>(total) * rounds / 1e6;
  fmt::print("frames: {} of 1920x1080 H.264, {:.1f} KB average\n", frames.size(), total / 1e3 / frames.size());
  fmt::print("memcpy:     {:8.1f} MB/s\n", mb / memcpy_s);
  fmt::print("payloader:  {:8.1f} MB/s  ratio to memcpy {:.2f} (target >= 0.5)\n", mb / payload_s, memcpy_s / payload_s);
  fmt::print("frame to RTP packets: median {:.1f} us, p99 {:.1f} us (budget at 60 fps: 16667 us)\n",
             per_frame_us[per_frame_us.size() / 2], per_frame_us[per_frame_us.size() * 99 / 100]);
  return guard == 0 ? 1 : 0;
}
