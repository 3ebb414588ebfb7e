// The capture's resampler against libsamplerate's SRC_LINEAR on the same 10 ms chunks
// of 44.1 and 96 kHz stereo, in one run: frames per second of each and their ratio
// (target: ours at least 1.0 of libsamplerate's).
#include "bench_smoke.h"
#include "audio/audio_signal.h"

#include <samplerate.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const std::uint32_t kSeconds = pexolan::bench::pick(60u, 1u);  // of audio per rate

// Returns interleaved stereo with the same 440 Hz sample pushed for left and right, so 44,100 Hz
// over 60 s gives 2,646,000 frames and twice as many floats.
std::vector<float> tone(std::uint32_t rate) {
  std::vector<float> out;
  for (std::uint32_t i = 0; i < rate * kSeconds; ++i) {
    const float v = 0.5f * std::sin(6.2831853f * 440.0f * static_cast<float>(i) / static_cast<float>(rate));
    out.push_back(v);
    out.push_back(v);
  }
  return out;
}

// Times only the chunk loop and adds the floats written to `produced`. One resampler serves the
// whole run, as consecutive chunks belong to one stream.
double ours(const std::vector<float>& input, std::uint32_t rate, std::size_t& produced) {
  pexolan::audio::LinearResampler r;
  r.input_rate = rate;
  std::vector<float> out;
  out.reserve(4096);
  // Floats, not frames: 44,100 / 100 = 441 frames, so 882 floats.
  const std::size_t chunk = 2 * (rate / 100);
  const auto start = Clock::now();
  for (std::size_t at = 0; at + chunk <= input.size(); at += chunk) {
    // Keeps the capacity, so the reserved buffer is reused from chunk to chunk.
    out.clear();
    pexolan::audio::resample_to_48k(r, std::span<const float>(input).subspan(at, chunk), out);
    produced += out.size();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double theirs(const std::vector<float>& input, std::uint32_t rate, std::size_t& produced) {
  int error = 0;
  SRC_STATE* state = src_new(SRC_LINEAR, 2, &error);
  // Room for 2,048 stereo frames; a 10 ms chunk comes to about 480 at 48 kHz.
  std::vector<float> out(4096);
  const std::size_t chunk = 2 * (rate / 100);
  const auto start = Clock::now();
  for (std::size_t at = 0; at + chunk <= input.size(); at += chunk) {
    // Zeroing leaves `end_of_input` at 0, which tells libsamplerate that more chunks follow.
    SRC_DATA data{};
    data.data_in = input.data() + at;
    data.input_frames = static_cast<long>(chunk / 2);
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size() / 2);
    data.src_ratio = 48000.0 / rate;
    src_process(state, &data);
    // Frames times two channels, to count floats as `ours` does.
    produced += static_cast<std::size_t>(data.output_frames_gen) * 2;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  src_delete(state);
  return seconds;
}

}  // namespace

int main() {
  for (std::uint32_t rate : {44100u, 96000u}) {
    const auto input = tone(rate);
    std::size_t a = 0, b = 0;
    const double t_ours = ours(input, rate, a);
    const double t_theirs = theirs(input, rate, b);
    const double frames = static_cast<double>(input.size() / 2);
    // The ratio divides their time by ours, so above 1 means resample_to_48k is faster; Mframes/s
    // counts input frames, the outputs count floats.
    std::printf("%u Hz: resample_to_48k %.1f Mframes/s, SRC_LINEAR %.1f Mframes/s, ratio %.2f (outputs %zu / %zu)\n",
                rate, frames / t_ours / 1e6, frames / t_theirs / 1e6, t_theirs / t_ours, a, b);
  }
}
