/*
 * Follows captured audio through the signal path one stage at a time, then as a whole: packet
 * conversion to stereo float, soft clipping, mixing, resampling to 48 kHz, and the rounds that cut
 * the result into blocks of 960 samples and emit them through the event gate. The early stages are
 * plain functions compared with worked values or with sox. The round tests share a recorder that
 * stands behind a real gate, and pass in the time themselves, so stale data and timestamps need no
 * waiting. The gate's closing is tested last, with a second thread held inside an emit.
 */
#include "audio/audio_event_gate.h"
#include "audio/audio_signal.h"
#include "common/encoding.h"
#include "fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

namespace pexolan::audio {
namespace {

using namespace std::chrono_literals;

// Copies the samples' memory as it is, so the bytes are in the machine's own order, as a capture
// packet would hold them.
template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& samples) {
  std::vector<std::uint8_t> out(samples.size() * sizeof(T));
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// Wraps the conversion with a fresh output vector, so each check sees the samples of one packet
// only.
std::vector<float> convert(const std::vector<std::uint8_t>& data, std::uint32_t frames, std::uint16_t channels,
                           std::uint16_t bits, bool is_int, bool silent = false) {
  std::vector<float> out;
  convert_capture_packet(data, frames, channels, bits, is_int, silent, out);
  return out;
}

TEST(CapturePacketConversion, MapsEveryLayoutAndDepthToStereo) {
  // 16-bit stereo is scaled by 2^-15 and clamped.
  EXPECT_EQ(convert(bytes_of<std::int16_t>({-32768, 32767}), 1, 2, 16, true),
            (std::vector<float>{-1.0f, 0.999969482421875f}));
  // Stereo float passes unchanged, above 1.0 too.
  EXPECT_EQ(convert(bytes_of<float>({1.5f, -2.0f}), 1, 2, 32, false), (std::vector<float>{1.5f, -2.0f}));
  // Mono: both sides equal, clamped.
  EXPECT_EQ(convert(bytes_of<float>({0.25f, 3.0f}), 2, 1, 32, false), (std::vector<float>{0.25f, 0.25f, 1.0f, 1.0f}));
  // Four channels: only the first two are heard.
  EXPECT_EQ(convert(bytes_of<float>({0.1f, 0.2f, 0.9f, 0.9f}), 1, 4, 32, false), (std::vector<float>{0.1f, 0.2f}));
  // 5.1: centre and surrounds at 0.70710677, the LFE never.
  {
    // The channels are left, right, centre, LFE, then the surround pair. Left becomes 0.1 + 0.2828
    // + 0.2121 = 0.5950, and the loud 0.9 of the LFE leaves no trace.
    const auto out = convert(bytes_of<float>({0.1f, 0.2f, 0.4f, 0.9f, 0.3f, 0.5f}), 1, 6, 32, false);
    const float centre = 0.70710677f * 0.4f;
    // The brackets matter: float addition depends on its order, and the comparison is exact.
    EXPECT_EQ(out[0], (0.1f + centre) + 0.70710677f * 0.3f);
    EXPECT_EQ(out[1], (0.2f + centre) + 0.70710677f * 0.5f);
  }
  // 7.1: the side and back pairs at a half each.
  {
    const auto out = convert(bytes_of<float>({0.1f, 0.2f, 0.4f, 0.9f, 0.3f, 0.5f, 0.1f, 0.2f}), 1, 8, 32, false);
    const float centre = 0.70710677f * 0.4f;
    // Each side takes every other one of the last four channels: left gets 0.3 and 0.1, which is
    // 0.1 + 0.2828 + 0.2 = 0.5828.
    EXPECT_EQ(out[0], (0.1f + centre) + 0.5f * (0.3f + 0.1f));
    EXPECT_EQ(out[1], (0.2f + centre) + 0.5f * (0.5f + 0.2f));
  }
  // 32-bit integer scaled by 2^-31; 24-bit with the sign from the top byte.
  EXPECT_EQ(convert(bytes_of<std::int32_t>({INT32_MIN, 1 << 30}), 1, 2, 32, true), (std::vector<float>{-1.0f, 0.5f}));
  // Three bytes per sample, lowest first: 0x800000 is -8388608, or -1.0 after division by 2^23,
  // and 0x7FFFFF is the largest positive value.
  EXPECT_EQ(convert({0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}, 1, 2, 24, true),
            (std::vector<float>{-1.0f, 8388607.0f / 8388608.0f}));
  // A float format written with 16 bits decodes as 16-bit samples.
  EXPECT_EQ(convert(bytes_of<std::int16_t>({16384, -16384}), 1, 2, 16, false), (std::vector<float>{0.5f, -0.5f}));
}

// Whatever is wrong with a packet, the output still has two samples per frame, so the stream keeps
// its length in time.
TEST(CapturePacketConversion, GivesSilenceWithoutReadingPastThePacket) {
  const std::vector<float> zeros960(960, 0.0f);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
    std::uint32_t frames;
    std::uint16_t channels, bits;
    bool is_int, silent;
    std::size_t expected_zeros;
  };
  // 480 stereo frames at 0.5, or 3840 bytes; a sample wrongly taken from it would show up as
  // non-zero.
  const std::vector<std::uint8_t> loud = bytes_of<float>(std::vector<float>(960, 0.5f));
  // The short packets each lack a single byte, and the whole packet becomes silence, not just the
  // incomplete sample: {0, 1, 2} holds one full 16-bit sample that is dropped too.
  const Case cases[] = {
      {"silent flag", loud, 480, 2, 32, false, true, 960},
      {"no bytes", {}, 480, 2, 32, false, false, 960},
      {"short float packet", {loud.begin(), loud.end() - 1}, 480, 2, 32, false, false, 960},
      {"short 16-bit packet", {0, 1, 2}, 1, 2, 16, true, false, 2},
      {"short 24-bit packet", {0, 1, 2, 3, 4}, 1, 2, 24, true, false, 2},
      {"short 32-bit integer packet", {0, 1, 2, 3, 4, 5, 6}, 1, 2, 32, true, false, 2},
      {"no channel", loud, 480, 0, 32, false, false, 960},
      {"8-bit integer", loud, 4, 2, 8, true, false, 8},
      {"64-bit float", loud, 4, 2, 64, false, false, 8},
      {"24-bit float", loud, 4, 2, 24, false, false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = convert(c.data, c.frames, c.channels, c.bits, c.is_int, c.silent);
    EXPECT_EQ(out, std::vector<float>(c.expected_zeros, 0.0f));
  }
  // With no frames there is nothing to fill, so the result is empty rather than silent.
  EXPECT_TRUE(convert(loud, 0, 2, 32, false).empty());
}

// sox's conversion of the same integer samples to 32-bit float.
std::vector<float> sox_to_float(const pexolan::testing::TempDir& dir, const std::vector<std::uint8_t>& raw, int bits) {
  pexolan::testing::write_file(dir / "in.raw", std::string(raw.begin(), raw.end()));
  // -D turns sox's dithering off; the noise it adds would spoil an exact comparison. The input is
  // described as mono, signed and little-endian, matching what the caller wrote.
  auto run = pexolan::testing::run_process("/usr/bin/sox",
                                  {"-D", "-t", "raw", "-e", "signed-integer", "-b", std::to_string(bits), "-c", "1", "-r",
                                   "48000", "-L", (dir / "in.raw").string(), "-t", "raw", "-e", "floating-point", "-b",
                                   "32", "-L", (dir / "out.raw").string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string out = pexolan::testing::read_file(dir / "out.raw");
  std::vector<float> samples(out.size() / 4);
  std::memcpy(samples.data(), out.data(), samples.size() * 4);
  return samples;
}

TEST(CapturePacketConversion, AgreesWithSoxOnIntegerSamples) {
  pexolan::testing::TempDir dir;
  // A fixed seed, so every run compares the same bytes.
  std::mt19937 random(7);
  for (int bits : {16, 24, 32}) {
    SCOPED_TRACE(bits);
    const int width = bits / 8;
    const std::uint32_t frames = 4096;
    std::vector<std::uint8_t> raw(frames * width);
    for (auto& b : raw) b = static_cast<std::uint8_t>(random());
    // The extremes of the range.
    for (int k = 0; k < width; ++k) {
      raw[k] = k == width - 1 ? 0x80 : 0x00;
      raw[width + k] = k == width - 1 ? 0x7F : 0xFF;
    }
    // A mono packet comes out as equal left and right samples, hence the index 2 * i in the
    // comparison with sox's single channel.
    const std::vector<float> ours = convert(raw, frames, 1, static_cast<std::uint16_t>(bits), true);
    const std::vector<float> sox = sox_to_float(dir, raw, bits);
    ASSERT_EQ(sox.size(), frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
      // Samples of 16 and 24 bits fit a float's 24-bit significand exactly, so they must be equal.
      // A 32-bit sample has to be rounded, and the two programs may round differently.
      if (bits == 32) {
        ASSERT_NEAR(ours[2 * i], sox[i], 1e-7) << i;
      } else {
        ASSERT_EQ(ours[2 * i], sox[i]) << i;
      }
    }
  }
}

TEST(SoftClip, FollowsTheCurveAtItsKneesAndBeyond) {
  struct Case {
    float in, out, tolerance;
  };
  // A tolerance of 0 demands the very same value: up to 0.8 either way the input passes unchanged.
  // Above that the curve bends, from 1.0 to 0.88304, and nears 1.0 for huge input. The negative
  // cases mirror the positive ones.
  const Case cases[] = {
      {0.5f, 0.5f, 0.0f},          {0.8f, 0.8f, 0.0f},         {-0.8f, -0.8f, 0.0f},
      {0.9f, 0.84371f, 1e-5f},     {1.0f, 0.88304f, 1e-5f},    {1.25f, 0.93333334f, 1e-6f},
      {1.5f, 0.95749f, 1e-5f},     {-1.5f, -0.95749f, 1e-5f},  {100.0f, 1.0f, 1e-6f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_NEAR(soft_clip(c.in), c.out, c.tolerance);
  }
}

// Builds a stream from interleaved left and right samples. Without a time, `last_data` is the
// clock's epoch.
StreamSamples ring_of(std::vector<float> samples, Instant last_data = {}) {
  StreamSamples s;
  s.ring.assign(samples.begin(), samples.end());
  s.last_data = last_data;
  return s;
}

TEST(StreamMixing, ScalesBySquareRootOfActiveStreamsAndSoftClips) {
  struct Case {
    const char* what;
    std::vector<std::vector<float>> rings;
    float left, right, tolerance;
  };
  // The first case gives (0.5 + 0.5) / sqrt(2) = 0.7071, below the clipping knee. In the second,
  // 0.00005 does not count as active, so 0.9 is not divided and only soft-clipped to 0.84371; with
  // two active streams it would have been about 0.636.
  const Case cases[] = {
      {"two at 0.5", {{0.5f, 0.0f}, {0.5f, 0.0f}}, 0.70710677f, 0.0f, 0.0f},
      {"one silent, one at 0.9", {{0.00005f, -0.00005f}, {0.9f, 0.0f}}, 0.84371f, 0.0f, 1e-4f},
      {"one silent, one at 1.0", {{0.0f, 0.0f}, {1.0f, 0.0f}}, 0.88304f, 0.0f, 1e-5f},
      {"1.5 through two streams", {{1.5f, 0.0f}, {0.0f, 0.0f}}, 0.95749f, 0.0f, 1e-5f},
      {"a ring with one sample gives nothing", {{0.3f}, {0.2f, 0.1f}}, 0.2f, 0.1f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<StreamSamples> streams;
    for (const auto& r : c.rings) streams.push_back(ring_of(r));
    // The pointers are taken once `streams` is complete, as a later push_back could move its
    // elements.
    std::vector<StreamSamples*> pointers;
    for (auto& s : streams) pointers.push_back(&s);
    std::vector<float> out;
    // Asks for two frames where the rings hold one at most; the missing frame is filled with
    // silence.
    mix_audio_streams(pointers, 2, out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_NEAR(out[0], c.left, c.tolerance);
    EXPECT_NEAR(out[1], c.right, c.tolerance);
    EXPECT_EQ(out[2], 0.0f);  // nothing left in any ring
  }
  std::vector<StreamSamples> kept{ring_of({0.3f})};
  StreamSamples* one = &kept[0];
  std::vector<float> out;
  // A lone sample is half a frame. It stays in the ring, where its partner can still join it,
  // instead of shifting left and right against each other.
  mix_audio_streams({&one, 1}, 1, out);
  EXPECT_EQ(kept[0].ring.size(), 1u);  // left untouched
}

// Left is a sine and right a cosine with another step, so mixed-up channels would not pass as
// equal.
std::vector<float> ramp(std::size_t frames) {
  std::vector<float> out;
  for (std::size_t i = 0; i < frames; ++i) {
    out.push_back(std::sin(static_cast<float>(i) * 0.01f));
    out.push_back(std::cos(static_cast<float>(i) * 0.013f));
  }
  return out;
}

TEST(Resampler, GivesFortyEightThousandFramesASecondAndChunksLikeOneShot) {
  for (std::uint32_t rate : {44100u, 96000u, 22050u, 8000u, 192000u}) {
    SCOPED_TRACE(rate);
    // Frames in 10 ms, rounded down: at 22050 Hz that is 220, so the input there is 22000 frames
    // and not a full second.
    const std::size_t chunk = rate / 100;
    const std::vector<float> input = ramp(chunk * 100);
    LinearResampler whole;
    whole.input_rate = rate;
    std::vector<float> once;
    resample_to_48k(whole, input, once);
    // One resampler object serves all the chunks; it carries the position and the last frame from
    // call to call.
    LinearResampler pieces;
    pieces.input_rate = rate;
    std::vector<float> chunked;
    std::size_t first_chunk = 0;
    for (std::size_t at = 0; at < input.size(); at += 2 * chunk) {
      resample_to_48k(pieces, std::span<const float>(input).subspan(at, 2 * chunk), chunked);
      // In frames, for the check further down that a first 10 ms packet already gives its full
      // share of output.
      if (at == 0) first_chunk = chunked.size() / 2;
    }
    // The position carried between calls continues the same interpolation; over a
    // second the rounding of one long position may differ by a frame at the end.
    ASSERT_NEAR(static_cast<double>(chunked.size()), static_cast<double>(once.size()), 2.0);
    for (std::size_t i = 0; i < std::min(once.size(), chunked.size()); ++i) ASSERT_NEAR(chunked[i], once[i], 1e-6) << i;
    // The device rates of the benchmark: over the first 100 ms both give the same
    // samples exactly.
    if (rate != 44100 && rate != 96000) continue;
    const std::size_t short_frames = chunk * 10;
    LinearResampler whole_short;
    whole_short.input_rate = rate;
    std::vector<float> once_short;
    // Twice the frame count, as the span is measured in interleaved samples.
    resample_to_48k(whole_short, std::span<const float>(input).first(2 * short_frames), once_short);
    EXPECT_TRUE(std::equal(once_short.begin(), once_short.end(), chunked.begin()));
    EXPECT_NEAR(static_cast<double>(once.size()) / 2, 48000.0 * static_cast<double>(chunk * 100) / rate, 1.0);
    // At 44100 Hz a chunk of 441 frames should give 480, with one frame allowed for rounding.
    EXPECT_NEAR(static_cast<double>(first_chunk), 48000.0 * static_cast<double>(chunk) / rate, 1.0);
  }
  // The same rate passes through; half a frame changes nothing.
  LinearResampler same;
  same.input_rate = 48000;
  std::vector<float> out;
  resample_to_48k(same, std::vector<float>{0.1f, 0.2f, 0.3f}, out);
  EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  LinearResampler other;
  other.input_rate = 44100;
  out.clear();
  // Less than one frame at a rate that needs converting: nothing comes out and the state stays as
  // new, so the next call begins cleanly.
  resample_to_48k(other, std::vector<float>{0.1f}, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(other.position, 0.0);
  EXPECT_FALSE(other.has_last_frame);
}

TEST(Resampler, InterpolatesOneFrameBehindAcrossCalls) {
  LinearResampler r;
  r.input_rate = 24000;  // step 0.5
  std::vector<float> out;
  resample_to_48k(r, std::vector<float>{0.0f, 0.0f, 1.0f, -1.0f}, out);
  // Positions 0, 0.5, 1, 1.5: frame 0 with itself, then between frames 0 and 1.
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, -0.5f}));
  out.clear();
  // One input frame at a step of 0.5 gives two output frames. The second lies midway between (1,
  // -1) and (3, 3), which is (2, 1).
  resample_to_48k(r, std::vector<float>{3.0f, 3.0f}, out);
  // The next call starts from the stored last frame (1, -1).
  EXPECT_EQ(out, (std::vector<float>{1.0f, -1.0f, 2.0f, 1.0f}));
}

// Records every block the signal path emits.
struct BlockRecorder {
  // Declared with `payloads` ahead of the gate, whose callback uses both through `this`; the
  // recorder must therefore stay at one address.
  std::mutex mutex;
  std::vector<nlohmann::ordered_json> payloads;
  AudioEventGate gate{[this](std::string_view label, std::string_view event, const OrderedJson& payload) {
    EXPECT_EQ(label, "main");
    EXPECT_EQ(event, "pexolan://audio-stream");
    std::lock_guard lock(mutex);
    payloads.push_back(payload);
  }};

  // Turns a payload's base64 back into interleaved floats, four bytes each.
  static std::vector<float> samples(const nlohmann::ordered_json& payload) {
    auto bytes = base64_decode(payload["pcm_base64"].get<std::string>());
    EXPECT_TRUE(bytes);
    std::vector<float> out(bytes->size() / 4);
    std::memcpy(out.data(), bytes->data(), bytes->size());
    return out;
  }
};

TEST(SignalRound, FlushesTheTailWithAFadeAndSilence) {
  BlockRecorder recorder;
  const Instant start{std::chrono::seconds(100)};
  SignalPath path(48000, start, &recorder.gate, "pexolan://audio-stream");
  // 500 samples are 250 frames, a little over half of a block's 960 samples.
  StreamSamples stream = ring_of(std::vector<float>(500, 0.5f), start);
  StreamSamples* streams[] = {&stream};
  // Fresh data waits for more.
  run_signal_round(streams, path, start + 10ms);
  EXPECT_TRUE(recorder.payloads.empty());
  // The samples have left the ring and wait in the path's output, too few for a block.
  EXPECT_EQ(path.output.size(), 500u);
  // Stale: the last 240 samples faded, 460 zeros, one block.
  run_signal_round(streams, path, start + 60ms);
  ASSERT_EQ(recorder.payloads.size(), 1u);
  const auto block = BlockRecorder::samples(recorder.payloads[0]);
  ASSERT_EQ(block.size(), 960u);
  // 960 floats are 3840 bytes, and base64 makes four characters of every three bytes: 5120, with
  // no padding.
  EXPECT_EQ(recorder.payloads[0]["pcm_base64"].get<std::string>().size(), 5120u);
  EXPECT_EQ(recorder.payloads[0]["timestamp_us"], 60000u);
  // The fade covers the last 240 of the 500 samples, so the first 260 are untouched.
  for (std::size_t i = 0; i < 260; ++i) ASSERT_EQ(block[i], 0.5f) << i;
  for (std::size_t k = 0; k < 240; ++k) {
    // Half a cosine wave: the gain is 1 at k = 0, 0.5 at k = 120 and almost 0 at k = 239. It is
    // worked out in float and in this order because the comparison is exact.
    const float gain = (std::cos((static_cast<float>(k) / 240.0f) * 3.1415927f) + 1.0f) * 0.5f;
    ASSERT_EQ(block[260 + k], 0.5f * gain) << k;
  }
  EXPECT_LT(block[499], 0.001f);
  for (std::size_t i = 500; i < 960; ++i) ASSERT_EQ(block[i], 0.0f) << i;
  EXPECT_TRUE(path.output.empty());
  // With the ring and the output both empty, a later round emits nothing, so silence does not
  // repeat.
  run_signal_round(streams, path, start + 80ms);
  EXPECT_EQ(recorder.payloads.size(), 1u);
}

TEST(SignalRound, EmitsBlocksWhoseLevelIsTheirRms) {
  BlockRecorder recorder;
  const Instant start{std::chrono::seconds(5)};
  SignalPath path(44100, start, &recorder.gate, "pexolan://audio-stream");
  StreamSamples stream;
  StreamSamples* streams[] = {&stream};
  // One second of a 440 Hz tone in 10 ms packets, each fresh.
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 441; ++i) {
      // The phase runs on over the packets through round * 441 + i; starting each packet at zero
      // could put a jump at its edge.
      const float v = 0.5f * std::sin(2.0f * 3.1415927f * 440.0f * static_cast<float>(round * 441 + i) / 44100.0f);
      stream.ring.push_back(v);
      stream.ring.push_back(v);
    }
    // Moves along with the round's own time, so the data is fresh in every round and no tail is
    // faded.
    stream.last_data = start + std::chrono::milliseconds(10 * round);
    run_signal_round(streams, path, stream.last_data);
  }
  // 441 frames at 44100 Hz become about 480, one block a round; the resampler's rounding may leave
  // the last block incomplete.
  EXPECT_NEAR(static_cast<double>(recorder.payloads.size()), 100.0, 1.0);
  for (const auto& payload : recorder.payloads) {
    const auto block = BlockRecorder::samples(payload);
    double sum = 0;
    for (float s : block) sum += static_cast<double>(s) * s;
    // The level covers all 960 samples of the block, both channels together.
    EXPECT_NEAR(payload["rms_level"].get<double>(), std::sqrt(sum / 960), 1e-4);
    EXPECT_EQ(payload["sample_rate"], 48000);
    EXPECT_EQ(payload["channels"], 2);
  }
}

TEST(SignalRound, MixesSeveralStreamsOnlyFromTwentyMillisecondsOnAndFadesTheLastPartialBlock) {
  BlockRecorder recorder;
  const Instant start{std::chrono::seconds(5)};
  SignalPath path(48000, start, &recorder.gate, "pexolan://audio-stream");
  StreamSamples a = ring_of(std::vector<float>(1900, 0.25f), start);
  // This stream has no samples, but its presence is enough for the path to treat the input as
  // several streams.
  StreamSamples b = ring_of({}, start);
  StreamSamples* streams[] = {&a, &b};
  // 950 frames: under 4 × 480 samples, so nothing is mixed while fresh.
  run_signal_round(streams, path, start + 1ms);
  EXPECT_EQ(a.ring.size(), 1900u);
  // Crosses the limit of 1920 samples, which is 960 frames or 20 ms at 48 kHz. Mixing one block
  // takes 960 samples from the ring and leaves 1040.
  a.ring.insert(a.ring.end(), 100, 0.25f);  // 2000 samples
  run_signal_round(streams, path, start + 2ms);
  // One block of 480 frames mixed (2000 ≥ 1920), then 1040 < 1920 waits.
  EXPECT_EQ(a.ring.size(), 1040u);
  ASSERT_EQ(recorder.payloads.size(), 1u);
  // Stale: 1040 → one full block, then 80 samples (40 frames) faded inside a block
  // of silence, emitted at once with the tail flush.
  run_signal_round(streams, path, start + 70ms);
  EXPECT_TRUE(a.ring.empty());
  ASSERT_EQ(recorder.payloads.size(), 3u);
  const auto last = BlockRecorder::samples(recorder.payloads[2]);
  EXPECT_EQ(last[0], 0.25f);  // gain 1 at k = 0
  // The fade is fitted to the 80 samples there are: at k = 79 the gain is about 0.0004.
  EXPECT_LT(last[79], 0.25f * 0.01f);
  for (std::size_t i = 80; i < 960; ++i) ASSERT_EQ(last[i], 0.0f) << i;
}

TEST(AudioEventGate, DeliversUntilClosedAndWaitsForAnEmitUnderWay) {
  // Guards `entered`, `release` and `delivered`, which the callback on the emitting thread shares
  // with this one.
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  int delivered = 0;
  // The callback reports that it has started and then blocks until released, which keeps an emit
  // under way for as long as the test needs.
  AudioEventGate gate([&](std::string_view, std::string_view, const OrderedJson&) {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ++delivered;
  });
  std::thread emitter([&] { EXPECT_TRUE(gate.emit_to_window("main", "e", OrderedJson::object())); });
  {
    std::unique_lock lock(mutex);
    // Without this wait the close could come first, and the emit would be refused instead of being
    // caught halfway.
    cv.wait(lock, [&] { return entered; });
  }
  // The emit under way holds the close past a short deadline.
  EXPECT_FALSE(gate.close(1ms));
  {
    std::lock_guard lock(mutex);
    release = true;
    cv.notify_all();
  }
  // The second close has time to wait and succeeds once the callback returns. The emit that was
  // under way still counts as delivered.
  EXPECT_TRUE(gate.close(10s));
  emitter.join();
  EXPECT_EQ(delivered, 1);
  // After closing, an emit returns false without running the callback; had it run, the count would
  // have risen to 2.
  EXPECT_FALSE(gate.emit_to_window("main", "e", OrderedJson::object()));
  EXPECT_EQ(delivered, 1);
}

}  // namespace
}  // namespace pexolan::audio
