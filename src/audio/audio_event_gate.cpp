/*
 * Counts emits under the mutex but runs them outside it, so a slow emit holds up neither other
 * emits nor the setting of the closed flag.
 */
#include "audio/audio_event_gate.h"

namespace pexolan::audio {

bool AudioEventGate::emit_to_window(std::string_view label, std::string_view event, const OrderedJson& payload) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !emit_) return false;
    ++in_flight_;
  }
  emit_(label, event, payload);
  std::lock_guard lock(mutex_);
  if (--in_flight_ == 0) idle_.notify_all();
  return true;
}

bool AudioEventGate::close(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  // With nothing in flight this returns true without waiting.
  return idle_.wait_for(lock, deadline, [this] { return in_flight_ == 0; });
}

bool AudioEventGate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace pexolan::audio
