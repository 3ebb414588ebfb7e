/*
 * Hands out byte buffers and gets them back through the deleter of the shared frames it makes,
 * with one mutex guarding the free list and the counter.
 */
#include "capture/video_frame_pool.h"

#include <utility>

namespace pexolan::capture {

std::shared_ptr<FramePool> FramePool::make(std::size_t kept) {
  return std::shared_ptr<FramePool>(new FramePool(kept));
}

FrameBytes FramePool::take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) {
    ++made_;
    return {};
  }
  FrameBytes bytes = std::move(free_.back());
  free_.pop_back();
  bytes.clear();
  return bytes;
}

SharedFrame FramePool::share(FrameBytes bytes) {
  // Held weakly, so a frame that outlives the pool simply frees its buffer.
  std::weak_ptr<FramePool> pool = weak_from_this();
  return SharedFrame(new FrameBytes(std::move(bytes)), [pool](const FrameBytes* frame) {
    std::unique_ptr<FrameBytes> owned(const_cast<FrameBytes*>(frame));
    if (auto alive = pool.lock()) alive->give_back(std::move(*owned));
  });
}

std::uint64_t FramePool::buffers_made() const {
  std::lock_guard lock(mutex_);
  return made_;
}

void FramePool::give_back(FrameBytes bytes) {
  // A buffer without capacity would save no allocation, so it takes no place in the free list.
  if (bytes.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  if (free_.size() < kept_) free_.push_back(std::move(bytes));
}

FrameBytes take_frame_buffer(const std::shared_ptr<FramePool>& pool) { return pool ? pool->take() : FrameBytes{}; }

}  // namespace pexolan::capture
