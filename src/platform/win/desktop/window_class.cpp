#include "platform/win/desktop/window_class.h"

#include "platform/win/machine/machine_state.h"

namespace pexolan::win {

namespace {

// The handle of the program's executable module, as the loader places it.
constexpr std::uint64_t kModuleHandle = 0x140000000;

}  // namespace

WinResult<std::uint64_t> get_module_handle(Machine& machine) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::GetModuleHandle)) return *failed;
  return kModuleHandle;
}

WinResult<std::uint16_t> register_class(Machine& machine, const WindowClass& window_class) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::RegisterClass)) return *failed;
  if (window_class.name.empty() || !window_class.proc) return win_error(kErrorInvalidParameter);
  if (s.classes.contains(window_class.name)) return win_error(kErrorClassAlreadyExists);
  s.classes.emplace(window_class.name, window_class);
  return s.next_atom++;
}

WinResult<void> post_message(Machine& machine, Hwnd window, std::uint32_t message, std::uint64_t wparam,
                             std::int64_t lparam) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::PostMessage)) return *failed;
  const detail::WindowRecord* w = s.find_window(window);
  if (w == nullptr) return win_error(kErrorInvalidWindowHandle);
  auto thread = s.threads.find(w->thread_id);
  if (w->thread_id == 0 || thread == s.threads.end() || !thread->second.queue) return win_error(kErrorInvalidThreadId);
  detail::QueueRecord& queue = *thread->second.queue;
  if (queue.posted.size() >= kMessageQueueLimit) return win_error(kErrorNotEnoughQuota);
  queue.posted.push_back(Msg{window, message, wparam, lparam, s.tick_count()});
  s.changed.notify_all();
  return win_ok();
}

bool translate_message(Machine&, const Msg&) { return false; }

std::int64_t dispatch_message(Machine& machine, const Msg& msg) {
  WindowProc proc;
  {
    detail::MachineState& s = machine.state();
    std::lock_guard lock(s.mutex);
    if (s.enter(Call::DispatchMessage)) return 0;
    if (msg.hwnd == kNoWindow) return 0;
    const detail::WindowRecord* w = s.find_window(msg.hwnd);
    if (w == nullptr || !w->proc) return 0;
    proc = w->proc;
  }
  return proc(msg.hwnd, msg.message, msg.wparam, msg.lparam);
}

std::int64_t def_window_proc(Machine&, Hwnd, std::uint32_t, std::uint64_t, std::int64_t) { return 0; }

}  // namespace pexolan::win
