// Opening the capture's streams: the default render endpoint's client, process-
// loopback activation with its completion handler, and a started loopback stream.
// Failures are error values; none of them logs.
#pragma once

#include "audio/audio_signal.h"
#include "common/result.h"
#include "platform/win/media/core_audio.h"
#include "platform/win/media/wait_objects.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace pexolan::win {
class Machine;
}

namespace pexolan::audio {

inline constexpr std::uint32_t kLoopbackStreamFlags = 0x88060000;
inline constexpr std::int64_t kLoopbackBufferDuration = 10'000'000;  // 100-ns units: 1 s
inline constexpr std::chrono::seconds kActivationWait{3};

// One open capture stream. The system signals the event until the audio client is
// released, so the clients always go first: on destruction (the event is declared
// first, so it is destroyed last) and when a stream is assigned over, as removing a
// stream from the middle of a list does (a defaulted assignment would replace the
// event first, freeing it under a client that can still signal it).
struct LoopbackStream {
  LoopbackStream() = default;
  LoopbackStream(LoopbackStream&&) noexcept = default;
  LoopbackStream& operator=(LoopbackStream&& other) noexcept {
    if (this == &other) return *this;
    capture_client = std::move(other.capture_client);
    audio_client = std::move(other.audio_client);
    event = std::move(other.event);
    samples = std::move(other.samples);
    pid = other.pid;
    return *this;
  }
  LoopbackStream(const LoopbackStream&) = delete;
  LoopbackStream& operator=(const LoopbackStream&) = delete;
  ~LoopbackStream() = default;

  std::unique_ptr<win::AutoResetEvent> event;
  StreamSamples samples;
  std::shared_ptr<win::AudioClient> audio_client;
  std::shared_ptr<win::AudioCaptureClient> capture_client;
  std::uint32_t pid = 0;
};

Result<std::shared_ptr<win::AudioClient>> open_default_render_client(win::Machine& machine);

// The outcome channel of one activation: capacity 1, one sender (the completion
// handler's slot) and one receiver (the activating call).
class ActivationChannel {
 public:
  using Outcome = std::variant<std::shared_ptr<win::AudioClient>, std::string>;
  // False when the receiver has gone (the outcome is then dropped).
  bool send(Outcome outcome);
  void sender_dropped();
  // Waits up to `wait` on the machine's clock: the outcome, or the timeout text.
  Outcome receive(win::Machine& machine, std::chrono::milliseconds wait);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Outcome> slot_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// The completion handler: the first completion takes the sending end out of its slot.
class LoopbackActivationHandler final : public win::ActivationCompletionHandler {
 public:
  explicit LoopbackActivationHandler(std::shared_ptr<ActivationChannel> channel) : sender_(std::move(channel)) {}
  ~LoopbackActivationHandler() override;
  win::HResult activate_completed(win::ActivateOperation* operation) override;

 private:
  std::mutex mutex_;
  std::shared_ptr<ActivationChannel> sender_;
};

// The outcome on_audio_activation_completed sends for one operation.
ActivationChannel::Outcome activation_outcome(win::ActivateOperation* operation);

Result<std::shared_ptr<win::AudioClient>> activate_process_loopback(win::Machine& machine, std::uint32_t pid,
                                                                     bool exclude_tree);

// Initializes, evented, started; consumes the client.
Result<LoopbackStream> open_loopback_stream(win::Machine& machine, std::shared_ptr<win::AudioClient> client,
                                            const win::WaveFormat& format, std::uint32_t pid);

}  // namespace pexolan::audio
