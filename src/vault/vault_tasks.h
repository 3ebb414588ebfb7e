// Runs a vault operation on the runtime's blocking pool and answers its result, or the
// pool's description of a worker that ended abnormally.
#pragma once

#include "common/blocking.h"

namespace pexolan::vault::detail {

using pexolan::run_blocking;

}  // namespace pexolan::vault::detail
