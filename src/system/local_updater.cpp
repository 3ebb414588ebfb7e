#include "system/local_updater.h"

#include "common/log.h"

namespace pexolan::system {

void start_update_host_server(const shell::AppHandle&) {
  static std::once_flag once;
  log_stub_once(once, "local_updater", "start_update_host_server");
}

}  // namespace pexolan::system
