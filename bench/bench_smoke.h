// The benchmarks' smoke mode. With PEXOLAN_BENCH_SMOKE=1 a benchmark runs one short
// round of each of its steps: the test run (label "bench") starts every benchmark
// that way, so that one that crashes or fails is seen. Its figures then mean nothing
// and no target is judged on them.
#pragma once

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

}  // namespace pexolan::bench
