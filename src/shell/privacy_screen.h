// The privacy curtain: one black window over every monitor that stays on top, lets
// the mouse through, takes no focus and is excluded from screen capture, so the
// people in front of the host see black while capture still sees the desktop and
// remote input still reaches the windows below.
//
// Commands (routed by the dispatcher table; neither checks the calling window):
//   name                        kind   JSON arguments      result
//   set_privacy_curtain         async  enabled: boolean    boolean: true when the curtain is up,
//                                                          false after switching off
//   is_privacy_curtain_active   sync   none                boolean: the state last requested
//
// The active flag holds the state last requested, set before any window work: after
// a failed switch-on it stays true. Switches run one at a time (a later one waits
// for the one in progress) and each applies the state last requested, so the
// curtain window ends as the last request asked and never disagrees with the flag
// once the switches are done.
#pragma once

#include "common/result.h"
#include "platform/webview/shell.h"
#include "platform/win/machine/win_types.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <mutex>
#include <string_view>

namespace pexolan::win {
class Machine;
}

namespace pexolan::shell {

class CommandCall;
class CommandReply;

inline constexpr std::string_view kCurtainLabel = "privacy-curtain";
inline constexpr std::string_view kCurtainUrl = "index.html?privacyCurtain=1";
inline constexpr std::string_view kCurtainTitle = "Pexolan Privacidade";
inline constexpr std::string_view kCaptureExclusionUnsupported = "Privacidade de captura não suportada neste Windows: ";
// A machine backed by a real desktop (the X server) shows every mapped window in its
// picture: no curtain can be kept out of the capture there.
inline constexpr std::string_view kCurtainCannotHideHere =
    "A cortina de privacidade não pode esconder esta tela da captura neste sistema.";
inline constexpr std::int32_t kMinCurtainWidth = 800;
inline constexpr std::int32_t kMinCurtainHeight = 600;

// The curtain window's creation attributes.
webview::WindowConfig curtain_window_config();
// The virtual screen (the bounding rectangle of all monitors), at least 800 x 600.
win::Rect curtain_rect(win::Machine& machine);

class PrivacyCurtain {
 public:
  bool active() const { return active_.load(); }
  // Switches the curtain; blocks until the shell's work and the UI step are done.
  Result<bool> set(webview::Shell& shell, bool enabled);

 private:
  Result<void> switch_on(webview::Shell& shell);
  void switch_off(webview::Shell& shell);

  std::atomic<bool> active_{false};
  std::mutex switching_;
};

// The process's curtain, off at start.
PrivacyCurtain& process_privacy_curtain();

// Command bodies: set_privacy_curtain (CommandSpec::async), is_privacy_curtain_active (sync).
boost::asio::awaitable<Result<CommandReply>> set_privacy_curtain(CommandCall& call);
Result<CommandReply> is_privacy_curtain_active(CommandCall& call);

}  // namespace pexolan::shell
