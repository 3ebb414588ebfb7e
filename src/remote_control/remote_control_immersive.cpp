// Immersive keyboard capture: a low-level keyboard hook that swallows the system key
// combinations while a stream window is the target and hands them to its page.
#include "remote_control/remote_control_stream_window.h"

#include "common/log.h"
#include "common/oneshot.h"
#include "common/panic.h"
#include "platform/win/desktop/cursor.h"
#include "platform/win/desktop/hooks.h"
#include "platform/win/desktop/input.h"
#include "platform/win/desktop/keyboard.h"
#include "platform/win/desktop/thread_messages.h"
#include "platform/win/desktop/window.h"
#include "platform/win/desktop/window_class.h"
#include "remote_control/remote_control_engine.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pexolan::remote_control {

namespace {

constexpr std::uint16_t kVkTab = 0x09;
constexpr std::uint16_t kVkEscape = 0x1B;
constexpr std::uint16_t kVkSpace = 0x20;
constexpr std::uint16_t kVkSnapshot = 0x2C;
constexpr std::uint16_t kVkLWin = 0x5B;
constexpr std::uint16_t kVkRWin = 0x5C;
constexpr std::uint16_t kVkApps = 0x5D;
constexpr std::uint16_t kVkF4 = 0x73;

// Both views point at string literals, so a KeyName may be returned and kept freely.
struct KeyName {
  std::string_view code;
  std::string_view key;
};

KeyName key_name(std::uint16_t vk) {
  switch (vk) {
    case kVkTab: return {"Tab", "Tab"};
    case kVkEscape: return {"Escape", "Escape"};
    case kVkSpace: return {"Space", " "};
    case kVkSnapshot: return {"PrintScreen", "PrintScreen"};
    case kVkLWin: return {"MetaLeft", "Meta"};
    case kVkRWin: return {"MetaRight", "Meta"};
    case kVkApps: return {"ContextMenu", "ContextMenu"};
    case kVkF4: return {"F4", "F4"};
    default: return {"", ""};
  }
}

// The bit remembers that a press of this key was swallowed, so that its release can be swallowed
// too, even when Alt is already up or the target has changed. Keys without a bit give 0 and are
// never owed a release.
std::uint32_t pending_bit(std::uint16_t vk) {
  switch (vk) {
    case kVkTab: return kPendingTab;
    case kVkF4: return kPendingF4;
    case kVkSpace: return kPendingSpace;
    case kVkEscape: return kPendingEscape;
    default: return 0;
  }
}

// Asked in order, stopping at the first key that is down.
bool any_down(win::Machine& machine, int a, int b, int c) {
  // The top bit of the 16-bit state means the key is down now; the other bits are ignored.
  for (int vk : {a, b, c}) {
    if (win::get_async_key_state(machine, vk) & static_cast<std::int16_t>(0x8000)) return true;
  }
  return false;
}

bool is_alt_key(std::uint16_t vk) { return vk == win::kVkMenu || vk == win::kVkLMenu || vk == win::kVkRMenu; }
bool is_control_key(std::uint16_t vk) {
  return vk == win::kVkControl || vk == win::kVkLControl || vk == win::kVkRControl;
}

// Offers the event to the key queue without waiting; a busy, poisoned or empty sender
// cell, or a full or closed queue, drops it.
void forward(ImmersiveState& st, ImmersiveKeyEvent event) {
  // This runs inside the hook procedure, which holds up keyboard input for the whole desktop while
  // it works, so it must not wait for a lock.
  auto guard = st.sender.try_lock();
  if (!guard) return;
  const std::optional<ImmersiveSender>& sender = **guard;
  if (!sender || !sender->queue) return;
  (void)sender->queue->try_push(std::move(event));
}

bool targeted_now(win::Machine& machine, const ImmersiveState& st) {
  const win::Hwnd target{st.target_window.load()};
  if (target == win::kNoWindow) return false;
  const win::Hwnd front = win::get_foreground_window(machine);
  // A foreground window belonging to the target settles it. Otherwise the pointer decides, and
  // only with hover on and the target not minimized.
  if (front != win::kNoWindow && window_belongs_to(machine, target, front)) return true;
  if (!st.hover_active.load() || win::is_iconic(machine, target)) return false;
  auto cursor = win::get_cursor_pos(machine);
  if (!cursor) return false;
  const win::Hwnd under = win::window_from_point(machine, *cursor);
  return under != win::kNoWindow && window_belongs_to(machine, target, under);
}

// Decides the fate of one keyboard event on the hook thread: returning 1 swallows it, and pass()
// hands it to the next hook. Modifier releases are looked at first, then releases owed from
// earlier presses, then the system combinations.
std::int64_t immersive_key_proc(win::Machine& machine, ImmersiveState& st, int code, std::uint64_t wparam,
                                std::int64_t lparam) {
  auto pass = [&] { return win::call_next_hook_ex(machine, code, wparam, lparam); };
  // Windows requires a hook to pass on a negative code without handling it. An inactive capture
  // also passes everything, which covers the time between installing the hook and the end of the
  // start.
  if (code < 0 || !st.active.load()) return pass();
  const bool targeted = targeted_now(machine, st);
  const win::KbdLlHookStruct& k = win::keyboard_hook_data(lparam);
  // Synthetic input is passed on, so that keys injected by this program or another are not
  // captured and sent round again.
  if ((k.flags & (win::kLlkhfInjected | win::kLlkhfLowerIlInjected)) != 0 || k.extra_info == kInjectedInputMarker) {
    return pass();
  }
  const auto vk = static_cast<std::uint16_t>(k.vk_code & 0xFFFF);
  // Windows reports keys pressed while Alt is held as the SYS variants, so both forms have to
  // count.
  const bool down = wparam == win::kWmKeyDown || wparam == win::kWmSysKeyDown;
  const bool up = wparam == win::kWmKeyUp || wparam == win::kWmSysKeyUp;
  const bool alt = (k.flags & win::kLlkhfAltDown) != 0 || any_down(machine, win::kVkMenu, win::kVkLMenu, win::kVkRMenu);
  const bool ctrl = any_down(machine, win::kVkControl, win::kVkLControl, win::kVkRControl);
  const bool shift = any_down(machine, win::kVkShift, win::kVkLShift, win::kVkRShift);

  // The release goes to the page and also to the system, which saw the Alt press as well. It comes
  // before the target check, so the page learns of it even after the window lost the focus.
  // Clearing the bit keeps a second release from being sent, and the event reports its own
  // modifier as already up.
  if (up && is_alt_key(vk) && (st.pending_keys.load() & kPendingAlt)) {
    st.pending_keys.fetch_and(~kPendingAlt);
    forward(st, {vk, vk == win::kVkRMenu ? "AltRight" : "AltLeft", "Alt", false, ctrl, false, shift});
    return pass();
  }
  if (up && is_control_key(vk) && (st.pending_keys.load() & kPendingControl)) {
    st.pending_keys.fetch_and(~kPendingControl);
    forward(st, {vk, vk == win::kVkRControl ? "ControlRight" : "ControlLeft", "Control", false, false, alt, shift});
    return pass();
  }

  const std::uint32_t bit = pending_bit(vk);
  // Example: Alt+Tab sets kPendingTab on the press. If Alt is let go first, the Tab release is no
  // longer special, but the bit makes it owed, so it is still forwarded and swallowed. Otherwise
  // the system would see a release without its press, and the page would get a press without its
  // release.
  const bool owed = bit != 0 && (st.pending_keys.load() & bit) != 0;
  if (!targeted && !(up && owed)) return pass();
  // Escape and the first group count with or without a modifier; Tab, Space and F4 need Alt.
  const bool special = vk == kVkSnapshot || vk == kVkLWin || vk == kVkRWin || vk == kVkApps || vk == kVkEscape ||
                       (alt && (vk == kVkTab || vk == kVkEscape || vk == kVkSpace || vk == kVkF4)) ||
                       (ctrl && vk == kVkEscape);
  auto event = [&](bool is_down) {
    const KeyName name = key_name(vk);
    return ImmersiveKeyEvent{vk, std::string(name.code), std::string(name.key), is_down, ctrl, alt, shift};
  };
  if (!special) {
    if (up && owed) {
      st.pending_keys.fetch_and(~bit);
      forward(st, event(false));
      return 1;
    }
    return pass();
  }
  if (down) {
    // The bits are set before the event is offered. Auto-repeat sends further presses, which set
    // the same bits again and are each forwarded.
    if (bit != 0) st.pending_keys.fetch_or(bit);
    if (alt && vk != win::kVkMenu) st.pending_keys.fetch_or(kPendingAlt);
    if (ctrl && vk != win::kVkControl) st.pending_keys.fetch_or(kPendingControl);
    // The press is swallowed even when the queue drops it, so a full queue never lets the
    // combination through to the system.
    forward(st, event(true));
    return 1;
  }
  if (up) {
    if (bit != 0) st.pending_keys.fetch_and(~bit);
    forward(st, event(false));
    return 1;
  }
  return pass();
}

// The hook thread's one report to its starter: the id that goes into the HookThreadRecord, and
// whether the capture may be switched on.
struct HookAck {
  std::uint32_t thread_id = 0;
  bool installed = false;
};

// Body of the hook thread: install, report, pump messages until stopped, unhook, then retire its
// own sender. The hook lives and dies on this thread, because Windows calls a low-level hook
// through the message loop of the thread that installed it.
void immersive_key_hook(RemoteControl& host, std::shared_ptr<std::atomic<bool>> stop, std::uint64_t generation,
                        oneshot::Sender<HookAck> ack) {
  win::Machine& machine = host.machine();
  ImmersiveState& st = *host.immersive;
  // The peek that follows makes Windows create this thread's message queue. It must come before
  // the ack gives out the id, since a message posted to a thread without a queue is lost.
  const std::uint32_t thread_id = win::get_current_thread_id();
  (void)win::peek_message(machine, win::kPmNoRemove);
  auto hook = win::set_windows_hook_ex(
      machine, win::kWhKeyboardLl,
      [&machine, &st](int code, std::uint64_t wparam, std::int64_t lparam) {
        return immersive_key_proc(machine, st, code, wparam, lparam);
      },
      0);
  // A stop raised during the installation counts as not installed: the loop below is skipped, but
  // the hook is still removed.
  const bool installed = hook.has_value() && !stop->load();
  (void)ack.send(HookAck{thread_id, installed});
  if (hook) {
    while (installed && !stop->load()) {
      // This blocks until a message arrives, so raising stop is noticed only once a message wakes
      // the thread.
      auto msg = win::get_message(machine);
      if (!msg || msg->message == win::kWmQuit) break;
      (void)win::translate_message(machine, *msg);
      (void)win::dispatch_message(machine, *msg);
    }
    (void)win::unhook_windows_hook_ex(machine, *hook);
  }
  if (auto guard = st.sender.lock()) {
    std::optional<ImmersiveSender>& sender = **guard;
    // A later start may already have put its own sender in the cell. The generation keeps this
    // thread from closing a queue that is not its own.
    if (sender && sender->generation == generation) {
      if (sender->queue) sender->queue->close();
      sender.reset();
    }
  }
}

void immersive_key_emitter(ImmersiveState& st, std::shared_ptr<ImmersiveKeyQueue> queue, EventEmitter emitter) {
  // pop() waits for events and gives nothing only once the queue is closed and found empty, which
  // ends the thread. The label is read for each event, so an event goes to the window named at
  // delivery, and the lock is held until the emitter returns.
  while (auto event = queue->pop()) {
    auto label = st.label.lock();
    if (!label) continue;
    if (emitter) emitter(**label, kImmersiveKeyEvent, immersive_key_event_json(*event));
  }
}

// Joins the emitters that have ended (lock held).
void reap_emitters(ImmersiveState& st) {
  for (auto it = st.emitters.begin(); it != st.emitters.end();) {
    if (it->second->load()) {
      // Joining under the lock cannot deadlock: a thread sets its flag while holding the same
      // mutex, so a flag seen here means the thread has already let go of it.
      if (it->first.joinable()) it->first.join();
      it = st.emitters.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

OrderedJson immersive_key_event_json(const ImmersiveKeyEvent& event) {
  OrderedJson out = OrderedJson::object();
  out["vk"] = event.vk;
  out["code"] = event.code;
  out["key"] = event.key;
  out["down"] = event.down;
  out["ctrlKey"] = event.ctrl_key;
  out["altKey"] = event.alt_key;
  out["shiftKey"] = event.shift_key;
  return out;
}

// Slots are picked with a mask in place of a remainder, which works only for a power of two. With
// a capacity of 8, position 10 would give 10 & 7 = slot 2.
static_assert((kImmersiveQueueCapacity & (kImmersiveQueueCapacity - 1)) == 0, "the capacity is a power of two");

ImmersiveKeyQueue::ImmersiveKeyQueue() {
  // A sequence equal to a position marks the slot free for the push at that position, so at first
  // slot i waits for push i.
  for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
}

// Claims a position by compare-and-swap, fills its slot and publishes it through the slot's
// sequence, without a lock. A full or closed queue gives false and the event is lost.
bool ImmersiveKeyQueue::try_push(ImmersiveKeyEvent event) {
  if (closed_.load(std::memory_order_acquire)) return false;
  std::size_t position = push_position_.load(std::memory_order_relaxed);
  Slot* slot = nullptr;
  while (true) {
    slot = &slots_[position & (kImmersiveQueueCapacity - 1)];
    const std::size_t sequence = slot->sequence.load(std::memory_order_acquire);
    // The signed difference stays right when the counters wrap. Zero means free, and above zero
    // means another push took the position, so it is read again.
    const auto lead = static_cast<std::ptrdiff_t>(sequence - position);
    if (lead == 0) {
      // A failed exchange loads the current position into `position`, so the loop retries with a
      // fresh value.
      if (push_position_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
    } else if (lead < 0) {
      return false;  // the slot still holds an event a full lap ago: every slot is taken
    } else {
      position = push_position_.load(std::memory_order_relaxed);
    }
  }
  slot->event = std::move(event);
  // The release store must follow the write of the event: a pop that reads position + 1 with
  // acquire then sees the whole event.
  slot->sequence.store(position + 1, std::memory_order_release);
  // The signal moves only after the slot is published, so a woken reader finds the event.
  signal_.fetch_add(1, std::memory_order_release);
  signal_.notify_one();
  return true;
}

std::optional<ImmersiveKeyEvent> ImmersiveKeyQueue::try_pop() {
  std::size_t position = pop_position_.load(std::memory_order_relaxed);
  Slot* slot = nullptr;
  while (true) {
    slot = &slots_[position & (kImmersiveQueueCapacity - 1)];
    const std::size_t sequence = slot->sequence.load(std::memory_order_acquire);
    // Ready means position + 1, the value a finished push leaves. With a capacity of 8, slot 3 is
    // ready at 4 and is set to 11 after the pop, which is the position of its next push.
    const auto lead = static_cast<std::ptrdiff_t>(sequence - (position + 1));
    if (lead == 0) {
      if (pop_position_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
    } else if (lead < 0) {
      return std::nullopt;  // nothing offered at this position yet
    } else {
      position = pop_position_.load(std::memory_order_relaxed);
    }
  }
  ImmersiveKeyEvent event = std::move(slot->event);
  // The event has to be moved out before this store, since it hands the slot to the push one lap
  // later.
  slot->sequence.store(position + kImmersiveQueueCapacity, std::memory_order_release);
  return event;
}

std::optional<ImmersiveKeyEvent> ImmersiveKeyQueue::pop() {
  while (true) {
    // The signal is read before looking, so that an offer made after the look moves it
    // on and the wait returns at once.
    const std::uint32_t seen = signal_.load(std::memory_order_acquire);
    if (auto event = try_pop()) return event;
    // The second look catches an event pushed between the failed look above and the close.
    if (closed_.load(std::memory_order_acquire)) return try_pop();
    signal_.wait(seen, std::memory_order_acquire);
  }
}

void ImmersiveKeyQueue::close() {
  closed_.store(true, std::memory_order_release);
  // Changing the signal is what ends a wait: a reader that had read the old value just before the
  // close returns at once. Events already queued can still be popped.
  signal_.fetch_add(1, std::memory_order_release);
  signal_.notify_all();
}

namespace {

// stop_immersive_capture with the lifecycle cell held by the caller.
void stop_with_lifecycle(RemoteControl& host, std::optional<HookThreadRecord>& lifecycle) {
  ImmersiveState& st = *host.immersive;
  // Clearing active first makes the hook pass keys on while its thread is being stopped.
  st.active.store(false);
  st.hover_active.store(false);
  st.pending_keys.store(0);
  if (auto guard = st.sender.lock()) {
    std::optional<ImmersiveSender>& sender = **guard;
    // The emitter ends once it has sent what the queue still holds.
    if (sender && sender->queue) sender->queue->close();
    sender.reset();
  }
  if (lifecycle) {
    // The record is moved out and the cell emptied before the stop, so the cell no longer refers
    // to a thread that is ending.
    HookThreadRecord record = std::move(*lifecycle);
    lifecycle.reset();
    stop_hook_thread(host.hook_threads(), std::move(record));
  }
}

}  // namespace

void stop_immersive_capture(RemoteControl& host) {
  auto lifecycle = host.immersive->lifecycle.lock();
  // When the lifecycle cell cannot be locked, the capture is still switched off and its queue
  // closed, but the hook thread's record is left alone.
  if (!lifecycle) {
    std::optional<HookThreadRecord> none;
    stop_with_lifecycle(host, none);
    return;
  }
  stop_with_lifecycle(host, **lifecycle);
}

void join_immersive_emitters(RemoteControl& host, std::chrono::milliseconds deadline) {
  ImmersiveState& st = *host.immersive;
  std::unique_lock lock(st.emitters_mutex);
  auto all_ended = [&st] {
    for (const auto& [thread, finished] : st.emitters) {
      if (!finished->load()) return false;
    }
    return true;
  };
  // The deadline decides only when the warning is logged; the joins below wait as long as it
  // takes. The wait gives up the mutex, which the emitters need to set their flags.
  if (!st.emitters_changed.wait_for(lock, deadline, all_ended)) {
    log_line(LogLevel::Warn, "remote_control", "immersive key emitter did not end in time; waiting for it");
  }
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> emitters;
  // The list is taken out and the mutex released before joining, because an emitter still running
  // needs that mutex for its last step and would otherwise never end.
  emitters.swap(st.emitters);
  lock.unlock();
  for (auto& [thread, finished] : emitters) {
    if (thread.joinable()) thread.join();
  }
}

// Points the capture at a window and switches it on or off. A running hook is kept and only
// retargeted; otherwise the order is old capture stopped, queue and sender set, emitter started,
// hook thread started and its ack awaited. The target and label are stored even when disabling.
Result<void> set_remote_control_immersive(RemoteControl& host, const StreamWindowCall& window, bool enabled,
                                          bool hover_active) {
  ImmersiveState& st = *host.immersive;
  if (!is_stream_window_label(window.label)) return fail("Only application stream windows can enable immersive mode");
  auto handle = window.native_handle();
  if (!handle) return handle.error();
  st.target_window.store(win::handle_value(*handle));
  {
    auto label = st.label.lock();
    if (!label) return fail("Immersive label lock poisoned");
    **label = window.label;
  }
  // Held to the end of the call, so that starts and stops cannot overlap.
  auto lifecycle_guard = st.lifecycle.lock();
  if (!lifecycle_guard) return fail("Immersive lifecycle lock poisoned");
  std::optional<HookThreadRecord>& lifecycle = **lifecycle_guard;
  if (!enabled) {
    st.hover_active.store(false);
    stop_with_lifecycle(host, lifecycle);
    return ok();
  }
  st.hover_active.store(hover_active);
  // A record whose thread has finished is not running: it is cleared away below and a new hook is
  // started.
  const bool running = lifecycle && lifecycle->finished && !lifecycle->finished->load();
  if (auto sender = st.sender.lock(); sender && running && **sender) {
    st.active.store(true);
    return ok();
  }
  // The sender lock taken by the condition above is free again here, which matters because the
  // stop takes it too.
  if (lifecycle) stop_with_lifecycle(host, lifecycle);
  // fetch_add returns the old value, so a stored 4 makes this start generation 5.
  const std::uint64_t generation = st.generation.fetch_add(1) + 1;
  auto queue = std::make_shared<ImmersiveKeyQueue>();
  {
    auto sender = st.sender.lock();
    if (!sender) return fail("Immersive sender lock poisoned");
    if (**sender && (**sender)->queue) (**sender)->queue->close();
    **sender = ImmersiveSender{generation, queue};
  }
  {
    // The new emitter cannot mark itself finished until this lock is released, by which time its
    // entry is in the list.
    std::lock_guard lock(st.emitters_mutex);
    reap_emitters(st);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    st.emitters.emplace_back(
        spawn_thread("immersive-key-emitter",
                     [&st, queue, emitter = window.emitter, finished] {
                       immersive_key_emitter(st, queue, emitter);
                       std::lock_guard done(st.emitters_mutex);
                       finished->store(true);
                       st.emitters_changed.notify_all();
                     }),
        finished);
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto [ack_tx, ack_rx] = oneshot::channel<HookAck>();
  auto ack_sender = std::make_shared<oneshot::Sender<HookAck>>(std::move(ack_tx));
  std::thread hook_thread = spawn_thread("immersive-key-hook", [&host, stop, finished, generation, ack_sender] {
    immersive_key_hook(host, stop, generation, std::move(*ack_sender));
    finished->store(true);
  });
  // Waits for the hook thread to report, or to drop its sender without a word. The thread id
  // needed for a later stop is known only from this ack.
  auto ack = ack_rx.recv();
  if (!ack) {
    // The thread ended without a word: it is done, so it is joined at once.
    stop->store(true);
    hook_thread.join();
    st.active.store(false);
    st.hover_active.store(false);
    return ok();
  }
  log_line(ack->installed ? LogLevel::Info : LogLevel::Warn, "remote_control",
           fmt::format("immersive keyboard hook active={} window={}", ack->installed, window.label));
  // The record is stored only for an installed hook, so an empty cell means there is no hook
  // thread to stop.
  if (ack->installed) {
    lifecycle = HookThreadRecord{stop, finished, std::move(hook_thread), ack->thread_id};
  } else {
    // Without a hook the thread only empties its sender cell and ends: it is joined
    // now, so that the next call starts afresh instead of finding it still ending.
    hook_thread.join();
  }
  // Old pending bits go before active is set, so that no release from an earlier capture counts as
  // owed. A hook that could not be installed still returns ok, with active left false.
  st.pending_keys.store(0);
  st.active.store(ack->installed);
  st.hover_active.store(ack->installed && hover_active);
  return ok();
}

}  // namespace pexolan::remote_control
