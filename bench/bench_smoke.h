// The benchmarks' smoke mode. With PEXOLAN_BENCH_SMOKE=1 a benchmark runs one short
// round of each of its steps: the test run (label "bench") starts every benchmark
// that way, so that one that crashes or fails is seen. Its figures then mean nothing
// and no target is judged on them.
#pragma once

#include <sys/resource.h>

#include <ctime>
#include <cstdlib>
#include <string_view>

namespace pexolan::bench {

inline bool smoke() {
  const char* value = std::getenv("PEXOLAN_BENCH_SMOKE");
  return value != nullptr && std::string_view(value) == "1";
}

// `full` in a measuring run, `short_run` in a smoke run.
template <class T>
T pick(T full, T short_run) {
  return smoke() ? short_run : full;
}

// Seconds of CPU time the calling thread has used: on a shared machine a
// single-threaded step's wall time is mostly the time it waited for a core.
inline double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Seconds of CPU time (user and system) the whole process has used.
inline double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

}  // namespace pexolan::bench
