/*
 * Keeps one process-wide atomic count of raises minus restores; the requested period itself is
 * ignored.
 */
#include "platform/win/graphics/timer_resolution.h"

#include <atomic>

namespace pexolan::win {

namespace {
std::atomic<std::int64_t> g_raised{0};
}

void time_begin_period(std::uint32_t) { g_raised.fetch_add(1); }
void time_end_period(std::uint32_t) { g_raised.fetch_sub(1); }
std::int64_t raised_timer_periods() { return g_raised.load(); }

}  // namespace pexolan::win
