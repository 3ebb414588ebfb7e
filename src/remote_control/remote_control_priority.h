// Host priority: what the command layer starts and stops.
#pragma once

#include "common/json.h"
#include "remote_control/remote_control_state.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

namespace pexolan::remote_control {

struct HookThreadReply {
  std::uint32_t thread_id = 0;
  bool installed = false;
};

// The hook thread: installs both low-level hooks, replies once, then pumps messages
// until WM_QUIT or `stop`.
void host_priority_hooks(RemoteControl& host, std::shared_ptr<std::atomic<bool>> stop,
                         std::promise<HookThreadReply> reply);
std::int64_t host_keyboard_hook(RemoteControl& host, int code, std::uint64_t wparam, std::int64_t lparam);
std::int64_t host_mouse_hook(RemoteControl& host, int code, std::uint64_t wparam, std::int64_t lparam);

// The host monitor thread: a pass every period while remote control is active.
// `wakes` is the holder's wake count read before the thread was spawned.
void host_cursor_monitor(RemoteControl& host, std::shared_ptr<std::atomic<bool>> finished, std::uint64_t wakes);

// {"hostBusy", "cursorShape", "elevationBlocked", "hostPriorityEnabled"}
OrderedJson host_priority_state_json(bool host_busy, const std::string& cursor_shape, bool elevation_blocked,
                                     bool enabled);

}  // namespace pexolan::remote_control
