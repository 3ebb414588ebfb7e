// The one INFO line a hook of a subsystem that is not in this build writes.
#pragma once

#include "shell/lib_session_log.h"

#include <mutex>
#include <string_view>

namespace pexolan::shell {

inline void log_stub_once(std::once_flag& once, std::string_view target, std::string_view name) {
  std::call_once(once, [&] { write_log_line("INFO", target, std::string(name) + " is not available in this build"); });
}

}  // namespace pexolan::shell
