#include "audio/audio_loopback.h"

#include "common/log.h"

namespace pexolan::audio {

Result<void> stop_loopback_capture() {
  static std::once_flag once;
  log_stub_once(once, "audio", "stop_loopback_capture");
  return ok();
}

}  // namespace pexolan::audio
