// The process's kill-on-close job object.
#pragma once

namespace pexolan::audio {

// Places the process in its kill-on-close job (failure logged, never reported).
void bind_process_job();

}  // namespace pexolan::audio
