/*
 * Keeps a message queue with timers for each thread and lets threads post to, poll and wait on
 * them. All queues sit in the machine's state under one mutex and share the condition variable
 * `changed`. A post, a quit or a new timer wakes every waiter, and each waiter then looks at its
 * own queue again. Timers have no thread of their own: the waiting calls run them and sleep no
 * longer than the next due time.
 */
#include "platform/win/desktop/thread_messages.h"

#include "platform/win/machine/machine_state.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace pexolan::win {

std::uint32_t get_current_thread_id() {
  // A thread's id never changes: ask the kernel once per thread.
  thread_local const auto id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  return id;
}

std::uint32_t get_current_process_id(Machine& machine) { return machine.process_id(); }

// Code that already holds the lock reads s.tick_count() directly, as post_thread_message does.
std::uint32_t get_tick_count(Machine& machine) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  return s.tick_count();
}

namespace {

// The caller must hold the lock. The queue is made on first use, which is what lets
// post_thread_message find it later.
detail::QueueRecord& own_queue(detail::MachineState& s) {
  detail::ThreadRecord& thread = s.current_thread();
  if (!thread.queue) thread.queue.emplace();
  return *thread.queue;
}

// Counts the calling thread as blocked while it waits (the count is under the lock).
class Blocked {
 public:
  // Construct and destroy this with the lock held. The waits below take the lock again before they
  // return, so the destructor also runs under it.
  explicit Blocked(detail::MachineState& s) : s_(s) {
    ++s_.blocked_threads;
    ++s_.message_waits;
    s_.blocked_changed.notify_all();
  }
  ~Blocked() { --s_.blocked_threads; }
  Blocked(const Blocked&) = delete;
  Blocked& operator=(const Blocked&) = delete;

 private:
  detail::MachineState& s_;
};

}  // namespace

WinResult<void> post_thread_message(Machine& machine, std::uint32_t thread_id, std::uint32_t message,
                                    std::uint64_t wparam, std::int64_t lparam) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::PostThreadMessage)) return *failed;
  auto found = s.threads.find(thread_id);
  if (found == s.threads.end() || !found->second.queue) return win_error(kErrorInvalidThreadId);
  detail::QueueRecord& queue = *found->second.queue;
  // Tested before the push, so the 10000th message still fits and the next one is refused.
  if (queue.posted.size() >= kMessageQueueLimit) return win_error(kErrorNotEnoughQuota);
  queue.posted.push_back(Msg{kNoWindow, message, wparam, lparam, s.tick_count()});
  // Waking a single thread could pick one whose queue did not change, so all are woken.
  s.changed.notify_all();
  return win_ok();
}

std::optional<Msg> peek_message(Machine& machine, std::uint32_t remove) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  // The result has no room for an error, so a failed call looks like an empty queue.
  if (s.enter(Call::PeekMessage)) return std::nullopt;
  return s.next_message(own_queue(s), (remove & kPmRemove) != 0);
}

WinResult<Msg> get_message(Machine& machine) {
  // Held for the wait: the machine may be destroyed while this thread waits.
  std::shared_ptr<detail::MachineState> s = machine.state().shared_from_this();
  // Declared after the shared pointer so that the mutex is released before the state that holds it
  // can be freed.
  std::unique_lock lock(s->mutex);
  if (auto failed = s->enter(Call::GetMessage)) return *failed;
  for (;;) {
    if (s->shut_down) return win_error(kErrorInvalidHandle);
    detail::QueueRecord& queue = own_queue(*s);
    if (auto msg = s->next_message(queue, true)) return *msg;
    Blocked blocked(*s);
    if (auto due = s->run_timers(queue)) {
      s->changed.wait_for(lock, *due - s->clock->now());
    } else {
      s->changed.wait(lock);
    }
  }
}

void post_quit_message(Machine& machine, int exit_code) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  detail::QueueRecord& queue = own_queue(s);
  // Quit is a flag, not a queued message: it takes no space in the queue, and a second call before
  // it is fetched only replaces the exit code.
  queue.quit = true;
  queue.exit_code = exit_code;
  s.changed.notify_all();
}

bool msg_wait_for_input(Machine& machine, std::chrono::milliseconds timeout) {
  std::shared_ptr<detail::MachineState> s = machine.state().shared_from_this();
  std::unique_lock lock(s->mutex);
  const auto deadline = s->clock->now() + timeout;
  for (;;) {
    if (s->shut_down) return false;
    detail::QueueRecord& queue = own_queue(*s);
    // Looks without removing, so the message is still there for the peek or get that follows.
    if (s->next_message(queue, false)) return true;
    const auto now = s->clock->now();
    // The queue is checked before the clock, so a timeout of 0 still reports a message that is
    // already waiting.
    if (now >= deadline) return false;
    auto until = deadline;
    // With 50 ms left and a timer due in 20 ms, the wait lasts 20 ms and the loop looks again. The
    // deadline stays fixed, so early wake-ups do not lengthen the total wait.
    if (auto due = s->run_timers(queue); due && *due < until) until = *due;
    Blocked blocked(*s);
    s->changed.wait_for(lock, until - now);
  }
}

std::uint64_t set_timer(Machine& machine, Hwnd window, std::uint64_t id, std::uint32_t elapse_ms) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (s.enter(Call::SetTimer)) return 0;
  detail::QueueRecord& queue = own_queue(s);
  // The system keeps intervals of at least 10 ms.
  const auto interval = std::chrono::milliseconds(std::max<std::uint32_t>(elapse_ms, 10));
  for (auto& timer : queue.timers) {
    if (timer.window == window && timer.id == id) {
      timer.interval = interval;
      timer.due = s.clock->now() + interval;
      // A restart also withdraws a tick left over from the old interval.
      timer.tick_pending = false;
      s.changed.notify_all();
      return id;
    }
  }
  // A window and an id name a timer together, so the caller's id can be kept there.
  const std::uint64_t new_id = window == kNoWindow ? s.new_handle() : id;
  queue.timers.push_back(detail::TimerRecord{window, new_id, interval, s.clock->now() + interval, false});
  s.changed.notify_all();
  return new_id;
}

WinResult<void> kill_timer(Machine& machine, Hwnd window, std::uint64_t id) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::KillTimer)) return *failed;
  detail::QueueRecord& queue = own_queue(s);
  const auto removed = std::erase_if(
      queue.timers, [&](const detail::TimerRecord& t) { return t.window == window && t.id == id; });
  if (removed == 0) return win_error(kErrorInvalidParameter);
  return win_ok();
}

}  // namespace pexolan::win
