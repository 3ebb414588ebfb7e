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

namespace pexolan::win {
class Machine;
}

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
// `start_session_log` starts the process's session log once the arguments are the
// helper's own.
bool run_remote_control_helper_mode(const std::vector<std::string>& args, void (*start_session_log)());

// Runs the helper until it ends: takes the token (from standard input when the
// command line holds the placeholder), then serves the application's batches.
Result<void> run_remote_control_helper(const HelperArgs& args);

// The helper's whole life on the loopback link: connect, prove the token, then
// inject each batch of at most 64 records and answer 0x01 (inserted) or 0x00.
// Ends on the stop byte, any other operation, a bad count or a broken link, after
// releasing every key and button it pressed and did not release.
Result<void> run_input_helper_client(win::Machine& machine, std::uint16_t port, std::string_view token);

// Host remote control is active (process-wide): set by set_remote_control_active,
// cleared by shutdown_remote_control; read by capture and the hooks without a lock.
// Defined with the state record (remote_control_state.cpp).
std::atomic<bool>& remote_control_active_flag();

// The capture source the stream pointer overlay follows (none clears it); defined
// with the stream pointer overlay (stream_pointer.cpp).
void set_pointer_capture_source(const std::optional<std::string>& source_id);

}  // namespace pexolan::remote_control
