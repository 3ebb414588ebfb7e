#include "audio/process_manager.h"

#include "common/log.h"

namespace pexolan::audio {

void bind_process_job() {
  static std::once_flag once;
  log_stub_once(once, "process_manager", "bind_process_job");
}

}  // namespace pexolan::audio
