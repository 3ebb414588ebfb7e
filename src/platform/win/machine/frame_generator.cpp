/*
 * Draws numbered pictures onto one monitor of a Machine, one per step() call, made by the caller
 * or by the thread that start() spawns and stop() joins. step() looks up the monitor's current
 * size, builds the picture with frame() and counts it only once the machine has taken it. Between
 * frames the thread waits on a condition variable, so stop() need not sit out the interval.
 */
#include "platform/win/machine/frame_generator.h"

#include "common/panic.h"

#include <algorithm>

namespace pexolan::win {

FrameGenerator::FrameGenerator(Machine& machine, Hmonitor monitor) : machine_(machine), monitor_(monitor) {}

FrameGenerator::~FrameGenerator() { stop(); }

Image FrameGenerator::frame(std::int32_t width, std::int32_t height, std::uint64_t n) {
  Image image = Image::filled(width, height, Rgba{0, 0, 0, 255});
  for (std::int32_t x = 0; x < image.width; ++x) {
    const auto shade = static_cast<std::uint8_t>(image.width > 1 ? x * 255 / (image.width - 1) : 0);
    image.fill(Rect{x, 0, x + 1, image.height}, Rgba{shade, static_cast<std::uint8_t>(n * 7), 96, 255});
  }
  const std::int32_t bar = std::max(1, image.width / 16);
  const std::int32_t span = std::max(1, image.width - bar + 1);
  // The bar's right edge stays inside the picture: at width 320 the bar is 20 and the span 301, so
  // left is at most 300; n = 30 gives 390 % 301 = 89.
  const auto left = static_cast<std::int32_t>((n * 13) % static_cast<std::uint64_t>(span));
  image.fill(Rect{left, 0, left + bar, image.height},
             Rgba{255, static_cast<std::uint8_t>(n * 31), static_cast<std::uint8_t>(255 - n * 17), 255});
  return image;
}

std::uint64_t FrameGenerator::step() {
  Rect rect;
  bool found = false;
  for (const MonitorInfo& m : machine_.monitors()) {
    if (m.handle == monitor_) {
      rect = m.settings.rect;
      found = true;
    }
  }
  if (!found) return 0;
  const std::uint64_t n = frames_.load() + 1;
  if (!machine_.paint_monitor(monitor_, frame(rect.width(), rect.height(), n))) return 0;
  frames_.store(n);
  return n;
}

void FrameGenerator::start(std::chrono::milliseconds interval) {
  // Joins an earlier thread first, since assigning to a joinable std::thread terminates the
  // program.
  stop();
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  thread_ = spawn_thread("frame-generator", [this, interval] {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, interval, [this] { return stopping_; })) {
      // Unlocked while drawing, so that stop() can set the flag during a frame.
      lock.unlock();
      step();
      lock.lock();
    }
  });
}

void FrameGenerator::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace pexolan::win
