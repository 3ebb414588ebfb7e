// Real H.264 for tests and benchmarks: x264 (baseline profile, Annex B, parameter
// sets before every IDR, keyframes only when asked) coding a moving test picture.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace pexolan::testing {

struct EncodedFrame {
  std::vector<std::uint8_t> annex_b;
  bool keyframe = false;
};

class H264Source {
 public:
  H264Source(int width, int height, int fps, int kbit_per_second = 1500);
  ~H264Source();
  H264Source(const H264Source&) = delete;
  H264Source& operator=(const H264Source&) = delete;

  // The next frame; an IDR when `keyframe` is asked for (the first frame always is).
  EncodedFrame next(bool keyframe = false);
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int width_, height_;
};

}  // namespace pexolan::testing
