// Scheduling a forced shutdown or restart of the machine through the shutdown tool,
// and the output volume of the default playback device (its endpoint volume, or the
// keyboard's volume keys when there is none).
#pragma once

#include "common/result.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pexolan::win {
class Machine;
class ProcessRunner;
}  // namespace pexolan::win

namespace pexolan::system {

struct PowerSchedule {
  bool active = false;
  std::string action = "none";
  std::uint64_t remaining_seconds = 0;
  std::uint64_t target_epoch_ms = 0;
  bool operator==(const PowerSchedule&) const = default;
  // {active, action, remainingSeconds, targetEpochMs}, in that order.
  nlohmann::ordered_json to_json() const;
};

inline constexpr std::uint32_t kMinimumPowerDelaySeconds = 5;
inline constexpr std::uint32_t kDefaultPowerDelaySeconds = 900;

// Milliseconds since 1970: whole seconds × 1000 plus the whole milliseconds of the
// fraction; 0 for a time before 1970.
std::uint64_t epoch_milliseconds(std::chrono::system_clock::time_point time);

// The last successful schedule: its action ("none" when nothing is scheduled) and
// target time in milliseconds since 1970. One per process; the lock is held only
// while the record is read or replaced.
class ScheduledPowerAction {
 public:
  struct Record {
    std::string action = "none";
    std::uint64_t target_ms = 0;
    bool operator==(const Record&) const = default;
  };
  using Clock = std::function<std::uint64_t()>;  // the current time in milliseconds since 1970

  // `now_ms` empty: the system clock.
  explicit ScheduledPowerAction(Clock now_ms = {});
  std::uint64_t now_ms() const;
  Record read() const;
  void replace(Record record);
  // The record while its target is later than `now` and it holds an action; otherwise
  // it becomes ("none", 0), checked and cleared in one step.
  std::optional<Record> pending_at(std::uint64_t now);

 private:
  Clock now_ms_;
  mutable std::mutex mutex_;
  Record record_;
};

// "cancel", "shutdown" and "restart" (exactly, case-sensitive) act; anything else is
// a query of the record. Fails only when the scheduling run of shutdown cannot be
// started or ends with another exit code than 0; the record is then left as it was.
Result<PowerSchedule> schedule_system_power(win::ProcessRunner& runner, ScheduledPowerAction& record,
                                            std::string_view action, std::optional<std::uint32_t> delay_seconds);

struct VolumeState {
  float level = 50.0f;  // percent
  bool muted = false;
  bool operator==(const VolumeState&) const = default;
  // {level, muted}; the level as the shortest decimal that reads back as the same float.
  nlohmann::ordered_json to_json() const;
};

inline constexpr float kVolumeStep = 0.05f;
inline constexpr std::uint16_t kVkVolumeMute = 173;
inline constexpr std::uint16_t kVkVolumeDown = 174;
inline constexpr std::uint16_t kVkVolumeUp = 175;

// "up", "down", "mute" and "set" on the default render endpoint of the calling
// thread's machine; without an endpoint volume interface the volume keys stand in.
// Blocking (COM on the calling thread); never fails.
VolumeState control_system_volume(win::Machine& machine, std::string_view action, std::optional<float> level);

}  // namespace pexolan::system
