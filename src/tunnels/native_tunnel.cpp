#include "tunnels/native_tunnel.h"

#include "common/log.h"

#include <atomic>

namespace pexolan::tunnels {

namespace {
void log_stub_once(std::atomic<bool>& logged, const char* what) {
  // The atomic exchange lets only the first caller log, even when threads race.
  if (!logged.exchange(true)) log_line(LogLevel::Info, "tunnels", std::string(what) + " is not available in this build");
}
}  // namespace

bool send_via_native_tunnel(std::string_view, std::string_view, const Packet&) { return false; }

void close_scope_native_tunnel_peers(std::string_view) {
  static std::atomic<bool> logged{false};
  log_stub_once(logged, "close_scope_native_tunnel_peers");
}

void retain_allowed_native_tunnel_peers(std::string_view, const std::set<std::string>&) {
  static std::atomic<bool> logged{false};
  log_stub_once(logged, "retain_allowed_native_tunnel_peers");
}

}  // namespace pexolan::tunnels
