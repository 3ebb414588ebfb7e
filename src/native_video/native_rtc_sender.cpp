// The frame sender: keyframe gating after breaks and lateness, RTP time from the
// capture clock, packetisation, pacing with a deadline per frame.
#include "native_video/native_rtc.h"

#include "common/log.h"
#include "common/runtime.h"
#include "common/token.h"
#include "platform/rtc/h264_payloader.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <limits>

namespace pexolan::native_video {

namespace {

using Clock = std::chrono::steady_clock;
// Sends captured H.264 frames as paced RTP packets and closes the route when it can no longer go
// on. Each received frame passes tests for connection, lateness, sequence and size; any break sets
// need_keyframe, and delta frames are then dropped until a keyframe arrives. Accepted frames get a
// timestamp relative to the first one, are split into payloads and are written at a rate derived
// from the encoder bitrate, with a deadline per frame. The counters on the route are shared with
// the figures and diagnostics code.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Dividing first detects the overflow without causing it; the test for zero keeps the division
// valid.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kU64Max / a) return kU64Max;
  return a * b;
}

}  // namespace

// Three times the encoder bitrate, held between 50 and 120 Mbit/s: 10 Mbit/s gives 50, 20 gives 60
// and 50 gives 120.
std::uint64_t pacing_rate(std::uint32_t encoder_bitrate) {
  const std::uint64_t tripled = 3ull * std::max<std::uint64_t>(encoder_bitrate, 100000);
  return std::min<std::uint64_t>(std::max<std::uint64_t>(tripled, 50000000), 120000000);
}

// Time one packet takes at the given rate, with 64 bytes added to its payload. 1186 bytes at
// 50000000 bit/s are 10000 bits, so 200000 ns.
std::uint64_t pacing_interval_ns(std::size_t payload_bytes, std::uint64_t rate) {
  const std::uint64_t framed = payload_bytes > kU64Max - 64 ? kU64Max : std::uint64_t{payload_bytes} + 64;
  const std::uint64_t bits = saturating_mul(saturating_mul(framed, 8), 1000000000ull);
  return rate == 0 ? kU64Max : bits / rate;
}

// Needs timestamp_us to be no earlier than first_us. Counting from the first frame each time keeps
// rounding errors from adding up: 16667 us is 1500 ticks of the 90 kHz clock. The 128-bit product
// cannot overflow, and the sum wraps at 32 bits as RTP time does.
std::uint32_t rtp_timestamp(std::uint32_t base, std::uint64_t first_us, std::uint64_t timestamp_us) {
  const unsigned __int128 ticks = static_cast<unsigned __int128>(timestamp_us - first_us) * 90000u / 1000000u;
  return static_cast<std::uint32_t>(base + static_cast<std::uint64_t>(ticks));
}

asio::awaitable<void> run_native_frame_sender(FrameSenderArgs args) {
  using namespace asio::experimental::awaitable_operators;
  NativeRoute& route = *args.route;
  FrameSenderIo& io = args.io;
  asio::steady_timer timer(co_await asio::this_coro::executor);

  // The first sequence number and the RTP time base are random; without a random
  // source the route does not start (never a guessable fixed start).
  std::array<std::uint8_t, 6> seed{};
  const auto seeded = fill_random(seed);
  if (!seeded) {
    log_line(LogLevel::Error, kIceLogTarget,
             fmt::format("Native sender routeId={} cannot start: {}", args.route_id, seeded.error().text()));
  }
  std::uint16_t rtp_sequence = static_cast<std::uint16_t>(seed[0] | (seed[1] << 8));
  const std::uint32_t rtp_base = std::uint32_t{seed[2]} | (std::uint32_t{seed[3]} << 8) | (std::uint32_t{seed[4]} << 16) |
                                 (std::uint32_t{seed[5]} << 24);
  bool need_keyframe = true;
  std::optional<std::uint32_t> last_sequence;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last_size;
  std::optional<std::uint64_t> first_timestamp;
  Clock::time_point next_send = Clock::now();
  Clock::time_point last_keyframe_request = Clock::now() - std::chrono::seconds(1);
  std::optional<Clock::time_point> last_keyframe_sent;
  std::uint64_t keyframe_send_us = 0;
  std::uint32_t failed_frames = 0;
  const rtc::H264Payloader payloader(kMaxRtpPayload);
  rtc::H264Payloads payloads;  // reused: a frame's payloads allocate nothing once it has grown

  auto throttled_request = [&] {
    const auto now = Clock::now();
    // Limits requests to one per 250 ms. The lag and failed-frame paths call request_refresh
    // directly and neither obey nor reset this limit.
    if (now - last_keyframe_request >= std::chrono::milliseconds(250)) {
      io.request_refresh();
      last_keyframe_request = now;
    }
  };

  // Without a seed the loop is skipped and control falls to the end, where the route is reported
  // as failed and closed.
  while (seeded) {
    if (!route.active->load() || !args.running->load()) break;
    // The time-out makes the loop look at the active and running flags again even when no frames
    // arrive.
    timer.expires_after(std::chrono::seconds(1));
    auto received = co_await (async_recv(args.frames) || timer.async_wait(asio::use_awaitable));
    // The operator flattens the receive result: message, lag, closed, or the time-out.
    auto& got = received;
    if (std::holds_alternative<std::monostate>(got)) continue;  // nothing within 1 s
    if (std::holds_alternative<broadcast::Lagged>(got)) {
      need_keyframe = true;
      io.request_refresh();
      continue;
    }
    if (std::holds_alternative<broadcast::Closed>(got)) break;
    const capture::FrameChannelMessage& message = *std::get<broadcast::Message<capture::FrameChannelMessage>>(got);
    if (message.kind != capture::FrameChannelMessage::Kind::Binary || message.bytes.size() < 5) continue;
    const auto header = capture::read_video_frame_packet(message.bytes);
    if (!header) break;  // not a native frame (a JPEG of the fallback): this route ends

    if (io.connection_state() != rtc::ConnectionState::Connected) {
      // Frames are dropped quietly until the peer is connected, and the first one sent afterwards
      // must be a keyframe.
      need_keyframe = true;
      continue;
    }
    // Lateness against the capture clock, with the allowance a big keyframe earned.
    const std::uint64_t now_us = saturating_mul(args.feedback->elapsed_ms(), 1000);
    const std::uint64_t age = now_us > header->timestamp_us ? now_us - header->timestamp_us : 0;
    std::uint64_t extra = 0;
    if (last_keyframe_sent) {
      const auto elapsed = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *last_keyframe_sent).count());
      // The allowance starts at the time the last keyframe took to send and shrinks by a fifth of
      // the time since. After a 60000 us keyframe, 100000 us later, 40000 us are left, so frames
      // up to 140000 us old still pass.
      extra = keyframe_send_us > elapsed / 5 ? keyframe_send_us - elapsed / 5 : 0;
    }
    if (age > 100000 + extra) {
      need_keyframe = true;
      route.gaps.fetch_add(1);
      throttled_request();
      continue;
    }
    if (last_sequence && *last_sequence == header->sequence) continue;  // duplicate
    // The cast lets the sequence wrap from 4294967295 to 0 without counting as a gap.
    if (last_sequence && header->sequence != static_cast<std::uint32_t>(*last_sequence + 1)) {
      need_keyframe = true;
    } else if (last_size && (last_size->first != header->width || last_size->second != header->height)) {
      need_keyframe = true;
    }
    // Recorded before the keyframe test, so delta frames dropped there do not look like a gap to
    // the next frame.
    last_sequence = header->sequence;
    last_size = std::make_pair(header->width, header->height);
    if (need_keyframe && !header->keyframe) {
      route.gaps.fetch_add(1);
      throttled_request();
      continue;
    }
    need_keyframe = false;

    if (!first_timestamp) first_timestamp = header->timestamp_us;
    // An earlier timestamp would underflow in rtp_timestamp, so the frame is dropped.
    if (header->timestamp_us < *first_timestamp) {
      need_keyframe = true;
      continue;
    }
    const std::uint32_t timestamp = rtp_timestamp(rtp_base, *first_timestamp, header->timestamp_us);
    if (!payloader.payload_into(header->payload, payloads)) {
      need_keyframe = true;
      continue;
    }

    const auto send_start = Clock::now();
    const auto deadline = send_start + (header->keyframe ? std::chrono::milliseconds(200) : std::chrono::milliseconds(80));
    const std::uint64_t rate = pacing_rate(route.encoder_bitrate ? route.encoder_bitrate->load() : kMinBitrate);
    // Time left over from the previous frame is kept, but an idle spell earns no credit for a
    // burst.
    next_send = std::max(next_send, send_start);
    bool frame_failed = false;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      // Compares the planned send time, not the clock, so a frame too big for the rate fails
      // early. At 50 Mbit/s, 200 ms allow about 1.25 MB for a keyframe and 80 ms about 500 KB for
      // others.
      if (next_send > deadline) {
        frame_failed = true;
        break;
      }
      // Waits of up to 1 ms are skipped and packets go out in small groups; next_send still
      // advances by the full step, which keeps the average rate.
      if (next_send > Clock::now() + std::chrono::milliseconds(1)) {
        timer.expires_at(next_send);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      rtc::RtpHeader rtp;
      rtp.payload_type = kH264PayloadType;
      rtp.sequence = rtp_sequence++;
      rtp.timestamp = timestamp;
      // The marker bit goes on the last packet, which tells the receiver that the frame is
      // complete.
      rtp.marker = i + 1 == payloads.size();
      rtp.ssrc = 0;  // the track writes its own
      if (i == 0) rtp.extensions.push_back(rtc::playout_delay_extension(0, 0));
      const std::span<const std::uint8_t> payload = payloads[i];
      if (!io.write(rtp, payload)) {  // the push is immediate: it completes or fails at once
        frame_failed = true;
        break;
      }
      route.bytes.fetch_add(payload.size());
      const std::uint64_t step = pacing_interval_ns(payload.size(), rate);
      // The bound at 2^62 keeps the step positive once it is converted to signed nanoseconds.
      next_send += std::chrono::nanoseconds(std::min<std::uint64_t>(step, std::uint64_t{1} << 62));
    }
    if (!frame_failed) {
      failed_frames = 0;
      route.frames.fetch_add(1);
      if (header->keyframe) {
        route.keyframes.fetch_add(1);
        last_keyframe_sent = Clock::now();
        // Capped at 120000 us, so the lateness limit never exceeds 220000 us.
        keyframe_send_us = std::min<std::uint64_t>(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(*last_keyframe_sent - send_start).count()),
            120000);
      }
      continue;
    }
    // Part of the frame may already be out, so later delta frames have nothing sound to build on.
    // A success resets the count; the third failure in a row ends the loop.
    need_keyframe = true;
    io.request_refresh();
    if (++failed_frames >= 3) break;
  }

  // Every way out of the loop leads here. A route that is already inactive gets no failure signal
  // and no second close.
  if (route.active->load()) {
    io.emit_signal(native_video_signal(args.route_id, "failed", nullptr, kCaptureEndedReason));
    co_await io.close_route();
  }
}

}  // namespace pexolan::native_video
