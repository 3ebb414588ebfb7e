// The controls of the end-to-end program: a Unix socket (mode 0600) in the
// instance's private runtime folder through which the driver sizes the simulated
// monitor, paints stamped frames, reads what the host applied, and sets and reads the
// simulated clipboard. One JSON object per line each way:
//
//   {"op": "monitor", "width": w, "height": h}   the primary monitor's size
//   {"op": "paint", "rate": n}                   stamped frames at n per second (0 stops)
//   {"op": "paints"}                             [{"frame", "realtimeNs"}] of the recent paints
//   {"op": "input"}                              the SendInput records kept, decoded, each with
//                                                "realtimeNs": when the machine accepted its batch
//   {"op": "clearInput"}
//   {"op": "cursor"}                             {"x", "y", "visible"}
//   {"op": "keys"}                               {"down": [virtual keys held]}
//   {"op": "setClipboard", "text": t}
//   {"op": "clipboard"}                          the clipboard's text or null
//   {"op": "clipboardSequence"}                  the clipboard's sequence number (one more per write)
//   {"op": "captureSessions"}                    the capture sessions' ids
//   {"op": "captureToken", "id": id}             that capture session's feedback token
//   {"op": "process"}                            {"pid"} of the program
//   {"op": "remoteControl"}                      {"active"}: host remote control is on
//   {"op": "tone", "frequency": f, "amplitude": a}
//                                                another program plays a sine of f Hz (20 to 20000) at
//                                                peak a (0 to 1) on the default endpoint; 0 silences it
//   {"op": "gamepads"}                           the virtual bus's plugged pads in plug order:
//                                                [{"serial", "slot", "vendor", "product", "reports",
//                                                  "buttons", "leftTrigger", "rightTrigger",
//                                                  "thumbLx", "thumbLy", "thumbRx", "thumbRy"}]
//   {"op": "curtain", "on": b}                   the privacy curtain's window opened or closed
//
// Answers are {"result": ...} or {"error": "..."}.
//
// A stamped frame shows four colour quadrants (frame_quadrant_colours) and, along the
// top edge from the left, the frame number as 16 blocks of 32 × 32 px, the most
// significant bit first, white for 1 and black for 0.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/gamepad_bus.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pexolan::testing {

inline constexpr int kStampBlocks = 16;
inline constexpr int kStampBlockSize = 32;
// Top left, top right, bottom left, bottom right.
std::array<win::Rgba, 4> frame_quadrant_colours();
// The stamped frame of a number, at the monitor's size.
win::Image stamped_frame(std::int32_t width, std::int32_t height, std::uint16_t frame);
// Draws a number's blocks over a stamped frame (of any number), leaving the quadrants.
void restamp_frame(win::Image& picture, std::uint16_t frame);
// The number a stamped frame carries, read from its blocks' centres.
std::uint16_t read_frame_stamp(const win::Image& picture);

struct E2eControlOptions {
  win::Machine* machine = nullptr;  // outlives the controls
  std::filesystem::path socket_path;
  // The capture sessions' ids; empty when the program has no capture table.
  std::function<std::vector<std::string>()> capture_sessions;
  // A capture session's feedback token; none for a session that is not there.
  std::function<std::optional<std::string>(const std::string& id)> capture_token;
  // Whether host remote control is on; always off when the program has none.
  std::function<bool()> remote_control_active;
  // The pads plugged on the virtual gamepad bus; none when the program has no bus.
  std::function<std::vector<win::BusTargetInfo>()> gamepad_targets;
  // Switches the privacy curtain (its window) on or off; an error when the program has none.
  std::function<Result<bool>(bool on)> curtain;
};

class E2eControl {
 public:
  // Binds the socket (an old file at the path is replaced) and starts serving.
  static Result<std::unique_ptr<E2eControl>> start(E2eControlOptions options);
  ~E2eControl();
  E2eControl(const E2eControl&) = delete;
  E2eControl& operator=(const E2eControl&) = delete;

  // One request's answer, as the socket gives it (for tests of the program itself).
  OrderedJson handle(const Json& request);

 private:
  struct Impl;
  explicit E2eControl(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pexolan::testing
