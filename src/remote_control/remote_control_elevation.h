// The application's side of the elevated input helper: launching it, proving its
// loopback connection with the one-time token, and the link every later batch uses.
#pragma once

#include "common/mutex.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "platform/win/desktop/input.h"
#include "platform/win/system/process.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan {
class Runtime;
}

namespace pexolan::remote_control {

class RemoteControl;

// The connected helper: its loopback socket and its process.
struct HelperLink {
  UniqueFd socket;
  win::ProcessHandle process;
};

// Process-wide: the link (the helper lock) and the lock that lets one launch run at
// a time.
struct HelperSlot {
  Poisonable<std::optional<HelperLink>> link;
  std::mutex launch_lock;
};

// The token is not put on the command line, where every local user can read it
// (/proc/<pid>/cmdline): the command line carries this placeholder so that its form
// stays valid, and the real token reaches the helper through its standard input.
inline constexpr std::string_view kHelperTokenPlaceholder =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The keys and mouse buttons that a run of injected records leaves down, so that
// whoever injected them can let go of them (the helper does as its link ends).
class HeldInputs {
 public:
  // Follows the records in order: a press holds its key or button, a release lets go.
  void follow(std::span<const win::InputRecord> records);
  // One release for each key and button still held.
  std::vector<win::InputRecord> releases() const;
  bool empty() const { return held_.empty(); }

 private:
  std::map<std::uint32_t, win::InputRecord> held_;  // by key or button, its release
};

// One release for each key and button that the records press or release, each once,
// in the order they first appear.
std::vector<win::InputRecord> releases_of_touched(std::span<const win::InputRecord> records);
// A key release, or a mouse record that releases a button.
bool is_release_record(const win::InputRecord& record);

// Each byte as two lowercase hexadecimal digits, in order.
std::string hex_encode_bytes(std::span<const std::uint8_t> bytes);

// Starts this program elevated in helper mode ("runas") with the port and the token.
Result<win::ProcessHandle> launch_elevated_input_helper(win::Machine& machine, std::uint16_t port,
                                                        std::string_view token);

struct ElevationLimits {
  std::chrono::milliseconds connect{45000};  // from the launch's return to a proved helper
  std::chrono::milliseconds token{2000};     // for one connection to deliver its 64 bytes
};

// At most this many connections from the helper process wait for their token at
// once; further ones are closed.
inline constexpr std::size_t kMaxUnprovedHelperConnections = 8;

// Accepts connections on the listener (one of win::listen_loopback_tcp) until one
// delivers exactly the 64-byte token (compared in constant time). Connections are
// served side by side: one whose far end is not held by `helper` running as this
// user is closed at once, one that has not delivered its token within the token
// limit is dropped, a wrong token is dropped. Fails with "Elevated remote control
// helper did not connect in time" at the deadline.
Result<UniqueFd> accept_helper_connection(int listener, std::string_view token, pid_t helper,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::chrono::milliseconds token_limit);

// Stores a proved helper (closing an earlier one without its stop byte); the socket
// gets 500 ms send and receive time-outs and TCP_NODELAY.
void store_helper_connection(RemoteControl& host, UniqueFd socket, win::ProcessHandle process);

// The blocking part of enable_remote_control_elevation after the launch lock:
// listener, token, launch, accept, store.
Result<bool> launch_and_connect_helper(RemoteControl& host, const ElevationLimits& limits);

// The command: only "main"; true at once when ready; otherwise one launch at a time.
Result<bool> enable_remote_control_elevation(RemoteControl& host, std::string_view window,
                                             const ElevationLimits& limits = {});

void stop_elevated_input_helper(RemoteControl& host);

}  // namespace pexolan::remote_control
