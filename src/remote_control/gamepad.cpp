/*
 * Runs virtual Xbox 360 gamepads on a single worker thread, so the bus connection and the pads are
 * touched only there. The public functions turn each request into a message; post() starts the
 * thread at the first one and queues it, and WorkerLoop handles messages one at a time in arrival
 * order. Reports plug a pad or update it, and a changed status goes to the window as an event.
 * Callers that need a result pass a GamepadReply and wait on it for a bounded time. stop() first
 * silences the events, then closes the queue and joins the thread.
 */
#include "remote_control/gamepad.h"

#include "common/log.h"
#include "common/panic.h"
#include "platform/win/system/gamepad_bus.h"
#include "remote_control/gamepad_worker.h"
#include "remote_control/remote_control_state.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>

namespace pexolan::remote_control {

namespace m = gamepad_messages;

// One answer to one request. The message and the waiting caller each hold a shared_ptr to it, so a
// worker that answers after the caller gave up still writes to a live object.
struct GamepadReply {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<GamepadStatus> status;

  void answer(GamepadStatus value) {
    {
      std::lock_guard lock(mutex);
      status = std::move(value);
    }
    // Notified after the lock is released, so the woken caller does not run straight into a mutex
    // that is still held.
    answered.notify_all();
  }
};

std::shared_ptr<GamepadReply> make_gamepad_reply() { return std::make_shared<GamepadReply>(); }

// What the worker thread and its owner share: the queue, the end of the thread, the
// way out to the main window and the last status sent there.
struct GamepadWorkerShared {
  std::mutex queue_mutex;
  std::condition_variable queue_changed;
  std::deque<GamepadMessage> queue;
  bool closed = false;
  bool finished = false;  // set by the thread as its last step

  std::mutex emit_mutex;  // held while an event is sent; stop() clears `emit` under it
  std::function<void(std::string_view, const OrderedJson&)> emit;

  // Guards only the comparison in emit_changed(); it is released before the event is sent, so a
  // slow emit does not hold it.
  std::mutex status_mutex;
  GamepadStatus last_status;
};

namespace {

constexpr std::uint64_t kReconnectSpacingMs = 2500;
constexpr std::uint64_t kDriverNeededSpacingMs = 30000;
constexpr std::chrono::milliseconds kRecheckWait{1200};

// Clamps to 0 when the clock went backwards: with now 5000 and then 6000 a plain unsigned
// subtraction would wrap to a huge span and pass every spacing check at once.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : 0; }

// The text is for display and lookup by id, not for telling pads apart: peer "a:b" with media "c"
// and peer "a" with media "b:c" both give "a:b:c:0". Updates therefore match on the three parts.
std::string pad_id(std::string_view peer, std::string_view media, std::uint8_t index) {
  return fmt::format("{}:{}:{}", peer, media, index);
}

std::string slot_text(const std::optional<std::uint32_t>& slot) {
  return slot ? fmt::format("Some({})", *slot) : std::string("None");
}

win::XusbReport xusb_of(const GamepadReport& r) {
  return win::XusbReport{r.buttons, r.left_trigger, r.right_trigger, r.thumb_lx, r.thumb_ly, r.thumb_rx, r.thumb_ry};
}

void log_info(std::string message) { log_line(LogLevel::Info, "gamepad", message); }
void log_warn(std::string message) { log_line(LogLevel::Warn, "gamepad", message); }

// One plugged pad. It owns its bus target, and its position in the worker's vector is the order
// shown to the user; the slot stays empty until the driver names one.
struct VirtualPad {
  std::string id;
  std::string controller_id;
  std::string peer_id;
  std::string media_id;
  std::optional<std::uint32_t> xinput_slot;
  std::unique_ptr<win::BusTarget> target;
  std::uint64_t connected_at_ms = 0;
  // Kept so that a reorder can send the pad's current state to the target it is moved onto.
  GamepadReport last_report;
  std::uint8_t pad_index = 0;
};

// The worker's whole state, on its own thread only.
class WorkerLoop {
 public:
  WorkerLoop(std::shared_ptr<GamepadWorkerShared> shared, std::shared_ptr<win::GamepadBus> bus,
             std::function<std::uint64_t()> clock)
      : shared_(std::move(shared)), bus_(std::move(bus)), clock_(std::move(clock)) {}

  // The thread's body: one connection attempt, then messages until the queue closes. The first
  // status is sent only if it differs from the default one, so a start without a driver emits
  // nothing.
  void run() {
    if (auto connection = bus_->connect()) client_ = std::move(*connection);
    driver_available_ = client_ != nullptr;
    // Counts the first attempt too, so after a failed start a pad report within the next 2500 ms
    // does not try again.
    last_connect_attempt_ms_ = clock_();
    emit_changed(status());
    while (auto message = next()) std::visit([this](auto& msg) { handle(msg); }, *message);
    // The queue closed: every pad is released as a removal releases it (nothing is
    // sent to the window any more).
    handle(m::RemoveAll{});
    // Dropped after the pads, whose unplugging above comes while the loop still holds its
    // connection.
    client_.reset();
  }

 private:
  std::optional<GamepadMessage> next() {
    std::unique_lock lock(shared_->queue_mutex);
    shared_->queue_changed.wait(lock, [&] { return shared_->closed || !shared_->queue.empty(); });
    // Tested before the queue is read, so messages still waiting at the close are not handled.
    if (shared_->closed) return std::nullopt;
    GamepadMessage message = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return message;
  }

  // The callback runs under emit_mutex, which stop() also takes. It must therefore not call stop()
  // itself, or the thread would lock a mutex it already holds.
  void emit(std::string_view event, const OrderedJson& payload) {
    std::lock_guard lock(shared_->emit_mutex);
    if (shared_->emit) shared_->emit(event, payload);
  }

  // Sends a status only when it differs from the last one, so handlers may call report() freely
  // without flooding the window.
  void emit_changed(GamepadStatus next_status) {
    {
      std::lock_guard lock(shared_->status_mutex);
      if (next_status == shared_->last_status) return;
      shared_->last_status = next_status;
    }
    emit("remote-control-gamepads-changed", gamepad_status_json(next_status));
  }

  // Makes sure client_ is set if the driver can be reached. Unforced attempts are spaced: 2499 ms
  // after the last one this returns without trying and leaves driver_available_ as it was, at 2500
  // ms it tries. `force` skips the spacing.
  void ensure_connection(bool force) {
    if (client_) {
      driver_available_ = true;
      last_driver_needed_ms_ = 0;
      return;
    }
    const std::uint64_t now = clock_();
    if (!force && elapsed(now, last_connect_attempt_ms_) < kReconnectSpacingMs) return;
    last_connect_attempt_ms_ = now;
    auto connection = bus_->connect();
    if (!connection) {
      driver_available_ = false;
      return;
    }
    client_ = std::move(*connection);
    driver_available_ = true;
    // Zero makes the spacing count from the clock's origin, so with Unix time the next loss of the
    // driver is announced at once instead of after the rest of the 30 seconds.
    last_driver_needed_ms_ = 0;
    log_info("ViGEmBus virtual gamepad driver connected");
  }

  // Asks only for slots not known yet; the number may come some time after the plug-in, and a
  // known slot is kept until a reorder moves it.
  void refresh_slots() {
    for (VirtualPad& pad : pads_) {
      if (pad.xinput_slot) continue;
      if (auto slot = pad.target->user_index()) pad.xinput_slot = *slot;
    }
  }

  GamepadStatus status() const {
    GamepadStatus out;
    out.driver_available = driver_available_;
    for (std::size_t i = 0; i < pads_.size(); ++i) {
      const VirtualPad& p = pads_[i];
      out.gamepads.push_back(GamepadEntry{p.id, p.controller_id, p.peer_id, p.media_id, p.pad_index, i,
                                          p.xinput_slot, p.connected_at_ms});
    }
    return out;
  }

  void report() {
    refresh_slots();
    emit_changed(status());
  }

  // For direct answers: brings the slots up to date but sends no event, unlike report().
  GamepadStatus answer_status() {
    refresh_slots();
    return status();
  }

  // Takes one state of a remote pad. A known pad just gets the state; an unknown one is plugged
  // first, provided there is room, the state is not idle and the driver is reachable. Each early
  // return leaves pads_ without a half-built entry.
  void handle(m::UpdatePad& msg) {
    auto existing = std::find_if(pads_.begin(), pads_.end(), [&](const VirtualPad& p) {
      return p.peer_id == msg.peer_id && p.media_id == msg.media_id && p.pad_index == msg.pad_index;
    });
    if (existing != pads_.end()) {
      // Stored before the submit, and idle states are stored and sent as well: a plugged pad needs
      // them to release its buttons.
      existing->last_report = msg.report;
      if (existing->target->submit(xusb_of(msg.report))) return;
      log_warn(fmt::format("Failed to update virtual gamepad {}; dropping client", existing->id));
      pads_.erase(existing);
      client_.reset();
      driver_available_ = static_cast<bool>(bus_->connect());
      report();
      return;
    }
    if (pads_.size() >= kMaxVirtualPads) return;
    // A controller that merely lies there does not take one of the limited places; the first real
    // input plugs it.
    if (is_idle_gamepad_report(msg.report)) return;
    const std::string id = pad_id(msg.peer_id, msg.media_id, msg.pad_index);
    ensure_connection(false);
    if (!client_) {
      report();
      const std::uint64_t now = clock_();
      // Reports arrive many times while a pad is in use, so the request for the driver is repeated
      // at most once per 30 seconds.
      if (elapsed(now, last_driver_needed_ms_) >= kDriverNeededSpacingMs) {
        last_driver_needed_ms_ = now;
        emit("remote-control-gamepad-driver-needed", OrderedJson(nullptr));
      }
      return;
    }
    auto target = client_->new_xbox360_target();
    // A failed plug-in is taken as a lost driver: the connection is dropped, and a later report
    // opens a new one once the reconnect spacing has passed.
    if (auto plugged = target->plug_in(); !plugged) {
      log_warn(fmt::format("ViGEmBus plugin failed for {}: {}", id, win::describe_bus_error(plugged.error().code())));
      client_.reset();
      driver_available_ = false;
      report();
      return;
    }
    // Here the connection is kept, since the plug-in itself worked; only this target is taken out
    // again, and the next active report starts over with a new one.
    if (auto ready = target->wait_ready(); !ready) {
      log_warn(fmt::format("ViGEmBus wait_ready failed for {}: {}", id, win::describe_bus_error(ready.error().code())));
      (void)target->unplug();
      return;
    }
    (void)target->submit(xusb_of(msg.report));
    // May still be empty here; refresh_slots() fills it in later.
    std::optional<std::uint32_t> slot;
    if (auto index = target->user_index()) slot = *index;
    // The pad is not in the vector yet, so its size is the order the pad is about to get: 0 for
    // the first.
    log_info(fmt::format("Plugged virtual Xbox360 gamepad id={} order={} xinput={}", id, pads_.size(), slot_text(slot)));
    pads_.push_back(VirtualPad{id, fmt::format("{}:{}", msg.peer_id, msg.media_id), msg.peer_id, msg.media_id, slot,
                               std::move(target), clock_(), msg.report, msg.pad_index});
    report();
  }

  // Shared by all removals. Each match gets a neutral report before it is unplugged, so no button
  // stays held, and one status event covers the whole batch; without a match there is none.
  template <class Match>
  void remove_where(Match match) {
    bool removed = false;
    for (auto it = pads_.begin(); it != pads_.end();) {
      if (!match(*it)) {
        ++it;
        continue;
      }
      (void)it->target->submit(win::XusbReport{});
      (void)it->target->unplug();
      log_info(fmt::format("Unplugged virtual gamepad {}", it->id));
      // erase() returns the element after the removed one, so the loop must not advance again
      // here.
      it = pads_.erase(it);
      removed = true;
    }
    if (removed) report();
  }

  void handle(m::DisconnectPad& msg) {
    remove_where([&](const VirtualPad& p) {
      return p.peer_id == msg.peer_id && p.media_id == msg.media_id && p.pad_index == msg.pad_index;
    });
  }
  // Answers even when no pad has the id, so the caller gets the present status instead of waiting
  // for its timeout.
  void handle(m::DisconnectById& msg) {
    remove_where([&](const VirtualPad& p) { return p.id == msg.id; });
    msg.reply->answer(answer_status());
  }
  void handle(m::RemoveController& msg) {
    remove_where([&](const VirtualPad& p) { return p.peer_id == msg.peer_id && p.media_id == msg.media_id; });
  }
  void handle(m::RemovePeer& msg) {
    remove_where([&](const VirtualPad& p) { return p.peer_id == msg.peer_id; });
  }
  void handle(const m::RemoveAll&) {
    remove_where([](const VirtualPad&) { return true; });
  }

  // Changes which remote pad drives which virtual target without unplugging anything. With A on
  // slot 0 and B on slot 1, the request [B] gives the plan {1, 0}: B then drives slot 0 and A slot
  // 1.
  void handle(m::Reorder& msg) {
    if (pads_.size() < 2) return;
    std::vector<std::string> ids;
    for (const VirtualPad& p : pads_) ids.push_back(p.id);
    const std::vector<std::size_t> plan = plan_gamepad_order(ids, msg.ordered_ids);
    bool same = true;
    for (std::size_t k = 0; k < plan.size(); ++k) same = same && plan[k] == k;
    // An unchanged order ends here, before any target is moved or any state is sent again.
    if (same) return;
    std::vector<VirtualPad> old = std::move(pads_);
    // A moved-from vector has no guaranteed content; clearing it gives the loop below an empty one
    // to fill.
    pads_.clear();
    struct Held {
      std::unique_ptr<win::BusTarget> target;
      std::optional<std::uint32_t> slot;
    };
    std::vector<Held> targets;
    for (VirtualPad& p : old) {
      std::optional<std::uint32_t> slot = p.xinput_slot;
      if (!slot) {
        if (auto index = p.target->user_index()) slot = *index;
      }
      targets.push_back(Held{std::move(p.target), slot});
    }
    // Lowest slot first, so the first pad in the new order gets the lowest slot. Targets without a
    // known slot go last, and the stable sort keeps those in their former order.
    std::stable_sort(targets.begin(), targets.end(), [](const Held& a, const Held& b) {
      if (a.slot && b.slot) return *a.slot < *b.slot;
      return a.slot.has_value() && !b.slot.has_value();
    });
    // The plan names each old position exactly once, so each old pad is moved from once and there
    // are as many targets as pads. The last report is sent again because the target still shows
    // the state of the pad it had before.
    for (std::size_t k = 0; k < plan.size(); ++k) {
      VirtualPad pad = std::move(old[plan[k]]);
      pad.target = std::move(targets[k].target);
      pad.xinput_slot = targets[k].slot;
      (void)pad.target->submit(xusb_of(pad.last_report));
      log_info(fmt::format("Reassigned virtual gamepad id={} -> order={} xinput={}", pad.id, k,
                           slot_text(pad.xinput_slot)));
      pads_.push_back(std::move(pad));
    }
    report();
  }

  // Drops the present connection first, because ensure_connection() would otherwise accept it
  // without asking the driver. report() has refreshed the slots, so plain status() is enough for
  // the answer.
  void handle(m::RecheckDriver& msg) {
    client_.reset();
    ensure_connection(true);
    report();
    msg.reply->answer(status());
  }

  void handle(m::Snapshot& msg) { msg.reply->answer(answer_status()); }

  std::shared_ptr<GamepadWorkerShared> shared_;
  std::shared_ptr<win::GamepadBus> bus_;
  std::function<std::uint64_t()> clock_;
  std::vector<VirtualPad> pads_;
  std::shared_ptr<win::BusConnection> client_;
  std::uint64_t last_connect_attempt_ms_ = 0;
  std::uint64_t last_driver_needed_ms_ = 0;
  bool driver_available_ = false;
};

}  // namespace

// The limits themselves count as input: a trigger at 24 or a thumb at 5799 is idle, 25 or 5800 is
// not. One active part is enough to make the whole report active.
bool is_idle_gamepad_report(const GamepadReport& r) {
  auto idle_thumb = [](std::int16_t v) { return v > -5800 && v < 5800; };
  return r.buttons == 0 && r.left_trigger < 25 && r.right_trigger < 25 && idle_thumb(r.thumb_lx) &&
         idle_thumb(r.thumb_ly) && idle_thumb(r.thumb_rx) && idle_thumb(r.thumb_ry);
}

OrderedJson gamepad_status_json(const GamepadStatus& status) {
  OrderedJson pads = OrderedJson::array();
  for (const GamepadEntry& e : status.gamepads) {
    OrderedJson entry;
    entry["id"] = e.id;
    entry["controllerId"] = e.controller_id;
    entry["peerId"] = e.peer_id;
    entry["mediaId"] = e.media_id;
    entry["padIndex"] = e.pad_index;
    entry["order"] = e.order;
    // An unknown slot is written as null, so the key is present in every entry.
    entry["xinputSlot"] = e.xinput_slot ? OrderedJson(*e.xinput_slot) : OrderedJson(nullptr);
    entry["connectedAtMs"] = e.connected_at_ms;
    pads.push_back(std::move(entry));
  }
  OrderedJson out;
  out["driverAvailable"] = status.driver_available;
  out["gamepads"] = std::move(pads);
  return out;
}

// With current [a, b, c] and requested [c, x, c] the result is {2, 0, 1}: x is unknown, the second
// c is already placed, and a and b follow in their old order. The result is always a permutation
// of all positions, which the reorder relies on.
std::vector<std::size_t> plan_gamepad_order(std::span<const std::string> current,
                                            std::span<const std::string> requested) {
  std::vector<std::size_t> result;
  std::vector<bool> placed(current.size(), false);
  for (const std::string& id : requested) {
    auto it = std::find(current.begin(), current.end(), id);
    if (it == current.end()) continue;
    const auto at = static_cast<std::size_t>(it - current.begin());
    if (placed[at]) continue;
    placed[at] = true;
    result.push_back(at);
  }
  for (std::size_t i = 0; i < current.size(); ++i) {
    if (!placed[i]) result.push_back(i);
  }
  return result;
}

GamepadWorker::GamepadWorker(std::shared_ptr<win::GamepadBus> bus, std::function<std::uint64_t()> unix_time_ms,
                             std::function<void(std::string_view, const OrderedJson&)> emit)
    : bus_(std::move(bus)), unix_time_ms_(std::move(unix_time_ms)), shared_(std::make_shared<GamepadWorkerShared>()) {
  shared_->emit = std::move(emit);
}

GamepadWorker::~GamepadWorker() { stop(); }

// The caller holds lifecycle_mutex_. The thread gets copies of the shared pointers and the clock,
// not `this`. A failed spawn sets stopped_, so later posts are refused instead of trying again.
bool GamepadWorker::start_locked() {
  if (stopped_) return false;
  if (started_) return true;
  started_ = true;
  try {
    thread_ = spawn_thread("kimbrask-gamepad", [shared = shared_, bus = bus_, clock = unix_time_ms_] {
      WorkerLoop(shared, bus, clock).run();
      {
        // Set under the queue's mutex, so stop() cannot miss it between testing the flag and going
        // to sleep.
        std::lock_guard lock(shared->queue_mutex);
        shared->finished = true;
      }
      shared->queue_changed.notify_all();
    });
  } catch (const std::system_error&) {
    // Virtual gamepads stay unavailable; the rest of the program goes on.
    log_line(LogLevel::Error, "gamepad", "failed to spawn gamepad worker thread");
    stopped_ = true;
    return false;
  }
  return true;
}

// Returns false if the worker is stopped or could not start, or if the queue is closed or full;
// the message is then dropped. Holding lifecycle_mutex_ through the push keeps stop() from taking
// the thread in between.
bool GamepadWorker::post(GamepadMessage message) {
  {
    std::lock_guard lifecycle(lifecycle_mutex_);
    if (!start_locked()) return false;
    std::lock_guard lock(shared_->queue_mutex);
    if (shared_->closed || shared_->queue.size() >= kGamepadQueueLimit) return false;
    shared_->queue.push_back(std::move(message));
  }
  shared_->queue_changed.notify_all();
  return true;
}

// Empty both when the message was refused and when the time ran out. After a timeout the request
// stays queued and may still take effect.
std::optional<GamepadStatus> GamepadWorker::ask(GamepadMessage message, const std::shared_ptr<GamepadReply>& reply,
                                                std::chrono::milliseconds wait) {
  if (!post(std::move(message))) return std::nullopt;
  std::unique_lock lock(reply->mutex);
  if (!reply->answered.wait_for(lock, wait, [&] { return reply->status.has_value(); })) return std::nullopt;
  return std::move(reply->status);
}

// May be called repeatedly, and the destructor does so: the thread is moved out under the lock, so
// a later call finds nothing to join. Joining outside that lock lets post() return false meanwhile
// instead of blocking.
void GamepadWorker::stop() {
  std::thread thread;
  {
    std::lock_guard lifecycle(lifecycle_mutex_);
    if (stopped_ && !thread_.joinable()) return;
    stopped_ = true;
    thread = std::move(thread_);
  }
  {
    // Waits for an event in flight; nothing is sent afterwards.
    std::lock_guard lock(shared_->emit_mutex);
    shared_->emit = nullptr;
  }
  bool finished = false;
  {
    std::unique_lock lock(shared_->queue_mutex);
    shared_->closed = true;
    shared_->queue.clear();
    shared_->queue_changed.notify_all();
    if (thread.joinable()) {
      // The wait releases queue_mutex, which the worker needs both to see `closed` and to set
      // `finished`.
      finished = shared_->queue_changed.wait_for(lock, kGamepadJoinDeadline, [&] { return shared_->finished; });
    }
  }
  if (!thread.joinable()) return;
  if (!finished) {
    // Stuck in a driver call: closing the driver handle under it ends that call and
    // fails every later one, so the worker releases its pads and ends.
    log_warn("gamepad worker did not stop in time; aborting its driver calls");
    bus_->abort_calls();
  }
  thread.join();
}

namespace {

GamepadWorker& worker_of(RemoteControl& host) { return host.gamepads(); }

}  // namespace

// The ids are copied into the message, because it is handled later on another thread when the
// caller's views may be gone.
void send_gamepad_state(RemoteControl& host, std::string_view peer_id, std::string_view media_id,
                        std::uint8_t pad_index, const GamepadReport& report) {
  (void)worker_of(host).post(m::UpdatePad{std::string(peer_id), std::string(media_id), pad_index, report});
}

void send_gamepad_disconnect(RemoteControl& host, std::string_view peer_id, std::string_view media_id,
                             std::uint8_t pad_index) {
  (void)worker_of(host).post(m::DisconnectPad{std::string(peer_id), std::string(media_id), pad_index});
}

void remove_controller_gamepads(RemoteControl& host, std::string_view peer_id, std::string_view media_id) {
  (void)worker_of(host).post(m::RemoveController{std::string(peer_id), std::string(media_id)});
}

void remove_peer_gamepads(RemoteControl& host, std::string_view peer_id) {
  (void)worker_of(host).post(m::RemovePeer{std::string(peer_id)});
}

void remove_all_gamepads(RemoteControl& host) { (void)worker_of(host).post(m::RemoveAll{}); }

void reorder_gamepads(RemoteControl& host, std::vector<std::string> ordered_ids) {
  (void)worker_of(host).post(m::Reorder{std::move(ordered_ids)});
}

GamepadStatus request_gamepad_snapshot(RemoteControl& host) {
  auto reply = make_gamepad_reply();
  return worker_of(host).ask(m::Snapshot{reply}, reply, host.options().gamepad_reply_wait).value_or(GamepadStatus{});
}

GamepadStatus request_gamepad_disconnect(RemoteControl& host, std::string_view id) {
  auto reply = make_gamepad_reply();
  // If the first request was not answered, the snapshot uses a new reply, so a late answer to the
  // first cannot be mistaken for it.
  if (auto status = worker_of(host).ask(m::DisconnectById{std::string(id), reply}, reply, host.options().gamepad_reply_wait)) return *status;
  return request_gamepad_snapshot(host);
}

GamepadStatus request_gamepad_driver_recheck(RemoteControl& host) {
  auto reply = make_gamepad_reply();
  return worker_of(host).ask(m::RecheckDriver{reply}, reply, kRecheckWait).value_or(GamepadStatus{});
}

void stop_gamepad_worker(RemoteControl& host) { worker_of(host).stop(); }

}  // namespace pexolan::remote_control
