// The process-wide states of the application role, made and registered in one place:
// the start-up and the dispatcher host of the page tests both call this, so the
// commands find the same states behind them.
#pragma once

#include <memory>

#include "common/result.h"

namespace pexolan {
class Runtime;
class StateRegistry;
}  // namespace pexolan
namespace pexolan::webview {
class Shell;
}
namespace pexolan::win {
class AdapterList;
class Machine;
}  // namespace pexolan::win

namespace pexolan::shell {

// The machine the application runs on, as PEXOLAN_DESKTOP chooses (win::desktop_choice):
// backed by the X server at $DISPLAY, or the simulated one (one primary 1920 x 1080
// monitor). Unset, the X server backs it where one is reachable. Fails for an unknown
// value, or for "x11" without a reachable display. Its audio is the sound server's
// when PEXOLAN_AUDIO lets one that answers back it (pulse_audio.h), else the simulated
// endpoint. The session log says which desktop and which audio run.
Result<std::shared_ptr<win::Machine>> make_app_machine();

// Registers every state the commands use. `events` is the shell whose windows hear
// the states' events (the LAN rooms' "lan-signaling-<id>"); `runtime`, `events` and
// `machine` must outlive the registry's states.
void register_app_states(StateRegistry& states, Runtime& runtime, webview::Shell& events,
                         std::shared_ptr<win::Machine> machine, std::shared_ptr<const win::AdapterList> adapters);

}  // namespace pexolan::shell
