// Windows hooks: registration and ownership. A hook belongs to the thread that set
// it and ends with that thread; a thread that owns a hook cannot change its desktop.
// Delivering input events through the low-level hook chain belongs to the input
// stand-in and is not done here.
#pragma once

#include "platform/win/machine/machine.h"

#include <cstdint>
#include <functional>

namespace pexolan::win {

inline constexpr int kWhKeyboardLl = 13;
inline constexpr int kWhMouseLl = 14;

// The hook procedure: (code, wparam, lparam) -> result, as the system calls it.
using HookProc = std::function<std::int64_t(int code, std::uint64_t wparam, std::int64_t lparam)>;

// SetWindowsHookExW for the calling thread; thread_id 0 is a global hook (the only
// kind low-level hooks allow: another value fails with ERROR_INVALID_PARAMETER).
WinResult<Hhook> set_windows_hook_ex(Machine& machine, int hook_type, HookProc proc, std::uint32_t thread_id);
// UnhookWindowsHookEx: ERROR_INVALID_HOOK_HANDLE for an unknown hook.
WinResult<void> unhook_windows_hook_ex(Machine& machine, Hhook hook);

}  // namespace pexolan::win
