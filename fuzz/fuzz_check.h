// The one assertion of the fuzz targets: a broken property ends the run as a finding.
#pragma once

#include <cstdlib>

namespace pexolan::fuzzing {

inline void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace pexolan::fuzzing
