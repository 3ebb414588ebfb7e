/*
 * Implements semaphores and events, and a wait for any one of several. A wait attaches one shared
 * Waiter to every object, then alternates between trying to take a signal and sleeping until an
 * object sets `woken`. The lock order is object mutex first, waiter mutex second; the wait loop
 * lets go of the waiter's mutex before it touches an object again.
 */
#include "platform/win/media/wait_objects.h"

#include "platform/win/graphics/graphics_system.h"
#include "platform/win/media/media_foundation.h"

#include <algorithm>
#include <chrono>

namespace pexolan::win {

void WaitableObject::wake_locked() {
  // This only flags and notifies. The signal itself is not handed over, so woken waiters compete
  // in try_take and the losers sleep again.
  for (const auto& w : waiters_) {
    std::lock_guard lock(w->mutex);
    w->woken = true;
    w->cv.notify_all();
  }
}

bool WaitableObject::try_take() {
  std::lock_guard lock(mutex_);
  return try_take_locked();
}

void WaitableObject::attach(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  waiters_.push_back(waiter);
}

void WaitableObject::detach(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  std::erase(waiters_, waiter);
}

bool Semaphore::release(std::int32_t count) {
  std::lock_guard lock(mutex_);
  // Subtracting from the maximum keeps the check from overflowing: with maximum 5 and count_ 4,
  // releasing 2 compares 4 > 3 and fails.
  if (count <= 0 || count_ > maximum_ - count) return false;
  count_ += count;
  wake_locked();
  return true;
}

std::int32_t Semaphore::count() {
  std::lock_guard lock(mutex_);
  return count_;
}

bool Semaphore::try_take_locked() {
  if (count_ == 0) return false;
  --count_;
  return true;
}

void ManualResetEvent::set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  wake_locked();
}

void ManualResetEvent::reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool ManualResetEvent::is_set() {
  std::lock_guard lock(mutex_);
  return set_;
}

void AutoResetEvent::set() {
  std::lock_guard lock(mutex_);
  // Signals do not add up: two calls before a wait let one waiter through.
  set_ = true;
  wake_locked();
}

std::unique_ptr<AutoResetEvent> create_auto_reset_event(GraphicsMachine& machine) {
  if (machine.media->faults().take(mf::Fault::at(mf::Call::CreateEvent))) return nullptr;
  return std::make_unique<AutoResetEvent>();
}

std::unique_ptr<Semaphore> create_semaphore(GraphicsMachine& machine, std::int32_t initial, std::int32_t maximum) {
  if (machine.media->faults().take(mf::Fault::at(mf::Call::CreateSemaphore))) return nullptr;
  if (maximum <= 0 || initial < 0 || initial > maximum) return nullptr;
  return std::make_unique<Semaphore>(initial, maximum);
}

std::unique_ptr<ManualResetEvent> create_manual_reset_event(GraphicsMachine& machine, bool initial) {
  if (machine.media->faults().take(mf::Fault::at(mf::Call::CreateEvent))) return nullptr;
  return std::make_unique<ManualResetEvent>(initial);
}

std::uint32_t wait_for_multiple_objects(GraphicsMachine& machine, std::span<WaitableObject* const> objects,
                                        std::uint32_t timeout_ms) {
  if (machine.media->faults().take(mf::Fault::at(mf::Call::WaitForMultipleObjects))) return kWaitFailed;
  if (objects.empty() || std::find(objects.begin(), objects.end(), nullptr) != objects.end()) return kWaitFailed;
  auto waiter = std::make_shared<WaitableObject::Waiter>();
  // Attaching comes before the first try, so a signal that lands between a failed try and the
  // sleep still finds this waiter.
  for (WaitableObject* o : objects) o->attach(waiter);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::uint32_t result = kWaitTimeout;
  for (;;) {
    bool taken = false;
    // Tries in order and stops at the first success, so objects further back keep their signals.
    for (std::size_t i = 0; i < objects.size() && !taken; ++i)
      if (objects[i]->try_take()) {
        result = kWaitObject0 + static_cast<std::uint32_t>(i);
        taken = true;
      }
    if (taken) break;
    std::unique_lock lock(waiter->mutex);
    // A timeout of 0 still gets one full try of the objects before ending here.
    if (!waiter->woken && !waiter->cv.wait_until(lock, deadline, [&] { return waiter->woken; })) break;
    // Cleared before the next round of tries, so a signal during that round sets it again.
    waiter->woken = false;
  }
  for (WaitableObject* o : objects) o->detach(waiter);
  return result;
}

}  // namespace pexolan::win
