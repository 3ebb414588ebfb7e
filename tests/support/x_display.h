// A private X display for headed browser tests: Xvfb on a display number it picks
// itself (-displayfd), with openbox as its window manager. Both die with the thread
// that started them and are ended by PID. Shown inside another display, the server
// is Xephyr instead, whose output can be rotated (Xvfb's cannot).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/webview/chromium_shell_process.h"

namespace pexolan::testing {

struct XDisplayOptions {
  std::string screen = "1920x1080x24";  // Xvfb's -screen 0 value
  // -noreset: the server keeps its state (monitors set with xrandr) when its last
  // client leaves.
  bool no_reset = false;
  // The display to show the server in (":<n>"): the server is then Xephyr, and
  // `screen` its size ("WxHxD"). Empty: Xvfb.
  std::string nested_in;
  // Without one, windows show where they ask at once and the keyboard follows the
  // pointer (the server's own focus).
  bool window_manager = true;
};

class XDisplay {
 public:
  // Fails when Xvfb or openbox cannot start or the window manager does not come up.
  static Result<std::unique_ptr<XDisplay>> start(const XDisplayOptions& options = {});
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // ":<n>"
  const std::string& name() const { return name_; }

 private:
  XDisplay() = default;
  std::string name_;
  std::optional<webview::ChildProcess> server_;
  std::optional<webview::ChildProcess> window_manager_;
};

inline constexpr const char* kXvfbProgram = "/usr/bin/Xvfb";
inline constexpr const char* kXephyrProgram = "/usr/bin/Xephyr";
inline constexpr const char* kOpenboxProgram = "/usr/bin/openbox";

}  // namespace pexolan::testing
