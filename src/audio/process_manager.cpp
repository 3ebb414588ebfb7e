#include "audio/process_manager.h"

#include "shell/stub_log.h"

namespace pexolan::audio {

void bind_process_job() {
  static std::once_flag once;
  shell::log_stub_once(once, "process_manager", "bind_process_job");
}

}  // namespace pexolan::audio
