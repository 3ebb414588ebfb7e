// The injection engine and what it shares with host priority and the elevated input
// helper. Every function here that takes the state runs with its lock held by the
// caller.
#pragma once

#include "platform/win/machine/machine.h"
#include "remote_control/remote_control_input.h"
#include "remote_control/remote_control_state.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pexolan::remote_control {

// Carried in dwExtraInfo of every record this program injects.
inline constexpr std::uint64_t kInjectedInputMarker = 0x50584C4E;

struct RemoteInputResult {
  bool accepted = false;
  bool host_busy = false;
  bool elevation_blocked = false;
  bool operator==(const RemoteInputResult&) const = default;
};

// {"accepted":..,"hostBusy":..,"elevationBlocked":..}
OrderedJson remote_input_result_json(const RemoteInputResult& result);

// Applies one event of one controller. `native` names the native peer and media
// apart when the event came over a data channel, so that ids with ':' stay apart.
RemoteInputResult apply_remote_input_event(RemoteControl& host, RemoteControlState& state, std::string_view controller_id,
                                           const std::optional<std::string>& session_id, const RemoteInputEvent& event,
                                           const NativePeerKeyView* native = nullptr);
// The same for a controller id already held as a string (nothing is copied for it).
RemoteInputResult apply_controller_input_event(RemoteControl& host, RemoteControlState& state,
                                               const std::string& controller_id,
                                               const std::optional<std::string>& session_id,
                                               const RemoteInputEvent& event, const NativePeerKeyView* native = nullptr);
void release_all_remote_inputs(RemoteControl& host, RemoteControlState& state, std::string_view controller_id);
void release_all_controllers(RemoteControl& host, RemoteControlState& state);

std::optional<CursorPoint> map_normalized_point_to_desktop(RemoteControl& host, RemoteControlState& state,
                                                           const std::optional<std::string>& session_id, double x,
                                                           double y);
// The same at a given wall-clock time.
std::optional<CursorPoint> map_normalized_point_to_desktop(RemoteControl& host, RemoteControlState& state,
                                                           const std::optional<std::string>& session_id, double x,
                                                           double y, std::uint64_t now_ms);
std::optional<win::InputRecord> build_mouse_button_inputs(std::string_view button, bool down,
                                                          std::optional<CursorPoint> point);
std::optional<std::pair<std::uint16_t, bool>> key_code_to_virtual_key(std::string_view code);
bool is_layout_dependent_code(std::string_view code);
// The extended-key rule for a virtual key given directly.
bool is_extended_virtual_key(std::uint16_t vk);
win::InputRecord key_up_record(win::Machine& machine, std::uint16_t vk);

// ---- Host priority ----
bool check_host_busy(RemoteControl& host, RemoteControlState& state);
bool check_host_busy(RemoteControl& host, RemoteControlState& state, std::uint64_t now_ms);

// ---- The elevated input helper and the integrity tests ----
enum class HelperDelivery { Delivered, Refused, Unavailable };
bool send_input_batch(RemoteControl& host, bool via_helper, std::span<const win::InputRecord> records);
// What became of a list sent to the helper.
struct HelperForwarding {
  HelperDelivery outcome = HelperDelivery::Delivered;
  // What the path that is still alive (this process's own SendInput) has to inject:
  // the releases of every key and button in a chunk that was written but never
  // answered (it may have been injected, and may still be, so it is never injected
  // again), then the records the helper never got (after a refusal only their
  // releases).
  std::vector<win::InputRecord> local;
};
// Sends the records in chunks of at most 64, each answered. After a refused chunk the
// later chunks' releases still go, so that no key is left down.
HelperForwarding forward_to_helper(RemoteControl& host, std::span<const win::InputRecord> records);
// The same, its outcome only.
HelperDelivery forward_inputs_to_helper(RemoteControl& host, std::span<const win::InputRecord> records);
bool is_elevated_input_helper_ready(RemoteControl& host);
bool is_process_elevated(win::Machine& machine);
bool is_foreground_elevated(win::Machine& machine);

// Splits a controller id at its first ':' into peer and media ("default" when there
// is no ':' or it is the first or last character).
NativePeerKey split_controller_id(std::string_view controller_id);

}  // namespace pexolan::remote_control
