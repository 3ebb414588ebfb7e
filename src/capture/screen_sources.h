// Capture sessions and their sources.
#pragma once

#include "common/json.h"
#include "common/result.h"

namespace pexolan::capture {

// Stops every capture session of the table; returns when they have stopped.
Result<void> stop_native_screen_capture();

}  // namespace pexolan::capture
