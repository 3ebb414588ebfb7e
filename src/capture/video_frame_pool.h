// Encoded frames' byte buffers kept for reuse. A frame published through the pool
// gives its buffer back when the last reader (pacer queue, bridge, refresh) lets it
// go, and the next encode writes into it: a session in steady state allocates no
// frame buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace pexolan::capture {

using FrameBytes = std::vector<std::uint8_t>;
using SharedFrame = std::shared_ptr<const FrameBytes>;

class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  static constexpr std::size_t kKept = 8;  // more than the frames a session holds at once

  static std::shared_ptr<FramePool> make(std::size_t kept = kKept);

  // An empty buffer with a returned buffer's capacity, or a new one when none is free.
  FrameBytes take();
  // The frame for its readers; its buffer returns here after the last of them.
  SharedFrame share(FrameBytes bytes);
  // How many buffers take() has had to make; stays put in steady state.
  std::uint64_t buffers_made() const;

 private:
  explicit FramePool(std::size_t kept) : kept_(kept) {}
  void give_back(FrameBytes bytes);

  mutable std::mutex mutex_;
  std::vector<FrameBytes> free_;
  std::size_t kept_;
  std::uint64_t made_ = 0;
};

// A buffer from `pool`, or a new one without a pool.
FrameBytes take_frame_buffer(const std::shared_ptr<FramePool>& pool);

}  // namespace pexolan::capture
