// Loopback audio capture.
#pragma once

#include "common/result.h"

namespace pexolan::audio {

// Takes the running loopback capture out of its slot and stops it.
Result<void> stop_loopback_capture();

}  // namespace pexolan::audio
