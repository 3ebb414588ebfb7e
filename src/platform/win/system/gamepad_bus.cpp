/*
 * Simulates a virtual gamepad bus in memory. The bus, its connections and its targets share one
 * BusState behind one mutex, and a target reaches it through its connection, so the state lives as
 * long as anything still uses it. The calls a program makes go through BusState::enter(), which
 * applies holds, injected failures and the abort before the call does its work. The readers for
 * tests and the destructors take the mutex directly, so they work during a hold or after an abort.
 * A target has to be plugged in and then made ready before it accepts reports.
 */
#include "platform/win/system/gamepad_bus.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

namespace pexolan::win {

namespace detail {

struct PluggedTarget {
  // Empty when all four slots were taken at plug-in; it is not filled later when a slot becomes
  // free.
  std::optional<std::uint32_t> slot;
  XusbReport report;
  std::uint64_t reports = 0;
  bool ready = false;
};

// The slots array and the targets map must agree: a slot is true exactly while one plugged target
// holds its index. Both change under the same lock.
struct BusState {
  mutable std::mutex mutex;
  std::condition_variable released;
  bool installed = true;
  bool held = false;
  bool aborted = false;
  std::size_t waiting = 0;
  std::size_t connections = 0;
  std::uint32_t next_serial = 1;
  std::array<bool, kXinputSlots> slots{};
  // Keyed by serial, so walking the map gives plug order.
  std::map<std::uint32_t, PluggedTarget> targets;
  FaultPlan<BusCall> faults;

  // Waits out a hold, then takes the call's injected failure, if any. Returns the
  // lock for the rest of the call.
  std::unique_lock<std::mutex> enter(BusCall call, std::optional<std::uint32_t>& failure) {
    std::unique_lock lock(mutex);
    if (held && !aborted) {
      ++waiting;
      // The wait gives up the mutex, so tests can still read waiting() and release the calls. The
      // condition is checked again on waking, so a new hold set in the meantime keeps the call
      // waiting.
      released.wait(lock, [&] { return !held || aborted; });
      --waiting;
    }
    // Taken only after the hold, so a failure scripted while the call waits still applies to it.
    failure = faults.take(call);
    // Comes last so that an abort overrides an injected failure.
    if (aborted) failure = bus_error(BusError::OperationAborted);
    return lock;
  }
};

}  // namespace detail

std::string describe_bus_error(std::uint32_t code) {
  // The cast is valid for any code because the enum has a fixed underlying type. Codes without a
  // case fall out of the switch, so 5 becomes "system error 5".
  switch (static_cast<BusError>(code)) {
    case BusError::BusNotFound: return "bus not found";
    case BusError::BusVersionMismatch: return "bus version mismatch";
    case BusError::NoFreeSlot: return "no free slot";
    case BusError::TargetAlreadyConnected: return "target already connected";
    case BusError::TargetNotPluggedIn: return "target not plugged in";
    case BusError::TargetNotReady: return "target not ready";
    case BusError::UserIndexOutOfRange: return "user index out of range";
    case BusError::OperationAborted: return "operation aborted";
  }
  return fmt::format("system error {}", code);
}

GamepadBus::GamepadBus(bool installed) : state_(std::make_shared<detail::BusState>()) {
  state_->installed = installed;
}

// Calls held on connections that are still open would otherwise wait on with no bus left to
// release them.
GamepadBus::~GamepadBus() { release_calls(); }

WinResult<std::shared_ptr<BusConnection>> GamepadBus::connect() {
  std::optional<std::uint32_t> failure;
  auto lock = state_->enter(BusCall::Connect, failure);
  if (failure) return win_error(*failure);
  if (!state_->installed) return win_error(bus_error(BusError::BusNotFound));
  // Counted here and not in the BusConnection constructor, while the destructor counts down. A
  // connection built elsewhere would upset the count.
  ++state_->connections;
  lock.unlock();
  return std::make_shared<BusConnection>(state_);
}

void GamepadBus::set_installed(bool installed) {
  std::lock_guard lock(state_->mutex);
  state_->installed = installed;
}

bool GamepadBus::installed() const {
  std::lock_guard lock(state_->mutex);
  return state_->installed;
}

FaultPlan<BusCall>& GamepadBus::faults() const { return state_->faults; }

void GamepadBus::hold_calls() {
  std::lock_guard lock(state_->mutex);
  state_->held = true;
}

void GamepadBus::release_calls() {
  {
    // The flag changes under the mutex so that a call cannot test it, miss the notification and
    // then sleep. Notifying after the block lets woken calls take the mutex at once.
    std::lock_guard lock(state_->mutex);
    state_->held = false;
  }
  state_->released.notify_all();
}

void GamepadBus::abort_calls() {
  {
    std::lock_guard lock(state_->mutex);
    // Nothing sets this back, so the bus stays aborted for the rest of its life.
    state_->aborted = true;
  }
  state_->released.notify_all();
}

std::size_t GamepadBus::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

std::vector<BusTargetInfo> GamepadBus::targets() const {
  std::lock_guard lock(state_->mutex);
  std::vector<BusTargetInfo> out;
  for (const auto& [serial, target] : state_->targets) {
    out.push_back(BusTargetInfo{serial, target.slot, kXbox360Vendor, kXbox360Product, target.report, target.reports});
  }
  return out;
}

std::size_t GamepadBus::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

BusConnection::BusConnection(std::shared_ptr<detail::BusState> state) : state_(std::move(state)) {}

BusConnection::~BusConnection() {
  std::lock_guard lock(state_->mutex);
  --state_->connections;
}

std::unique_ptr<BusTarget> BusConnection::new_xbox360_target() {
  // shared_from_this() needs the connection to be owned by a shared_ptr already, as connect()
  // arranges; otherwise it throws.
  return std::make_unique<BusTarget>(shared_from_this());
}

BusTarget::BusTarget(std::shared_ptr<BusConnection> connection) : connection_(std::move(connection)) {}

// Does not use enter(), because a hold or an injected failure must not keep the slot from being
// freed.
BusTarget::~BusTarget() {
  if (serial_ == 0) return;
  detail::BusState& s = *connection_->state_;
  std::lock_guard lock(s.mutex);
  auto it = s.targets.find(serial_);
  if (it == s.targets.end()) return;
  if (it->second.slot) s.slots[*it->second.slot] = false;
  s.targets.erase(it);
}

WinResult<void> BusTarget::plug_in() {
  detail::BusState& s = *connection_->state_;
  std::optional<std::uint32_t> failure;
  auto lock = s.enter(BusCall::PlugIn, failure);
  if (failure) return win_error(*failure);
  // Checked before anything changes; a second plug-in would lose the serial of the first and leave
  // its entry in the map.
  if (serial_ != 0) return win_error(bus_error(BusError::TargetAlreadyConnected));
  if (!s.installed) return win_error(bus_error(BusError::BusNotFound));
  detail::PluggedTarget target;
  // The search starts at index 0, so with slots 0 and 2 taken the target gets 1. With none free it
  // is still plugged in, but without an index.
  auto free = std::find(s.slots.begin(), s.slots.end(), false);
  if (free != s.slots.end()) {
    *free = true;
    target.slot = static_cast<std::uint32_t>(free - s.slots.begin());
  }
  // Taken after the checks, so a refused call uses up no serial.
  serial_ = s.next_serial++;
  s.targets.emplace(serial_, target);
  return win_ok();
}

WinResult<void> BusTarget::wait_ready() {
  detail::BusState& s = *connection_->state_;
  std::optional<std::uint32_t> failure;
  auto lock = s.enter(BusCall::WaitReady, failure);
  if (failure) return win_error(*failure);
  // Serials start at 1, so a target that is not plugged in looks up 0 and finds nothing.
  auto it = s.targets.find(serial_);
  if (it == s.targets.end()) return win_error(bus_error(BusError::TargetNotPluggedIn));
  // Apart from a test's hold there is nothing to wait for; the call itself makes the target ready.
  it->second.ready = true;
  return win_ok();
}

WinResult<void> BusTarget::submit(const XusbReport& report) {
  detail::BusState& s = *connection_->state_;
  std::optional<std::uint32_t> failure;
  auto lock = s.enter(BusCall::SubmitReport, failure);
  if (failure) return win_error(*failure);
  auto it = s.targets.find(serial_);
  if (it == s.targets.end()) return win_error(bus_error(BusError::TargetNotPluggedIn));
  if (!it->second.ready) return win_error(bus_error(BusError::TargetNotReady));
  it->second.report = report;
  ++it->second.reports;
  return win_ok();
}

WinResult<std::uint32_t> BusTarget::user_index() {
  detail::BusState& s = *connection_->state_;
  std::optional<std::uint32_t> failure;
  auto lock = s.enter(BusCall::GetUserIndex, failure);
  if (failure) return win_error(*failure);
  auto it = s.targets.find(serial_);
  if (it == s.targets.end()) return win_error(bus_error(BusError::TargetNotPluggedIn));
  if (!it->second.slot) return win_error(bus_error(BusError::UserIndexOutOfRange));
  return *it->second.slot;
}

WinResult<void> BusTarget::unplug() {
  detail::BusState& s = *connection_->state_;
  std::optional<std::uint32_t> failure;
  auto lock = s.enter(BusCall::Unplug, failure);
  if (failure) return win_error(*failure);
  auto it = s.targets.find(serial_);
  if (it == s.targets.end()) return win_error(bus_error(BusError::TargetNotPluggedIn));
  if (it->second.slot) s.slots[*it->second.slot] = false;
  s.targets.erase(it);
  // Lets the same object be plugged in again, with a new serial and not yet ready, and gives the
  // destructor nothing to do.
  serial_ = 0;
  return win_ok();
}

}  // namespace pexolan::win
