// Window classes and window procedures: RegisterClassW, GetModuleHandleW, and the
// message calls that reach a window's procedure (DispatchMessageW, PostMessageW,
// DefWindowProcW, TranslateMessage).
//
// A class belongs to the module that registered it and lives as long as the machine.
// A window made with a class name (window.h create_window) gets the class's
// procedure; DispatchMessageW calls it on the calling thread, without any lock held,
// with the message's window, message and parameters.
#pragma once

#include "platform/win/machine/machine.h"
#include "platform/win/desktop/thread_messages.h"

#include <cstdint>
#include <functional>
#include <string>

namespace pexolan::win {

using WindowProc = std::function<std::int64_t(Hwnd window, std::uint32_t message, std::uint64_t wparam,
                                              std::int64_t lparam)>;

struct WindowClass {
  std::uint32_t style = 0;
  WindowProc proc;
  std::uint64_t module = 0;  // the module handle (get_module_handle)
  std::string name;
};

// GetModuleHandleW(NULL): the handle of this program's executable module.
WinResult<std::uint64_t> get_module_handle(Machine& machine);
// RegisterClassW: the class atom. A name already registered fails with
// ERROR_CLASS_ALREADY_EXISTS; an empty name or a missing procedure with
// ERROR_INVALID_PARAMETER.
WinResult<std::uint16_t> register_class(Machine& machine, const WindowClass& window_class);

// PostMessageW: queues the message for the window's owning thread. A window of a
// thread without a queue, or of no thread of ours, fails with ERROR_INVALID_THREAD_ID.
WinResult<void> post_message(Machine& machine, Hwnd window, std::uint32_t message, std::uint64_t wparam,
                             std::int64_t lparam);
// TranslateMessage: no character messages are made here; always false.
bool translate_message(Machine& machine, const Msg& msg);
// DispatchMessageW: the result of the window's procedure; 0 for a thread message, a
// window without a procedure or a window that is gone.
std::int64_t dispatch_message(Machine& machine, const Msg& msg);
// DefWindowProcW: the default handling of the messages used here, which is none (0).
std::int64_t def_window_proc(Machine& machine, Hwnd window, std::uint32_t message, std::uint64_t wparam,
                             std::int64_t lparam);

}  // namespace pexolan::win
