/*
 * Builds the remote-control holder, carries its events to the main window and ends its threads in
 * a fixed order. Monitor threads sleep in monitor_sleep and leave through closing_ or a raised
 * wakes_, both under threads_mutex_. Hook threads run message loops, so they are asked to quit by
 * message; those that outlast the wait pass to HookThreadHolder, which joins them later.
 */
#include "remote_control/remote_control_state.h"

#include "common/panic.h"
#include "platform/win/machine/machine.h"
#include "platform/win/desktop/thread_messages.h"
#include "platform/win/system/gamepad_bus.h"
#include "remote_control/gamepad_driver_install.h"
#include "remote_control/gamepad_worker.h"
#include "remote_control/remote_control_elevation.h"
#include "remote_control/remote_control_helper.h"
#include "remote_control/remote_control_input_road.h"
#include "remote_control/stream_pointer.h"
#include "remote_control/remote_control_stream_window.h"

#include <chrono>

namespace pexolan::remote_control {

namespace {

std::uint64_t system_unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::atomic<bool>& remote_control_active_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

RemoteControl::RemoteControl(RemoteControlOptions options)
    : remote_control_active(remote_control_active_flag()),
      helper(std::make_unique<HelperSlot>()),
      input_road(std::make_unique<HostInputRoad>()),
      immersive(std::make_unique<ImmersiveState>()),
      raw_mouse_lock(std::make_unique<RawMouseLockState>()),
      options_(std::move(options)) {
  // The application's one machine; a machine of its own would inject input nobody sees.
  if (!options_.machine) panic("remote control started without the application's machine");
  // The defaults go in before the members below are built, because the gamepad worker takes its
  // bus and clock from options_.
  if (!options_.unix_time_ms) options_.unix_time_ms = system_unix_time_ms;
  if (!options_.gamepad_bus) options_.gamepad_bus = std::make_shared<win::GamepadBus>();
  if (!options_.gamepad_driver) options_.gamepad_driver = build_gamepad_driver_source();
  hook_threads_ = std::make_unique<HookThreadHolder>(options_.machine);
  pointer_overlays_ = std::make_unique<StreamPointerOverlays>(*options_.machine);
  gamepads_ = std::make_unique<GamepadWorker>(
      options_.gamepad_bus, options_.unix_time_ms,
      [this](std::string_view event, const OrderedJson& payload) { emit_to_main(event, payload); });
}

RemoteControl::~RemoteControl() {
  stop_immersive_capture(*this);
  join_immersive_emitters(*this, kImmersiveEmitterDeadline);
  stop_raw_mouse_lock(*this);
  gamepads_->stop();
  // Nothing of a data channel runs once the holder starts going.
  input_road->stop();
  // The monitor thread leaves within one pass once remote control is off.
  remote_control_active.store(false);
  // With a poisoned lock this record stays as it is; the atomic flag above is cleared either way.
  if (auto guard = state.lock()) (*guard)->active = false;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
  {
    MutexLock lock(threads_mutex_);
    // Set under the mutex that monitor_sleep holds while it tests closing_, so the notify cannot
    // fall between that test and the wait.
    closing_ = true;
    // The list is taken out so that the joins run without the mutex: a monitor needs it to return
    // from monitor_sleep, and joining while holding it would deadlock.
    threads.swap(monitor_threads_);
  }
  closing_changed_.notify_all();
  for (auto& [thread, finished] : threads) {
    if (thread.joinable()) thread.join();
  }
  if (auto slot = hook_thread_slot.lock()) {
    // A thread that outlasts the wait moves into hook_threads_, which is declared last, so it is
    // destroyed first and joins the thread while the other members still exist.
    if (auto& record = **slot) stop_hook_thread(*hook_threads_, std::move(*record));
    (*slot)->reset();
  }
}

void RemoteControl::remember_emitter(EventEmitter emitter) {
  MutexLock lock(emitter_mutex_);
  emitter_ = std::move(emitter);
}

void RemoteControl::emit_to_main(std::string_view event, const OrderedJson& payload) const {
  EventEmitter emitter;
  {
    MutexLock lock(emitter_mutex_);
    // Calls a copy outside the lock, so an emitter may itself call remember_emitter without
    // deadlocking.
    emitter = emitter_;
  }
  if (emitter) emitter("main", event, payload);
}

void RemoteControl::adopt_monitor_thread(std::thread thread, std::shared_ptr<std::atomic<bool>> finished) {
  MutexLock lock(threads_mutex_);
  // Threads that have left already are joined now, so the list stays short.
  for (auto it = monitor_threads_.begin(); it != monitor_threads_.end();) {
    if (it->second->load()) {
      // The flag is the thread's last step, so this join is brief even with the mutex held.
      it->first.join();
      it = monitor_threads_.erase(it);
    } else {
      ++it;
    }
  }
  monitor_threads_.emplace_back(std::move(thread), std::move(finished));
}

bool RemoteControl::monitor_sleep(std::uint64_t& seen) {
  MutexLock lock(threads_mutex_);
  // The condition is tested before sleeping: a monitor that comes with `seen` 3 when wakes_ is
  // already 4 returns at once.
  lock.wait_for(closing_changed_, options_.monitor_period,
                [&]() REQUIRES(threads_mutex_) { return closing_ || wakes_ != seen; });
  // Takes over the latest count, so several wakes during one pass cut short only one sleep.
  seen = wakes_;
  return !closing_;
}

std::uint64_t RemoteControl::monitor_wakes() {
  MutexLock lock(threads_mutex_);
  return wakes_;
}

void RemoteControl::join_monitor_threads() {
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
  {
    MutexLock lock(threads_mutex_);
    // Raised before the notify, so a monitor in the middle of a pass still finds the change at its
    // next sleep.
    ++wakes_;
    threads.swap(monitor_threads_);
  }
  closing_changed_.notify_all();
  for (auto& [thread, finished] : threads) {
    if (thread.joinable()) thread.join();
  }
}

namespace {
// Asks a message-loop thread to quit up to `rounds` times 8 ms apart (without end
// for none); true once it has ended.
bool ask_to_quit(win::Machine& machine, const HookThreadRecord& record, std::optional<int> rounds) {
  // Posting is repeated because a thread that has no message queue yet cannot receive the message;
  // 25 rounds make about 200 ms.
  for (int round = 0; !rounds || round < *rounds; ++round) {
    (void)win::post_thread_message(machine, record.thread_id, win::kWmQuit, 0, 0);
    if (record.finished && record.finished->load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
  return false;
}
}  // namespace

void stop_hook_thread(HookThreadHolder& holder, HookThreadRecord record) {
  if (record.stop) record.stop->store(true);
  if (!record.thread.joinable()) return;
  if (ask_to_quit(holder.machine(), record, 25)) {
    record.thread.join();
    return;
  }
  // Still running: the holder now owns the thread, since destroying a joinable std::thread would
  // terminate the process.
  holder.adopt(std::move(record));
}

void HookThreadHolder::adopt(HookThreadRecord record) {
  MutexLock lock(mutex_);
  std::erase_if(records_, [](HookThreadRecord& r) {
    if (!r.finished || !r.finished->load()) return false;
    // Joined before erase_if drops or overwrites the record, as its std::thread must not be
    // joinable then.
    r.thread.join();
    return true;
  });
  records_.push_back(std::move(record));
}

std::size_t HookThreadHolder::pending() {
  MutexLock lock(mutex_);
  return records_.size();
}

HookThreadHolder::~HookThreadHolder() {
  // No limit on the rounds here: destruction blocks until the thread reports its end.
  for (HookThreadRecord& record : records_) {
    // A thread without a flag to say it ended is joined as it is.
    if (record.finished) ask_to_quit(*machine_, record, std::nullopt);
    record.thread.join();
  }
}

}  // namespace pexolan::remote_control
