/*
 * Adds and removes hook records in the machine's table under its mutex. Both calls raise
 * hooks_version, by which low_level_hooks notices that its cached procedure lists are out of date.
 */
#include "platform/win/desktop/hooks.h"

#include "platform/win/machine/machine_state.h"

namespace pexolan::win {

WinResult<Hhook> set_windows_hook_ex(Machine& machine, int hook_type, HookProc proc, std::uint32_t thread_id) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::SetWindowsHookEx)) return *failed;
  if (!proc) return win_error(kErrorInvalidParameter);
  if ((hook_type == kWhKeyboardLl || hook_type == kWhMouseLl) && thread_id != 0) {
    return win_error(kErrorInvalidParameter);
  }
  (void)s.current_thread();
  const Hhook handle{s.new_handle()};
  s.hooks.emplace(handle, detail::HookRecord{hook_type, get_current_thread_id(), std::move(proc)});
  ++s.hooks_version;
  return handle;
}

WinResult<void> unhook_windows_hook_ex(Machine& machine, Hhook hook) {
  detail::MachineState& s = machine.state();
  HookProc dropped;  // released after the lock
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::UnhookWindowsHookEx)) return *failed;
  auto found = s.hooks.find(hook);
  if (found == s.hooks.end()) return win_error(kErrorInvalidHookHandle);
  // Moved out so that erasing the record does not destroy the callable, and whatever it captured,
  // while the mutex is held. Being declared before the lock, dropped is destroyed after it.
  dropped = std::move(found->second.proc);
  s.hooks.erase(found);
  ++s.hooks_version;
  return win_ok();
}

}  // namespace pexolan::win
