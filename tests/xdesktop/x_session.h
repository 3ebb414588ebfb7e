// A private X server for the X desktop tests: Xvfb -noreset with a 3840 x 1080
// screen that xrandr splits into two monitors ("left" on the output "screen",
// "right" on none), openbox, the Xlib test client (x_test_client.cpp) and an
// independent reading of the server's picture (ffmpeg's x11grab).
#pragma once

#include "common/result.h"
#include "platform/webview/chromium_shell_process.h"
#include "platform/win/machine/machine.h"
#include "remote_control/remote_control.h"
#include "x_display.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pexolan::testing {

class XSession {
 public:
  // The server with both monitors set.
  static Result<std::unique_ptr<XSession>> start();
  // The server with both monitors set, backing `machine` (which has no monitors yet).
  static Result<std::unique_ptr<XSession>> start_backing(win::Machine& machine);
  const std::string& name() const { return display_->name(); }
  // Runs xrandr with the arguments on this display; its exit code must be 0.
  Result<void> xrandr(const std::vector<std::string>& args) const;
  // Sets the keyboard layout with setxkbmap ("-layout", "br", ...); its exit code must be 0.
  Result<void> setxkbmap(const std::vector<std::string>& args) const;
  // The server's whole key map as XKB holds it: by key code (0 to 255), the symbols
  // of each level of each group in turn. Empty when the server cannot be reached.
  std::vector<std::vector<unsigned long>> key_map() const;
  // Gives every key code without symbols one launcher symbol (XF86Launch0 and on), as
  // a desktop whose key map leaves no code free.
  Result<void> fill_empty_key_codes() const;
  // Locks (or unlocks) the real modifiers of `mask` (X's ShiftMask, LockMask, ...) as
  // another client would, done when this returns.
  Result<void> lock_modifiers(unsigned mask, bool locked) const;
  // The server's picture of a rectangle as RGBA (ffmpeg's x11grab), or none.
  std::optional<win::Image> grab(const win::Rect& area) const;
  // The pointer's place (XQueryPointer on a connection of its own).
  std::optional<win::Point> pointer() const;
  // The size and hot spot of the cursor image the server shows (XFixesGetCursorImage).
  struct CursorImage {
    std::int32_t width = 0, height = 0;
    win::Point hot_spot;
  };
  std::optional<CursorImage> cursor_image() const;
  // The bytes of the largest request the server takes (BIG-REQUESTS counted); 0 when
  // the server cannot be reached.
  std::size_t max_request_bytes() const;

 private:
  std::unique_ptr<XDisplay> display_;
};

// Remote control of the machine, its session "s1" streaming the first monitor.
remote_control::RemoteControlOptions remote_control_on(std::shared_ptr<win::Machine> machine);

class TestClient {
 public:
  // Starts the client and waits until its window is mapped.
  static Result<std::unique_ptr<TestClient>> start(const XSession& session, const std::string& title,
                                                   const win::Rect& rect, std::uint32_t rgb);
  ~TestClient();
  // Sends a command line and returns the answer line ("" when none came in time).
  std::string ask(const std::string& command);
  std::uint32_t pid() const { return static_cast<std::uint32_t>(process_->pid()); }
  // The X id of its window.
  unsigned long window() const { return window_; }

 private:
  TestClient() = default;
  std::string read_line();
  std::optional<webview::ChildProcess> process_;
  webview::DebuggingPipe pipe_;
  std::string buffer_;
  unsigned long window_ = 0;
};

}  // namespace pexolan::testing
