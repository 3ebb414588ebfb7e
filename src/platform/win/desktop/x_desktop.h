// The machine backed by a running X server: its monitors are the server's RandR
// monitors, their pixels come from the root window (MIT-SHM, with XDamage counting
// content changes), its cursor follows the server's pointer and shape, accepted
// input is replayed with XTest, the user's own input (XInput2 raw events of devices
// other than XTest's) reaches the machine as hardware input, the clipboard mirrors
// the CLIPBOARD selection, and the top-level windows of other programs
// (_NET_CLIENT_LIST) are the machine's windows of other processes.
//
// Xlib stays inside x_desktop*.cpp: this header names none of it.
#pragma once

#include "common/result.h"
#include "platform/win/machine/machine.h"

#include <string>
#include <string_view>

namespace pexolan::win {

// Backs `machine` (which must have no monitors yet) with the X server at `display`
// ("" : $DISPLAY). Fails, changing nothing, when the server cannot be reached or
// lacks what the backing needs (RandR 1.5, XTEST, XInput 2, XFIXES, DAMAGE, a 24-bit
// true-colour screen of 32-bit pixels).
Result<void> back_with_x_server(Machine& machine, std::string_view display);

// How start-up backs the machine, from PEXOLAN_DESKTOP.
//   Automatic  the X server at $DISPLAY when it can back the machine, else the
//              simulated desktop
//   Simulated  the simulated desktop, whatever display there is
//   X11        the X server at $DISPLAY, or no start at all
enum class DesktopChoice { Automatic, Simulated, X11 };
inline constexpr std::string_view kDesktopVariable = "PEXOLAN_DESKTOP";
// Unset or empty: Automatic; "simulated" or "x11" in any letter case: that desktop;
// anything else fails with the text that names the accepted values.
Result<DesktopChoice> desktop_choice(std::optional<std::string> value);

}  // namespace pexolan::win
