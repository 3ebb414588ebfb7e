// The capture's signal path: each packet, whatever the device's mix format, to
// interleaved stereo f32; several streams mixed with gain compensation and a soft
// clip; the mix rate resampled to 48 kHz; and the result cut into 10 ms blocks of
// 960 samples emitted to the page. Single-precision arithmetic throughout, in the
// stated operation order (this file is built without contracting multiply-adds).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::audio {

class AudioEventGate;

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kBlockSamples = 960;      // 480 stereo frames, 10 ms at 48 kHz
inline constexpr std::size_t kSignalBufferCapacity = 4096;
inline constexpr std::size_t kMaxFadeLength = 240;
inline constexpr std::chrono::milliseconds kStaleAge{50};

// What the signal path reads of one open stream.
struct StreamSamples {
  std::deque<float> ring;  // interleaved stereo at the mix rate
  Instant last_data{};     // creation, then the latest packet that carried data
};

struct LinearResampler {
  std::uint16_t channels = 2;
  double position = 0.0;  // in input frames
  std::uint32_t input_rate = 0;
  std::uint32_t output_rate = 48000;
  bool has_last_frame = false;
  float last_left = 0.0f;
  float last_right = 0.0f;
};

// Appends exactly 2 × frames samples: zeros when the packet is flagged silent, has
// no bytes, holds fewer bytes than frames × channels samples of its depth, or has no
// channel. Never reads past `data`.
void convert_capture_packet(std::span<const std::uint8_t> data, std::uint32_t frames, std::uint16_t channels,
                            std::uint16_t bits, bool is_int, bool silent, std::vector<float>& out);

// Samples of one packet to stereo. bits 16: `data` holds native-endian i16 samples;
// bits 32: f32 samples; any other depth appends silence. `data` holds frames ×
// channels samples (the caller checked).
void map_channels_to_stereo(std::span<const std::uint8_t> data, std::uint32_t frames, std::uint16_t channels,
                            std::uint16_t bits, std::vector<float>& out);

// Packed little-endian 24-bit samples to f32 (×2^-23); whole groups of 3 bytes only.
void unpack_pcm24(std::span<const std::uint8_t> data, std::vector<float>& out);

float soft_clip(float x);

// Pops up to F frames from every ring (a ring with fewer than 2 samples gives
// nothing) and appends 2F mixed, soft-clipped samples.
void mix_audio_streams(std::span<StreamSamples* const> streams, std::size_t frames, std::vector<float>& out);

// Linear interpolation with a one-frame look-back; the position and last frame carry
// over between calls. An input rate of 0 gives nothing (the engine never runs one).
void resample_to_48k(LinearResampler& resampler, std::span<const float> input, std::vector<float>& out);

// The per-run state of the signal path.
struct SignalPath {
  SignalPath(std::uint32_t mix_rate, Instant start, AudioEventGate* gate, std::string event_name);

  std::uint32_t mix_rate;
  Instant start;
  AudioEventGate* gate;  // not owned; null: blocks are cut and dropped
  std::string event_name;
  std::vector<float> scratch;
  std::vector<float> output;
  LinearResampler resampler;
  std::uint64_t blocks_emitted = 0;
};

// One engine round after the drain: pass-through or mixing, resampling, every
// complete block emitted, and the tail flush once every stream has gone stale.
// `now` is the engine's clock reading for this round.
void run_signal_round(std::span<StreamSamples* const> streams, SignalPath& path, Instant now);

// Emits the first 960 samples of `samples` as an AudioChunkPayload.
void emit_audio_block(std::span<const float> samples, const SignalPath& path, Instant now);

// RMS of a block of 960 samples in f32, capped at 1.0.
float block_rms(std::span<const float> samples);

}  // namespace pexolan::audio
