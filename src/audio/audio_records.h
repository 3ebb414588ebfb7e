// The records the loopback capture exchanges with the page: the capture
// configuration it is started with, the payload of each 10 ms block, and the
// running flag every capture run shares between its control, engine and watcher.
#pragma once

#include "common/json.h"
#include "common/result.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan {
class JsonNode;
}

namespace pexolan::audio {

inline constexpr std::string_view kAudioStreamEvent = "pexolan://audio-stream";
inline constexpr std::uint32_t kOutputSampleRate = 48000;
inline constexpr std::uint16_t kOutputChannels = 2;

struct AudioConfig {
  std::string mode = "exclude";  // "full", "include", "exclude"; anything else acts as exclude
  std::vector<std::uint32_t> target_pids;
  std::vector<std::string> target_names;
  std::vector<std::string> target_sub_keys;
  std::uint32_t sample_rate = kOutputSampleRate;  // read and checked, not used
  bool operator==(const AudioConfig&) const = default;
};

// The "config" argument: an object (unknown keys ignored, duplicates and nulls
// refused), an array of at most five values in field order, or null for the
// defaults. The error is the reader's message the shell wraps in its argument error.
Result<AudioConfig> read_audio_config(const JsonNode& node);

struct AudioChunkPayload {
  std::string pcm_base64;  // 960 little-endian f32 samples, interleaved stereo
  std::uint32_t sample_rate = kOutputSampleRate;
  std::uint16_t channels = kOutputChannels;
  float rms_level = 0.0f;
  std::uint64_t timestamp_us = 0;
};

// Keys in the order pcm_base64, sample_rate, channels, rms_level, timestamp_us; the
// level written in the shortest form that reads back as the same f32.
OrderedJson serialize_audio_chunk(const AudioChunkPayload& payload);

// True while its capture should run; only the capture control stores false.
using RunningFlag = std::shared_ptr<std::atomic<bool>>;
inline RunningFlag make_running_flag() { return std::make_shared<std::atomic<bool>>(true); }

}  // namespace pexolan::audio
