/*
 * Fills the update launch's hooks from the registered states, leaving the hook of an absent state
 * unset.
 */
#include "shell/lib_update_launch_hooks.h"

#include "capture/screen_sources.h"
#include "common/state_registry.h"
#include "platform/win/machine/machine.h"
#include "remote_control/remote_control.h"

namespace pexolan::shell {

system::UpdateLaunchHooks app_update_launch_hooks(const StateRegistry& states) {
  system::UpdateLaunchHooks hooks;
  if (auto* remote = states.try_get<remote_control::RemoteControl>()) {
    // Captures a plain pointer into the registry, not ownership, so calling the hook after the
    // states are gone would be invalid.
    hooks.shutdown_remote_control = [remote] { remote_control::shutdown_remote_control(*remote); };
  }
  if (auto* capture = states.try_get<capture::CaptureSessionTable>()) {
    hooks.stop_native_screen_capture = [capture] { (void)capture::stop_native_screen_capture(*capture); };
  }
  hooks.machine = states.try_get<win::Machine>();
  return hooks;
}

}  // namespace pexolan::shell
