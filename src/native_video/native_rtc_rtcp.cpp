// RTCP feedback: keyframes on PLI/FIR, the route's cap from receiver reports.
#include "native_video/native_rtc.h"

namespace pexolan::native_video {

// Steers a route from RTCP feedback: loss and delay in receiver reports move its bitrate cap, and
// picture loss or intra requests ask for a keyframe. The loop reads a batch, works on a local cap,
// stores it and rebalances if the stored value changed. A report counts by its worst block: high
// delay or loss cuts the cap by a fifth, low loss raises it, anything between holds it. The lowest
// round trip lives in the state, which must persist between reports.
std::uint32_t apply_receiver_report(RtcpFeedbackState& state, const rtc::ReceiverReport& report, std::uint32_t cap,
                                    std::uint32_t budget, std::chrono::system_clock::time_point wall_now) {
  std::uint8_t loss = 0;
  for (const auto& block : report.blocks) loss = std::max(loss, block.fraction_lost);
  std::optional<double> rtt;
  for (const auto& block : report.blocks) {
    if (block.last_sr == 0) continue;
    auto now = rtc::ntp_middle_32(wall_now);
    if (!now) continue;
    // Unsigned wrap-around keeps this right when the 16.16 clock rolls over. A slightly negative
    // result becomes huge and is dropped by the 10-second test.
    const std::uint32_t diff = *now - block.last_sr - block.delay_since_last_sr;
    const double r = static_cast<double>(diff) / 65536.0;
    if (r > 10.0) continue;
    rtt = rtt ? std::max(*rtt, r) : r;
  }
  if (rtt) state.min_rtt = std::min(state.min_rtt, *rtt);
  // Both margins must be exceeded: with a minimum of 0.02 s the limit is 0.10 s, with 0.2 s it is
  // 0.32 s.
  if (rtt && *rtt > state.min_rtt + 0.08 && *rtt > state.min_rtt * 1.6) {
    cap = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{cap} * 80, 4294967295ull) / 100);
  } else if (loss >= 13) {
    cap = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{cap} * 80, 4294967295ull) / 100);
  } else if (loss < 3) {
    // 300000 grows by 200000 to 500000, 3000000 by a third to 4000000.
    const std::uint64_t step = std::max<std::uint64_t>(cap / 3, 200000);
    cap = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{cap} + step, 4294967295ull));
  }
  return std::min(std::max(cap, kMinBitrate), budget);
}

asio::awaitable<void> run_rtcp_feedback_loop(std::shared_ptr<NativeRoute> route, RtcpLoopIo io) {
  const std::shared_ptr<const win::MonotonicClock> clock =
      io.clock ? io.clock : std::make_shared<const win::SystemClock>();
  RtcpFeedbackState state;
  // Set one second back so the first keyframe request passes the 250 ms limit at once.
  state.last_keyframe_request = clock->now() - std::chrono::seconds(1);
  state.last_report_use = clock->now();
  for (;;) {
    if (!route->active->load()) co_return;
    auto batch = co_await io.read();
    if (!batch) co_return;
    std::uint32_t cap = route->cap.load();
    for (const rtc::RtcpPacket& packet : *batch) {
      const auto now = clock->now();
      if (std::holds_alternative<rtc::PictureLossIndication>(packet) || std::holds_alternative<rtc::FullIntraRequest>(packet)) {
        if (now - state.last_keyframe_request >= std::chrono::milliseconds(250)) {
          io.request_refresh();
          state.last_keyframe_request = now;
        }
      } else if (const auto* report = std::get_if<rtc::ReceiverReport>(&packet)) {
        if (now - state.last_report_use >= std::chrono::seconds(1)) {
          cap = apply_receiver_report(state, *report, cap, route->budget.load(), std::chrono::system_clock::now());
          state.last_report_use = now;
        }
      }
    }
    if (route->cap.exchange(cap) != cap) co_await io.rebalance();
  }
}

}  // namespace pexolan::native_video
