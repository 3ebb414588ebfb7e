// Thread identity, per-thread message queues and timers.
//
// A thread gets its queue with its first peek or get, or when it makes a window (as
// on the system, where the first such call creates it); posting to a thread without a queue, or to one that
// has ended, fails with ERROR_INVALID_THREAD_ID. Messages come out in the order
// they were posted; a quit request and timer ticks come only when nothing is posted.
#pragma once

#include "platform/win/machine/machine.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace pexolan::win {

inline constexpr std::uint32_t kWmNull = 0x0000;
inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmTimer = 0x0113;
inline constexpr std::uint32_t kWmUser = 0x0400;
inline constexpr std::uint32_t kWmApp = 0x8000;

inline constexpr std::uint32_t kPmNoRemove = 0x0000;
inline constexpr std::uint32_t kPmRemove = 0x0001;

// Posted messages a queue holds at most; a post beyond fails with ERROR_NOT_ENOUGH_QUOTA.
inline constexpr std::size_t kMessageQueueLimit = 10000;

struct Msg {
  Hwnd hwnd = kNoWindow;
  std::uint32_t message = kWmNull;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
  std::uint32_t time = 0;  // tick count when posted
  bool operator==(const Msg&) const = default;
};

// GetCurrentThreadId: the calling thread's id.
std::uint32_t get_current_thread_id();
// GetCurrentProcessId: this process's id on the machine.
std::uint32_t get_current_process_id(Machine& machine);
// GetTickCount: milliseconds on the machine's clock, wrapping at 2^32.
std::uint32_t get_tick_count(Machine& machine);

// PostThreadMessageW.
WinResult<void> post_thread_message(Machine& machine, std::uint32_t thread_id, std::uint32_t message,
                                    std::uint64_t wparam, std::int64_t lparam);
// PeekMessageW for the calling thread, no window filter: the next message, removed
// with kPmRemove, or nothing. Creates the thread's queue.
std::optional<Msg> peek_message(Machine& machine, std::uint32_t remove);
// GetMessageW for the calling thread: waits for the next message. A message of
// kWmQuit is the system's 0 result (leave the loop); an error is its -1.
WinResult<Msg> get_message(Machine& machine);
// PostQuitMessage for the calling thread.
void post_quit_message(Machine& machine, int exit_code);
// MsgWaitForMultipleObjectsEx without handles: true when a message is waiting (or
// arrives within `timeout`), false on time-out.
bool msg_wait_for_input(Machine& machine, std::chrono::milliseconds timeout);

// SetTimer: without a window, `id` is used only when the calling thread already
// has a timer of that id (which is then restarted); otherwise a new id is made. The
// result is the timer's id, 0 on failure. The timer posts kWmTimer with the id in
// wparam to the calling thread every `elapse_ms` (at most one tick waits at a time).
std::uint64_t set_timer(Machine& machine, Hwnd window, std::uint64_t id, std::uint32_t elapse_ms);
// KillTimer: fails with ERROR_INVALID_PARAMETER for an unknown timer.
WinResult<void> kill_timer(Machine& machine, Hwnd window, std::uint64_t id);

}  // namespace pexolan::win
