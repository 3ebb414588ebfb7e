// Decoding with the real ffmpeg and ffprobe programs: what a browser or peer would
// see of the bytes the encoders produce.
#pragma once

#include "fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace pexolan::testing {

struct DecodedVideo {
  std::uint32_t width = 0, height = 0;
  std::vector<std::vector<std::uint8_t>> frames;  // RGBA
  std::vector<bool> key_frames;                  // per frame, as ffprobe reports it
  std::string error;
};

// `format`: "h264" (Annex B) or "mjpeg". H.264 is converted with its BT.709 limited
// range; JPEG with its own full-range BT.601.
inline DecodedVideo ffmpeg_decode(const std::vector<std::uint8_t>& bytes, const std::string& format,
                                  std::uint32_t width, std::uint32_t height) {
  DecodedVideo out;
  TempDir dir;
  auto input = dir.path() / ("in." + format);
  auto raw = dir.path() / "out.rgba";
  write_file(input, std::string(bytes.begin(), bytes.end()));
  std::vector<std::string> args = {"-v", "error", "-f", format, "-i", input.string()};
  if (format == "h264") args.insert(args.end(), {"-vf", "scale=in_color_matrix=bt709:in_range=tv"});
  args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "rgba", raw.string()});
  auto decoded = run_process("/usr/bin/ffmpeg", args);
  if (decoded.exit_code != 0) {
    out.error = decoded.err;
    return out;
  }
  auto probe = run_process("/usr/bin/ffprobe", {"-v", "error", "-f", format, "-select_streams", "v:0", "-show_entries",
                                                "frame=key_frame,width,height", "-of", "csv=p=0", input.string()});
  std::istringstream lines(probe.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    unsigned key = 0;
    std::sscanf(line.c_str(), "%u,%u,%u", &key, &out.width, &out.height);
    out.key_frames.push_back(key == 1);
  }
  std::string pixels = read_file(raw);
  const std::size_t frame_size = static_cast<std::size_t>(width) * height * 4;
  for (std::size_t at = 0; frame_size > 0 && at + frame_size <= pixels.size(); at += frame_size)
    out.frames.emplace_back(pixels.begin() + static_cast<std::ptrdiff_t>(at),
                            pixels.begin() + static_cast<std::ptrdiff_t>(at + frame_size));
  return out;
}

// Peak signal-to-noise ratio of the colour channels (alpha ignored), in dB.
inline double psnr_rgb(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  if (sum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (sum / n));
}

// A moving test picture: gradients, a bar and blocks whose positions follow n.
inline std::vector<std::uint8_t> moving_frame(std::uint32_t w, std::uint32_t h, std::uint32_t n) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      bool bar = ((x + n * 7) % w) < w / 8;
      bool block = ((x / 16 + y / 16 + n) % 5) == 0;
      p[0] = static_cast<std::uint8_t>(bar ? 240 : (x * 255) / w);
      p[1] = static_cast<std::uint8_t>(block ? 30 : (y * 255) / h);
      std::uint32_t wave = (x + y + n * 3) % 512;
      p[2] = static_cast<std::uint8_t>(wave < 256 ? wave : 511 - wave);
      p[3] = 255;
    }
  return px;
}

// The frames video_stream_client.cjs wrote: each one a 4-byte length (host order)
// and its bytes; a cut-off last frame is left out.
inline std::vector<std::vector<std::uint8_t>> read_recorded_frames(const std::string& bytes) {
  std::vector<std::vector<std::uint8_t>> records;
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at, 4);
    at += 4;
    if (at + length > bytes.size()) break;
    records.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return records;
}

}  // namespace pexolan::testing
