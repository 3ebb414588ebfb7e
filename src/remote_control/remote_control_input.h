// One remote input action a controller asks the host to replay, and its JSON form
// (the `event` argument of apply_remote_control_input).
#pragma once

#include "common/json_record.h"
#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pexolan::remote_control {

struct MouseMove {
  double x = 0;
  double y = 0;
  bool operator==(const MouseMove&) const = default;
};

struct MouseDelta {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const MouseDelta&) const = default;
};

struct MouseButton {
  std::string button;
  bool down = false;
  std::optional<double> x;
  std::optional<double> y;
  bool operator==(const MouseButton&) const = default;
};

struct MouseWheel {
  double delta_x = 0;
  double delta_y = 0;
  std::optional<double> x;
  std::optional<double> y;
  bool operator==(const MouseWheel&) const = default;
};

struct Key {
  std::string code;
  std::string key;
  bool down = false;
  std::optional<bool> repeat;
  std::optional<std::uint16_t> vk;
  std::optional<bool> ctrl_key;
  std::optional<bool> alt_key;
  std::optional<bool> meta_key;
  bool operator==(const Key&) const = default;
};

struct ReleaseAll {
  bool operator==(const ReleaseAll&) const = default;
};

struct GamepadState {
  std::uint8_t pad_index = 0;
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t thumb_lx = 0;
  std::int16_t thumb_ly = 0;
  std::int16_t thumb_rx = 0;
  std::int16_t thumb_ry = 0;
  bool operator==(const GamepadState&) const = default;
};

struct GamepadDisconnect {
  std::uint8_t pad_index = 0;
  bool operator==(const GamepadDisconnect&) const = default;
};

// The alternatives in their fixed order (the array form and the tag list follow it).
using RemoteInputEvent =
    std::variant<MouseMove, MouseDelta, MouseButton, MouseWheel, Key, ReleaseAll, GamepadState, GamepadDisconnect>;

// The "kind" tag of each alternative, in order.
inline constexpr std::string_view kRemoteInputKinds[] = {"mouseMove", "mouseDelta", "mouseButton",  "mouseWheel",
                                                         "key",       "releaseAll", "gamepadState", "gamepadDisconnect"};

inline std::string_view remote_input_kind(const RemoteInputEvent& event) { return kRemoteInputKinds[event.index()]; }

// The JSON form: an object with "kind" and the fields by name (any order; members
// that are no field are ignored), or an array of the tag and then every field in
// order (optional ones as null). Errors read as the derived decoder words them:
// "missing field `kind`", "unknown variant `x`, expected one of `mouseMove`, ...",
// "invalid length 2, expected struct variant RemoteInputEvent::MouseButton with 4 elements", ...
Result<RemoteInputEvent> deserialize_remote_input_event(const JsonNode& value);

}  // namespace pexolan::remote_control
