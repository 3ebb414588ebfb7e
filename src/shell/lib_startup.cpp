#include "shell/lib_startup.h"

#include "shell/lib_session_log.h"

namespace pexolan::shell {

int run_app(const std::vector<std::string>&) {
  init_session_log();
  write_log_line("INFO", "startup", "run_app is not available in this build");
  return 0;
}

}  // namespace pexolan::shell
