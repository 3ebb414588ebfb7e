// What a benchmark's step cost the machine, apart from how much of it the run got:
// CPU time and context switches of this process and of its waited-for children,
// from the moment the record was made.
#pragma once

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <string>

namespace pexolan::bench {

struct Usage {
  static double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  }
  static rusage now(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return u;
  }
  rusage self = now(RUSAGE_SELF);
  rusage children = now(RUSAGE_CHILDREN);

  // CPU seconds since the start: of this process alone, and with its children.
  double own_cpu_seconds() const {
    const rusage s = now(RUSAGE_SELF);
    return seconds(s.ru_utime) + seconds(s.ru_stime) - seconds(self.ru_utime) - seconds(self.ru_stime);
  }
  double cpu_seconds() const {
    const rusage c = now(RUSAGE_CHILDREN);
    return own_cpu_seconds() + seconds(c.ru_utime) + seconds(c.ru_stime) - seconds(children.ru_utime) -
           seconds(children.ru_stime);
  }
  double switches() const {
    const rusage s = now(RUSAGE_SELF), c = now(RUSAGE_CHILDREN);
    return static_cast<double>(s.ru_nvcsw + s.ru_nivcsw - self.ru_nvcsw - self.ru_nivcsw + c.ru_nvcsw +
                               c.ru_nivcsw - children.ru_nvcsw - children.ru_nivcsw);
  }

  // CPU milliseconds per MB for `bytes` carried since the start, with the children and
  // of this process alone.
  double cpu_ms_per_mb(double bytes) const { return cpu_seconds() * 1000 / (std::max(bytes, 1.0) / 1e6); }
  double own_cpu_ms_per_mb(double bytes) const { return own_cpu_seconds() * 1000 / (std::max(bytes, 1.0) / 1e6); }

  // "CPU ms per MB, switches per MB" for `bytes` carried since the start.
  std::string per_mb(double bytes) const {
    const double mb = std::max(bytes, 1.0) / 1e6;
    return fmt::format("{:.1f} CPU ms/MB, {:.0f} switches/MB", cpu_seconds() * 1000 / mb, switches() / mb);
  }
};

}  // namespace pexolan::bench
