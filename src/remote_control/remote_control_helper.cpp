#include "remote_control/remote_control_helper.h"

#include "common/encoding.h"
#include "shell/lib_session_log.h"

namespace pexolan::remote_control {

bool is_helper_switch(std::string_view arg) {
  return arg == "--kimbrask-rc-helper" || arg == "--pexolan-rc-helper";
}

std::optional<HelperArgs> parse_helper_args(const std::vector<std::string>& args) {
  if (args.size() != 4 || !is_helper_switch(args[1])) return std::nullopt;
  std::string_view port_text = args[2];
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  if (!is_hex_text(args[3], 64)) return std::nullopt;
  return HelperArgs{static_cast<std::uint16_t>(port), args[3]};
}

bool run_remote_control_helper_mode(const std::vector<std::string>& args) {
  if (args.size() < 2 || !is_helper_switch(args[1])) return false;
  auto parsed = parse_helper_args(args);
  if (!parsed) return true;
  shell::init_session_log();
  if (auto r = run_remote_control_helper(*parsed); !r) {
    shell::write_log_line("ERROR", "remote_control_helper", r.error().text());
  }
  return true;
}

Result<void> run_remote_control_helper(const HelperArgs&) {
  shell::write_log_line("INFO", "remote_control_helper", "run_remote_control_helper is not available in this build");
  return ok();
}

}  // namespace pexolan::remote_control

#include "shell/stub_log.h"

namespace pexolan::remote_control {

void shutdown_remote_control() {
  static std::once_flag once;
  shell::log_stub_once(once, "remote_control", "shutdown_remote_control");
}

std::atomic<bool>& remote_control_active_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void set_pointer_capture_source(const std::optional<std::string>&) {
  static std::once_flag once;
  shell::log_stub_once(once, "remote_control", "set_pointer_capture_source");
}

}  // namespace pexolan::remote_control
