// The way a capture's events reach the page: the application's emit, behind a gate
// that the application closes before its shell goes, so that a capture thread still
// finishing its last round never emits through a shell that no longer exists.
#pragma once

#include "common/json.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

namespace pexolan::audio {

class AudioEventGate {
 public:
  using Emit = std::function<void(std::string_view label, std::string_view event, const OrderedJson& payload)>;

  explicit AudioEventGate(Emit emit) : emit_(std::move(emit)) {}
  AudioEventGate(const AudioEventGate&) = delete;
  AudioEventGate& operator=(const AudioEventGate&) = delete;

  // Delivers the event to the window with that label unless the gate is closed;
  // false when it was not delivered. Errors of the emit itself are the emit's own.
  bool emit_to_window(std::string_view label, std::string_view event, const OrderedJson& payload);

  // No emit starts after this. Waits up to `deadline` for emits already under way;
  // false when one was still running when the deadline passed.
  bool close(std::chrono::milliseconds deadline);
  bool closed() const;

 private:
  Emit emit_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool closed_ = false;
  std::size_t in_flight_ = 0;
};

}  // namespace pexolan::audio
