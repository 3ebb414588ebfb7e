// The elevated input helper's role: a second process of this program that injects
// input on the application's behalf over a loopback link.
#pragma once

#include "common/result.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::remote_control {

struct HelperArgs {
  std::uint16_t port = 0;
  std::string token;
};

// True when the first argument after the program name is a helper switch.
bool is_helper_switch(std::string_view arg);
// [program, switch, port, token] with port 1..65535 (one leading "+" allowed) and a
// 64-hex-digit token; anything else gives nothing.
std::optional<HelperArgs> parse_helper_args(const std::vector<std::string>& args);

// The helper role: false unless started with a helper switch; otherwise runs the
// helper when the arguments are valid, and returns true either way.
bool run_remote_control_helper_mode(const std::vector<std::string>& args);

// Runs the helper until it ends.
Result<void> run_remote_control_helper(const HelperArgs& args);

}  // namespace pexolan::remote_control

namespace pexolan::remote_control {

// Stops host remote control (hooks, cursor clip, held input, helper) and clears the
// active flag; returns when done.
void shutdown_remote_control();

// Host remote control is active: set by set_remote_control_active, cleared by
// shutdown_remote_control; read by capture without a lock.
std::atomic<bool>& remote_control_active_flag();

// The capture source the stream pointer overlay follows (none clears it).
void set_pointer_capture_source(const std::optional<std::string>& source_id);

}  // namespace pexolan::remote_control
