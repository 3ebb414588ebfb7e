// The system timer resolution: timeBeginPeriod / timeEndPeriod, counted so tests can
// see that a thread restored what it raised. Here only the bookkeeping is modelled.
#pragma once

#include <cstdint>

namespace pexolan::win {

void time_begin_period(std::uint32_t ms);
void time_end_period(std::uint32_t ms);
// Raises minus restores so far.
std::int64_t raised_timer_periods();

// Raises the resolution for its lifetime.
class TimerResolution {
 public:
  explicit TimerResolution(std::uint32_t ms) : ms_(ms) { time_begin_period(ms_); }
  ~TimerResolution() { time_end_period(ms_); }
  TimerResolution(const TimerResolution&) = delete;
  TimerResolution& operator=(const TimerResolution&) = delete;

 private:
  std::uint32_t ms_;
};

}  // namespace pexolan::win
