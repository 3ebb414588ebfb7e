// What travels on a capture session's frame channel (the H.264 frame packet, JPEG
// images, repeat ticks, fallback notices) and the frame pacer that releases encoded
// frames onto it on a grid of frame deadlines.
#pragma once

#include "common/broadcast.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture/video_frame_pool.h"

namespace pexolan::win {
class MonotonicClock;
}

namespace pexolan::capture {

// FrameBytes, and SharedFrame: an encoded frame held by reference while it is
// queued or is the last one sent.

// One message of a frame channel. The kind never changes on the way: the video
// bridge sends text as WebSocket text and binary as WebSocket binary.
struct FrameChannelMessage {
  enum class Kind : std::uint8_t { Text, Binary };
  Kind kind = Kind::Binary;
  FrameBytes bytes;

  static FrameChannelMessage text(std::string_view text);
  static FrameChannelMessage binary(std::span<const std::uint8_t> bytes);
  std::string_view as_text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  bool operator==(const FrameChannelMessage&) const = default;
};

// Messages every frame channel keeps for lagging receivers.
inline constexpr std::size_t kFrameChannelCapacity = 32;
using FrameSender = broadcast::Sender<FrameChannelMessage>;
using FrameReceiver = broadcast::Receiver<FrameChannelMessage>;
// A sender whose channel has no receiver: what a record holds until it gets a real one.
inline FrameSender unconnected_frame_sender() { return broadcast::channel<FrameChannelMessage>(1).first; }

// ---- Video frame packet -------------------------------------------------------------

inline constexpr std::size_t kVideoFramePacketHeaderSize = 28;
inline constexpr std::size_t kMaxVideoFramePayload = 16u * 1024u * 1024u;
inline constexpr std::uint32_t kMaxVideoFrameDimension = 8192;
inline constexpr std::uint8_t kVideoFramePacketVersion = 1;
inline constexpr std::uint8_t kVideoFrameKeyframeFlag = 1;
inline constexpr std::uint8_t kRepeatTickByte = 0x00;

// The header fields of a valid packet and a view of its payload (into the buffer
// that was read; valid as long as that buffer is).
struct VideoFramePacket {
  bool keyframe = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t sequence = 0;
  std::uint64_t timestamp_us = 0;
  std::span<const std::uint8_t> payload;
};

// The 28-byte header ("KBNV", version 1, flags, two reserved zero bytes, width,
// height, sequence, timestamp; little-endian, unaligned) followed by the payload.
// No checks: callers guarantee 1..8192 for the sides and 1 byte..16 MiB of payload.
FrameBytes build_video_frame_packet(std::span<const std::uint8_t> payload, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t sequence,
                                    std::uint64_t timestamp_us, bool keyframe);
// The same written into `into` (a pooled buffer), whose capacity is reused.
FrameBytes build_video_frame_packet(std::span<const std::uint8_t> payload, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t sequence,
                                    std::uint64_t timestamp_us, bool keyframe, FrameBytes into);

// True when the bytes start with "KBNV" (how the pacer tells H.264 from JPEG).
bool starts_with_packet_magic(std::span<const std::uint8_t> bytes);

// The packet in `bytes` when every header rule holds (length 29..16,777,244, magic,
// version 1, flags 0 or 1, reserved bytes 0, sides 1..8192); nothing otherwise.
std::optional<VideoFramePacket> read_video_frame_packet(std::span<const std::uint8_t> bytes);

enum class FrameMessageType { FallbackNotice, RepeatTick, VideoPacket, JpegImage };

// How every reader classifies a channel message: text is a fallback notice, the one
// byte 0x00 a repeat tick, a valid packet a packet, and any other binary a JPEG image.
FrameMessageType recognise_frame_message(FrameChannelMessage::Kind kind,
                                         std::span<const std::uint8_t> bytes);
inline FrameMessageType recognise_frame_message(const FrameChannelMessage& message) {
  return recognise_frame_message(message.kind, message.bytes);
}

// The fallback notice text: {"type":"fallback","reason":"<reason>"}.
std::string fallback_notice_text(std::string_view reason);

// ---- Frame pacer ---------------------------------------------------------------------

struct CaptureStats;
struct CaptureFeedback;

inline constexpr std::size_t kPacerQueueLimit = 2;
inline constexpr std::uint64_t kPacerResendAfterUs = 500'000;
inline constexpr std::uint64_t kPacerMaxWaitUs = 16'000;
inline constexpr std::uint64_t kLegacyPacingPeriods = 4;

// 1,000,000,000 / rate ns, the rate clamped to 15..120 (below 16 counts as 15).
std::uint64_t pacer_period_ns(std::uint32_t frame_rate);

struct QueuedFrame {
  SharedFrame frame;
  std::uint64_t enqueued_at_us = 0;
};

// The pacer's fields; every access holds the pacer's lock.
struct CapturePacerState {
  explicit CapturePacerState(std::uint32_t frame_rate) : period_ns(pacer_period_ns(frame_rate)) {}

  std::optional<std::uint64_t> deadline_ns;
  std::optional<std::uint64_t> last_tick_us;
  std::deque<QueuedFrame> queue;  // oldest first, at most kPacerQueueLimit
  SharedFrame last_frame;
  std::uint64_t period_ns;
  std::uint64_t last_sent_us = 0;
  std::uint64_t queue_drops = 0;
  std::uint64_t missed_deadlines = 0;
  bool no_age_drop = false;  // the newest entry is an H.264 packet
};

struct PacedSendFrame {
  SharedFrame frame;
  std::uint64_t age_us = 0;
};
struct PacedResend {
  SharedFrame frame;
};
struct PacedTick {};
// One pacer step's outcome: nothing, a queued frame, a re-send of the last one, a tick.
using PacerDecision = std::variant<std::monostate, PacedSendFrame, PacedResend, PacedTick>;

// Follows a change of the effective rate: a new period moves an existing deadline to
// (lastTick, or now) + the new period.
void pacer_apply_frame_rate(CapturePacerState& pacer, std::uint32_t frame_rate, std::uint64_t now_us);
// Queues a frame, dropping the oldest when two are waiting; starts the grid.
void pacer_push_frame(CapturePacerState& pacer, SharedFrame frame, std::uint64_t now_us);
// One step at `now_us`.
PacerDecision pacer_next_decision(CapturePacerState& pacer, std::uint64_t now_us);

// The pacer shared by a session's submitters and its pacer thread: the state behind
// one lock, plus the condition variable the thread waits on. A holder that unwinds
// with an exception poisons it: the thread ends and submissions are refused.
class CapturePacer {
 public:
  explicit CapturePacer(std::uint32_t frame_rate) : state_(frame_rate) {}
  CapturePacer(const CapturePacer&) = delete;
  CapturePacer& operator=(const CapturePacer&) = delete;

  // Runs `body(state)` under the lock; false (body not run) when poisoned.
  template <class F>
  bool with_state(F&& body) {
    std::unique_lock lock(mutex_);
    if (poisoned_) return false;
    PoisonOnUnwind guard(poisoned_);
    body(state_);
    return true;
  }
  // Frames waiting, or nothing when the lock is poisoned.
  std::optional<std::size_t> queued_frames();
  bool is_poisoned();

  // Waits for a submission's signal, at most `timeout`; false when poisoned.
  bool wait_for_signal(std::chrono::microseconds timeout);
  void signal() { wake_.notify_one(); }
  // Marks the lock poisoned (what a panicking holder leaves behind).
  void poison();

 private:
  struct PoisonOnUnwind {
    explicit PoisonOnUnwind(bool& flag) : flag_(flag), exceptions_(std::uncaught_exceptions()) {}
    ~PoisonOnUnwind() {
      if (std::uncaught_exceptions() > exceptions_) flag_ = true;
    }
    bool& flag_;
    int exceptions_;
  };

  std::mutex mutex_;
  std::condition_variable wake_;
  bool poisoned_ = false;
  CapturePacerState state_;
};

// Hands a finished frame to the pacer; true when accepted. `now_us` is microseconds
// since the session start; `immediate` is the session's legacy pacing switch. False
// when the session stopped, the lock is poisoned, or an H.264 packet meets a full
// queue (the caller then asks for a keyframe).
bool submit_encoded_frame(CapturePacer& pacer, SharedFrame frame, std::uint64_t now_us, bool immediate,
                          const std::atomic<bool>& running, FrameSender& sender, CaptureStats& stats);

// The pacer thread's loop; returns when the session's running flag goes false or the
// pacer lock is poisoned. Time is read from `clock`, measured from `session_start`.
void run_capture_pacer(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<CapturePacer> pacer,
                       std::shared_ptr<CaptureFeedback> feedback, std::shared_ptr<CaptureStats> stats,
                       FrameSender sender, std::shared_ptr<const win::MonotonicClock> clock,
                       std::chrono::steady_clock::time_point session_start);

// Microseconds from `start` to `now` (0 when `now` is earlier).
std::uint64_t micros_since(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now);

}  // namespace pexolan::capture
