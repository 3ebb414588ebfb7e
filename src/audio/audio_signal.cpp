/*
 * Converts captured packets to stereo floats and turns the queued samples of the open streams into
 * fixed blocks sent to a window. Once packets are converted into the rings, run_signal_round moves
 * the data through scratch, where it is copied or mixed, to output, resampling if the mix rate
 * differs, and cuts output into blocks. SignalPath keeps the resampler position and the unfinished
 * block between rounds, so the rounds of one run must share one SignalPath and follow in order.
 */
#include "audio/audio_signal.h"

#include "audio/audio_event_gate.h"
#include "audio/audio_records.h"
#include "common/encoding.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pexolan::audio {

namespace {

constexpr float kScale16 = 3.0517578125e-05f;            // 2^-15
constexpr float kScale24 = 1.1920928955078125e-07f;      // 2^-23
constexpr float kScale32 = 4.656612873077393e-10f;       // 2^-31
constexpr float kHalfPower = 0.70710677f;
constexpr float kActiveLevel = 9.999999747378752e-05f;   // 1e-4
constexpr float kPi = 3.1415927f;

float clamp_unit(float x) { return std::clamp(x, -1.0f, 1.0f); }

// 24 bits counts only as integer. A result of 0 makes convert_capture_packet skip its length
// check, since map_channels_to_stereo writes silence for that depth without reading the data.
std::size_t bytes_per_sample(std::uint16_t bits, bool is_int) {
  if (is_int && bits == 24) return 3;
  if (bits == 16) return 2;
  if (bits == 32) return 4;
  return 0;  // a depth that decodes to silence
}

template <class Sample>
void map_frames(const Sample* s, std::uint32_t frames, std::uint16_t channels, std::vector<float>& out) {
  constexpr bool kInt16 = std::is_same_v<Sample, std::int16_t>;
  auto at = [&](std::size_t i) -> float {
    if constexpr (kInt16) return static_cast<float>(s[i]) * kScale16;
    else return s[i];
  };
  for (std::uint32_t f = 0; f < frames; ++f) {
    const std::size_t base = static_cast<std::size_t>(f) * channels;
    float left = 0.0f;
    float right = 0.0f;
    switch (channels) {
      case 1:
        left = right = clamp_unit(at(base));
        break;
      case 2:
        if constexpr (kInt16) {
          left = clamp_unit(at(base));
          right = clamp_unit(at(base + 1));
        } else {
          // Stereo floats pass unclamped, so peaks beyond ±1 reach the later steps; a scaled i16
          // sample cannot exceed that range.
          left = at(base);
          right = at(base + 1);
        }
        break;
      case 6: {
        // Channel 3 is left out of the mix. With 0.5 on the other channels, left is 0.5 + 0.354 +
        // 0.354 = 1.207 and is clamped to 1.
        const float centre = kHalfPower * at(base + 2);
        left = clamp_unit((at(base) + centre) + kHalfPower * at(base + 4));
        right = clamp_unit((at(base + 1) + centre) + kHalfPower * at(base + 5));
        break;
      }
      case 8: {
        const float centre = kHalfPower * at(base + 2);
        left = clamp_unit((at(base) + centre) + 0.5f * (at(base + 4) + at(base + 6)));
        right = clamp_unit((at(base + 1) + centre) + 0.5f * (at(base + 5) + at(base + 7)));
        break;
      }
      default:
        left = clamp_unit(at(base));
        right = clamp_unit(at(base + 1));
        break;
    }
    out.push_back(left);
    out.push_back(right);
  }
}

void append_silence(std::uint32_t frames, std::vector<float>& out) {
  out.insert(out.end(), 2 * static_cast<std::size_t>(frames), 0.0f);
}

template <class Sample>
std::vector<Sample> copy_samples(std::span<const std::uint8_t> data, std::size_t count) {
  std::vector<Sample> samples(count);
  // Copying gives aligned samples; a byte span carries no alignment guarantee for Sample.
  std::memcpy(samples.data(), data.data(), count * sizeof(Sample));
  return samples;
}

void move_to_output(SignalPath& path) {
  if (path.mix_rate == kOutputSampleRate) {
    path.output.insert(path.output.end(), path.scratch.begin(), path.scratch.end());
  } else {
    resample_to_48k(path.resampler, path.scratch, path.output);
  }
  path.scratch.clear();
}

bool is_stale(const StreamSamples& stream, Instant now) { return now - stream.last_data >= kStaleAge; }

bool all_stale(std::span<StreamSamples* const> streams, Instant now) {
  return std::all_of(streams.begin(), streams.end(), [&](const StreamSamples* s) { return is_stale(*s, now); });
}

}  // namespace

void map_channels_to_stereo(std::span<const std::uint8_t> data, std::uint32_t frames, std::uint16_t channels,
                            std::uint16_t bits, std::vector<float>& out) {
  const std::size_t count = static_cast<std::size_t>(frames) * channels;
  const std::size_t width = bits == 16 ? 2 : bits == 32 ? 4 : 0;
  if (width == 0 || channels == 0 || data.size() < count * width) {
    append_silence(frames, out);
    return;
  }
  if (bits == 16) {
    auto samples = copy_samples<std::int16_t>(data, count);
    map_frames(samples.data(), frames, channels, out);
  } else {
    auto samples = copy_samples<float>(data, count);
    map_frames(samples.data(), frames, channels, out);
  }
}

void unpack_pcm24(std::span<const std::uint8_t> data, std::vector<float>& out) {
  for (std::size_t i = 0; i + 3 <= data.size(); i += 3) {
    std::uint32_t raw = static_cast<std::uint32_t>(data[i]) | static_cast<std::uint32_t>(data[i + 1]) << 8 |
                        static_cast<std::uint32_t>(data[i + 2]) << 16;
    // Extends the sign bit: 0x800000 becomes -8388608 and so -1.0, and 0xFFFFFF becomes -1 rather
    // than 16777215.
    if (raw & 0x800000u) raw |= 0xFF000000u;
    out.push_back(static_cast<float>(static_cast<std::int32_t>(raw)) * kScale24);
  }
}

void convert_capture_packet(std::span<const std::uint8_t> data, std::uint32_t frames, std::uint16_t channels,
                            std::uint16_t bits, bool is_int, bool silent, std::vector<float>& out) {
  if (frames == 0) return;
  const std::size_t count = static_cast<std::size_t>(frames) * channels;
  const std::size_t width = bytes_per_sample(bits, is_int);
  if (silent || data.empty() || channels == 0 || (width != 0 && data.size() < count * width)) {
    append_silence(frames, out);
    return;
  }
  if (is_int && bits == 32) {
    std::vector<float> scaled(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::int32_t s;
      std::memcpy(&s, data.data() + i * 4, 4);
      scaled[i] = static_cast<float>(s) * kScale32;
    }
    map_channels_to_stereo({reinterpret_cast<const std::uint8_t*>(scaled.data()), count * 4}, frames, channels, 32,
                           out);
    return;
  }
  if (is_int && bits == 24) {
    std::vector<float> scaled;
    scaled.reserve(count);
    // Cutting the input to count groups leaves exactly count floats in scaled, the number the byte
    // span below claims.
    unpack_pcm24(data.first(count * 3), scaled);
    map_channels_to_stereo({reinterpret_cast<const std::uint8_t*>(scaled.data()), count * 4}, frames, channels, 32,
                           out);
    return;
  }
  map_channels_to_stereo(data, frames, channels, bits, out);
}

// Leaves levels up to 0.8 alone, bends those up to 1.25 with a cubic and lets the rest approach 1
// exponentially. At 1.25, t is 1 and shaped is 2/3, giving 0.8 + 0.1333 = 0.9333, where the
// exponential branch starts, so the curve has no jump. An input of 1.0 gives t = 0.444 and about
// 0.883.
float soft_clip(float x) {
  const float c = std::fabs(x);
  if (c <= 0.8f) return x;
  const float sign = std::signbit(x) ? -1.0f : 1.0f;
  if (c <= 1.25f) {
    const float t = (c - 0.8f) / 0.45f;
    const float shaped = ((t * t) * t) / -3.0f + t;
    return sign * (shaped * 0.2f + 0.8f);
  }
  const float e = std::exp((c - 1.25f) * -1.8f);
  return sign * ((1.0f - e) * 0.06666666f + 0.93333334f);
}

void mix_audio_streams(std::span<StreamSamples* const> streams, std::size_t frames, std::vector<float>& out) {
  for (std::size_t f = 0; f < frames; ++f) {
    float left = 0.0f;
    float right = 0.0f;
    std::uint32_t active = 0;
    for (StreamSamples* stream : streams) {
      std::deque<float>& ring = stream->ring;
      if (ring.size() < 2) continue;
      const float a = ring.front();
      ring.pop_front();
      const float b = ring.front();
      ring.pop_front();
      left += a;
      right += b;
      if (std::fabs(a) > kActiveLevel || std::fabs(b) > kActiveLevel) ++active;
    }
    // The gain counts only streams audible in this frame, so an idle one does not quieten the
    // others. Two streams at 0.5 sum to 1.0, and 1/√2 brings that to 0.707.
    if (active > 1) {
      const float gain = 1.0f / std::sqrt(static_cast<float>(active));
      left *= gain;
      right *= gain;
    }
    out.push_back(soft_clip(left));
    out.push_back(soft_clip(right));
  }
}

void resample_to_48k(LinearResampler& r, std::span<const float> input, std::vector<float>& out) {
  if (r.input_rate == r.output_rate) {
    out.insert(out.end(), input.begin(), input.end());
    return;
  }
  const std::size_t frames = input.size() / 2;
  if (frames == 0 || r.input_rate == 0 || r.output_rate == 0) return;
  const double step = static_cast<double>(r.input_rate) / static_cast<double>(r.output_rate);
  const double limit = static_cast<double>(frames);
  // At 44100 Hz the step is 0.91875, so 441 input frames give 480 output frames. The 1e-9 margin
  // stops a position that rounding left just under the limit from yielding one frame too many.
  while (r.position + 1e-9 < limit) {
    const double floor = std::floor(r.position);
    // That margin can leave the carried position slightly below 0, hence the test before the
    // unsigned cast.
    const std::size_t i = floor < 0.0 ? 0 : static_cast<std::size_t>(floor);
    const float cur_l = input[2 * i];
    const float cur_r = input[2 * i + 1];
    // Each output lies between frame i-1 and frame i. For i = 0 the earlier frame comes from the
    // previous call; the first call has none and repeats the current frame.
    float prev_l = cur_l;
    float prev_r = cur_r;
    if (i > 0) {
      prev_l = input[2 * (i - 1)];
      prev_r = input[2 * (i - 1) + 1];
    } else if (r.has_last_frame) {
      prev_l = r.last_left;
      prev_r = r.last_right;
    }
    const float frac = static_cast<float>(r.position - static_cast<double>(i));
    out.push_back((cur_l - prev_l) * frac + prev_l);
    out.push_back((cur_r - prev_r) * frac + prev_r);
    r.position += step;
  }
  // Rebases the position onto the next input: with a step of 2 and 3 frames, the loop stops at 4
  // and the next call starts at 1.
  r.position -= limit;
  r.last_left = input[2 * (frames - 1)];
  r.last_right = input[2 * (frames - 1) + 1];
  r.has_last_frame = true;
}

SignalPath::SignalPath(std::uint32_t rate, Instant start_instant, AudioEventGate* event_gate, std::string name)
    : mix_rate(rate), start(start_instant), gate(event_gate), event_name(std::move(name)) {
  scratch.reserve(kSignalBufferCapacity);
  output.reserve(kSignalBufferCapacity);
  resampler.input_rate = rate;
}

float block_rms(std::span<const float> samples) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < kBlockSamples && i < samples.size(); ++i) sum += samples[i] * samples[i];
  return std::min(std::sqrt(sum / static_cast<float>(kBlockSamples)), 1.0f);
}

// `samples` must hold at least 960 values, because the copy length is fixed. Blocks cut in the
// same round share `now` and so carry the same timestamp.
void emit_audio_block(std::span<const float> samples, const SignalPath& path, Instant now) {
  std::uint8_t bytes[kBlockSamples * 4];
  std::memcpy(bytes, samples.data(), sizeof(bytes));
  AudioChunkPayload payload;
  payload.pcm_base64 = base64_encode(std::span<const std::uint8_t>(bytes, sizeof(bytes)));
  payload.rms_level = block_rms(samples);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - path.start).count();
  // A negative time would wrap to a huge value in the unsigned cast, so it becomes 0 first.
  payload.timestamp_us = elapsed <= 0 ? 0 : static_cast<std::uint64_t>(elapsed) / 1000;
  if (path.gate != nullptr) (void)path.gate->emit_to_window("main", path.event_name, serialize_audio_chunk(payload));
}

void run_signal_round(std::span<StreamSamples* const> streams, SignalPath& path, Instant now) {
  if (streams.empty()) return;
  if (streams.size() == 1) {
    std::deque<float>& ring = streams[0]->ring;
    if (!ring.empty()) {
      path.scratch.insert(path.scratch.end(), ring.begin(), ring.end());
      ring.clear();
      move_to_output(path);
    }
  } else {
    const bool stale = all_stale(streams, now);
    const std::size_t block = path.mix_rate / 100;
    // A mix rate below 100 gives a block of 0 frames, with which the test below would stay true
    // forever.
    while (block > 0) {
      std::size_t longest = 0;
      for (const StreamSamples* s : streams) longest = std::max(longest, s->ring.size());
      // Mixing waits until the fullest ring holds two blocks, 1920 samples at 48000 Hz, which
      // gives slower streams time to fill before silence stands in for them. Once all streams are
      // stale, the remainder is drained without waiting.
      if (!(longest >= 4 * block || (stale && longest > 0))) break;
      mix_audio_streams(streams, block, path.scratch);
      if (stale && longest < 2 * block) {
        // The last, partial 10 ms: fade out the real data at the start of the block.
        const std::size_t real = longest / 2;
        // The mix went into an empty scratch, so index 0 is the start of this block. At 48000 Hz
        // with 600 samples left, real is 300 and frames 60 to 299 fade from gain 1 towards 0,
        // easing into the silence that fills the block.
        const std::size_t n = std::min(real, kMaxFadeLength);
        for (std::size_t k = 0; k < n; ++k) {
          const float gain = (std::cos(static_cast<float>(k) * kPi / static_cast<float>(n)) + 1.0f) * 0.5f;
          const std::size_t frame = real - n + k;
          path.scratch[2 * frame] *= gain;
          path.scratch[2 * frame + 1] *= gain;
        }
      }
      move_to_output(path);
    }
  }
  std::size_t emitted = 0;
  while (path.output.size() - emitted >= kBlockSamples) {
    emit_audio_block(std::span<const float>(path.output).subspan(emitted, kBlockSamples), path, now);
    ++path.blocks_emitted;
    emitted += kBlockSamples;
  }
  // Erasing once after the loop avoids shifting the buffer for each block. From 2000 samples, two
  // blocks leave and 80 samples stay for the next round.
  path.output.erase(path.output.begin(), path.output.begin() + static_cast<std::ptrdiff_t>(emitted));
  // Fewer than 960 samples remain here, so the resize below only adds zeros. The fade length
  // counts samples in this branch, 240 being 120 stereo frames, whereas the mixing fade counts
  // frames. Clearing output keeps later idle rounds from emitting the tail again.
  if (!path.output.empty() && all_stale(streams, now)) {
    const std::size_t remaining = path.output.size();
    const std::size_t n = std::min(remaining, kMaxFadeLength);
    for (std::size_t k = 0; k < n; ++k) {
      const float gain = (std::cos((static_cast<float>(k) / static_cast<float>(n)) * kPi) + 1.0f) * 0.5f;
      path.output[remaining - n + k] *= gain;
    }
    path.output.resize(kBlockSamples, 0.0f);
    emit_audio_block(path.output, path, now);
    ++path.blocks_emitted;
    path.output.clear();
  }
}

}  // namespace pexolan::audio
