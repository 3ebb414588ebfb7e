#include "shell/privacy_screen.h"

#include "common/runtime.h"
#include "platform/win/desktop/desktop.h"
#include "platform/webview/desktop_shell_link.h"
#include "platform/win/desktop/window.h"
#include "shell/lib_dispatch.h"
#include "platform/webview/ui_step.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace pexolan::shell {

namespace {

constexpr int kCloseSettleRounds = 20;
// How long a switch waits for a close in flight before it goes on regardless.
constexpr auto kCloseDeadline = std::chrono::seconds(3);
constexpr auto kClosePoll = std::chrono::milliseconds(5);

// Waits until the steps posted so far have run, so that a close request has been
// carried out before the next switch looks at the window; false when the shell no
// longer runs steps.
bool settle(webview::Shell& shell) {
  std::function<Result<void>()> barrier = [] { return ok(); };
  return webview::run_ui_step_blocking<void>(shell, std::move(barrier)).has_value();
}

// A close the shell accepted is carried out by steps that the close itself posts (the
// request, then the destruction), and by a browser engine on its own time: waits, up
// to a deadline, until the window is gone, so that the next switch on never reuses a
// window that is about to disappear.
void wait_until_closed(webview::Shell& shell) {
  for (int round = 0; round < kCloseSettleRounds && shell.has_window(kCurtainLabel); ++round) {
    if (!settle(shell)) return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kCloseDeadline;
  while (shell.has_window(kCurtainLabel) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kClosePoll);
    if (!settle(shell)) return;
  }
}

}  // namespace

webview::WindowConfig curtain_window_config() {
  webview::WindowConfig config;
  config.label = std::string(kCurtainLabel);
  config.url = std::string(kCurtainUrl);
  config.title = std::string(kCurtainTitle);
  config.resizable = false;
  config.visible = false;  // shown only once the capture exclusion is in force
  config.decorations = false;
  config.always_on_top = true;
  config.focus = false;
  config.skip_taskbar = true;
  config.transparent = false;
  config.maximized = false;
  config.background_color = "#000000";
  return config;
}

win::Rect curtain_rect(win::Machine& machine) {
  const int left = win::get_system_metrics(machine, win::kSmXVirtualScreen);
  const int top = win::get_system_metrics(machine, win::kSmYVirtualScreen);
  const int width = std::max(win::get_system_metrics(machine, win::kSmCxVirtualScreen), int{kMinCurtainWidth});
  const int height = std::max(win::get_system_metrics(machine, win::kSmCyVirtualScreen), int{kMinCurtainHeight});
  return win::Rect::from_size(left, top, width, height);
}

Result<bool> PrivacyCurtain::set(webview::Shell& shell, bool enabled) {
  active_.exchange(enabled);
  std::lock_guard serial(switching_);
  // Waiting switches take the lock in no set order: each applies the newest request,
  // so the curtain ends as the last word asked, not as the last one to get the lock.
  if (!active_.load()) {
    switch_off(shell);
    return false;
  }
  if (auto on = switch_on(shell); !on) return on.error();
  return true;
}

void PrivacyCurtain::switch_off(webview::Shell& shell) {
  if (!shell.has_window(kCurtainLabel)) return;
  if (shell.close(kCurtainLabel)) wait_until_closed(shell);
}

Result<void> PrivacyCurtain::switch_on(webview::Shell& shell) {
  win::NativeWindows* windows = win::native_windows_of(shell);
  if (windows == nullptr) return fail(std::string(win::kNoNativeWindowsText));
  win::Machine& machine = windows->machine();
  // Nothing would be hidden from the capture: no curtain is put up at all.
  if (machine.has_desktop_backing()) return fail(std::string(kCurtainCannotHideHere));
  const win::Rect screen = curtain_rect(machine);

  if (!shell.has_window(kCurtainLabel)) {
    if (auto built = shell.create_window(curtain_window_config()); !built) return built.error();
    // Excluded from capture from its creation: a window that cannot be is not kept.
    if (auto excluded = shell.set_content_protected(kCurtainLabel, true); !excluded) {
      (void)shell.destroy(kCurtainLabel);
      return excluded.error();
    }
  }
  // Position and size in physical pixels, one request; then mouse transparency.
  webview::WindowPlacement placement;
  placement.normal = webview::WindowRect{screen.left, screen.top, screen.width(), screen.height()};
  placement.state = webview::WindowState::Normal;
  (void)shell.set_placement(kCurtainLabel, placement);
  (void)shell.set_ignore_cursor(kCurtainLabel, true);

  bool closing = false;  // the step's close of a failed curtain was accepted
  std::function<Result<void>()> step = [&shell, windows, &machine, &closing]() -> Result<void> {
    Result<void> outcome = ok();
    auto handle = windows->native_handle(kCurtainLabel);
    if (!handle) {
      outcome = handle.error();
    } else if (auto excluded = win::set_window_display_affinity(machine, *handle, win::kWdaExcludeFromCapture);
               !excluded) {
      outcome = fail(std::string(kCaptureExclusionUnsupported) + excluded.error().text());
    } else if (auto shown = shell.show(kCurtainLabel); !shown) {
      outcome = shown.error();
    }
    // No curtain may stay up that capture would see.
    if (!outcome) closing = shell.close(kCurtainLabel).has_value();
    return outcome;
  };
  auto done = webview::run_ui_step_blocking<void>(shell, std::move(step));
  if (!done && closing) wait_until_closed(shell);
  return done;
}

PrivacyCurtain& process_privacy_curtain() {
  static PrivacyCurtain curtain;
  return curtain;
}

boost::asio::awaitable<Result<CommandReply>> set_privacy_curtain(CommandCall& call) {
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) co_return enabled.error();
  webview::Shell& shell = call.app()->shell;
  // The switch blocks on the shell and on the UI step: it runs on the blocking pool.
  auto work = [&shell, on = *enabled] { return process_privacy_curtain().set(shell, on); };
  Result<bool> done = co_await call.app()->runtime.spawn_blocking(work);
  if (!done) co_return done.error();
  co_return CommandReply(Json(*done));
}

Result<CommandReply> is_privacy_curtain_active(CommandCall&) {
  return CommandReply(Json(process_privacy_curtain().active()));
}

}  // namespace pexolan::shell
