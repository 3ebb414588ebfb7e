// Animates a monitor's picture, so that consumers of the desktop see content
// changes whose pixels differ from frame to frame: frame n is a horizontal
// gradient with a vertical bar whose position and colour follow n. Frames are drawn
// when asked (deterministic tests) or by a thread at a fixed interval.
#pragma once

#include "platform/win/machine/machine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace pexolan::win {

class FrameGenerator {
 public:
  FrameGenerator(Machine& machine, Hmonitor monitor);
  // Stops the thread, if running.
  ~FrameGenerator();
  FrameGenerator(const FrameGenerator&) = delete;
  FrameGenerator& operator=(const FrameGenerator&) = delete;

  // The picture of frame `n` at a size.
  static Image frame(std::int32_t width, std::int32_t height, std::uint64_t n);

  // Draws the next frame on the monitor; returns its number (the first is 1), or 0
  // when the monitor is gone.
  std::uint64_t step();
  // Steps every `interval` on a thread until stop() or destruction.
  void start(std::chrono::milliseconds interval);
  void stop();
  std::uint64_t frames() const { return frames_.load(); }

 private:
  Machine& machine_;
  Hmonitor monitor_;
  std::atomic<std::uint64_t> frames_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pexolan::win
