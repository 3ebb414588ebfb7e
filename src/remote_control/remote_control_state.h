// The one process-wide record of host remote control, its companions outside the
// lock, and the process-wide holder that commands, data channels and threads share.
#pragma once

#include "common/json.h"
#include "common/mutex.h"
#include "remote_control/gamepad_driver_source.h"
#include "remote_control/remote_control_cursor.h"
#include "remote_control/remote_control_frame.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pexolan::win {
class GamepadBus;
class Machine;
}

namespace pexolan::remote_control {

// Source geometry of the coordinate mapping, cached per capture session.
struct GeometryCache {
  std::optional<std::string> session_id;  // none: nothing cached
  std::int32_t left = 0, top = 0, width = 0, height = 0;
  std::int32_t virtual_x = 0, virtual_y = 0, virtual_width = 2, virtual_height = 2;
  std::uint64_t fetched_at_ms = 0;
  bool is_window = false;
};

struct NativePeerPermissions {
  std::optional<std::string> session_id;
  bool mouse_enabled = false;
  bool keyboard_enabled = false;
  bool gamepad_enabled = false;
};

struct CursorPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const CursorPoint&) const = default;
};

// Controller ids are texts: 1..240 bytes on the JSON road, peer id + ":" + media id
// on the native road. Per-controller records are ordered maps (no hash of texts a
// peer chooses).
struct RemoteControlState {
  std::optional<std::uint64_t> cursor_hidden_since_ms;
  std::string cursor_shape = "default";
  std::string current_image_id;
  std::vector<CursorImage> animation_frames;
  std::optional<std::string> session_id;
  std::optional<std::string> actor_controller_id;
  GeometryCache geometry_cache;
  std::map<std::string, std::uint64_t> sent_image_ids;
  std::unordered_map<NativePeerKey, NativePeerPermissions, NativePeerKeyHash, NativePeerKeyEq> native_peers;
  std::set<std::string> elevated_controllers;
  std::map<std::string, std::set<std::string>> held_buttons;
  std::map<std::string, std::set<std::uint16_t>> held_keys;
  std::map<std::pair<std::string, std::string>, std::vector<std::uint16_t>> typed_text;
  // A controller's dead key not pressed yet, with the modifier keys that followed it:
  // its next character key tells whether the controller composed it itself.
  std::map<std::string, std::vector<Key>> dead_key_pending;
  std::set<std::uint16_t> pending_key_releases;
  std::set<std::string> pending_button_releases;
  std::uint64_t seen_local_input_ms = 0;
  std::uint64_t busy_until_ms = 0;
  std::uint64_t last_elevation_check_ms = 0;
  std::uint64_t image_cursor_handle = 0;
  std::uint64_t last_image_capture_ms = 0;
  std::uint64_t frames_cursor_handle = 0;
  std::uint64_t frame_index = 0;
  std::uint64_t last_frame_switch_ms = 0;
  std::uint64_t applied_count = 0;
  std::uint64_t busy_dropped = 0;
  std::uint64_t latency_sum_us = 0;
  std::uint64_t latency_max_us = 0;
  std::uint64_t last_perf_log_ms = 0;
  std::optional<CursorPoint> cursor_anchor;
  std::uint32_t last_input_tick = 0;
  bool active = false;
  bool monitor_running = false;
  bool host_busy = false;
  bool elevation_blocked = false;
  bool hidden_pointer_moved = false;
};

// The running host-priority hook thread.
struct HookThreadRecord {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> finished;  // set by the thread as its last step
  std::thread thread;
  std::uint32_t thread_id = 0;
};

// Hook threads that did not end within stop_hook_thread's wait. Each is joined once it
// has ended (looked at whenever another comes), and every one, asked again to quit,
// before the holder goes: none outlives the holder that its body may reach.
class HookThreadHolder {
 public:
  explicit HookThreadHolder(std::shared_ptr<win::Machine> machine) : machine_(std::move(machine)) {}
  ~HookThreadHolder();
  HookThreadHolder(const HookThreadHolder&) = delete;
  HookThreadHolder& operator=(const HookThreadHolder&) = delete;

  win::Machine& machine() const { return *machine_; }
  void adopt(HookThreadRecord record);
  // Threads taken and not joined yet.
  std::size_t pending();

 private:
  std::shared_ptr<win::Machine> machine_;
  Mutex mutex_;
  std::vector<HookThreadRecord> records_ GUARDED_BY(mutex_);
};

// Where the local mouse movement began and the previous hook point.
struct MouseMoveTracker {
  std::int32_t anchor_x = 0, anchor_y = 0, last_x = 0, last_y = 0;
};

struct HelperSlot;
class HostInputRoad;
struct ImmersiveState;
struct RawMouseLockState;
class GamepadWorker;
class StreamPointerOverlays;

// Sends one event with its payload to the window of that label; failures are dropped.
using EventEmitter = std::function<void(std::string_view label, std::string_view event, const OrderedJson& payload)>;

// The capture session being streamed: its id, its source id and whether its video
// carries the pointer.
struct StreamedSource {
  std::string session_id;
  std::string source_id;
  bool pointer_in_video = false;
};

struct RemoteControlOptions {
  std::shared_ptr<win::Machine> machine;  // required
  // Milliseconds since the Unix epoch; default: the system's wall clock.
  std::function<std::uint64_t()> unix_time_ms;
  // The source id of a running capture session ("screen:N", "window:H").
  std::function<std::optional<std::string>(std::string_view session_id)> session_source;
  // The streamed capture session, the preferred one when it runs (capture's
  // find_streamed_capture_source).
  std::function<std::optional<StreamedSource>(const std::optional<std::string>& preferred)> streamed_source;
  // Capture re-decides whether the pointer is drawn into the video.
  std::function<void()> refresh_capture_cursor_modes;
  // The virtual gamepad bus driver; default: a bus of its own, installed.
  std::shared_ptr<win::GamepadBus> gamepad_bus;
  // The driver installer's source; default: the build settings.
  std::optional<GamepadDriverSource> gamepad_driver;
  // Sleep of the host monitor thread between passes; default 16 ms.
  std::chrono::milliseconds monitor_period{16};
  // How long a snapshot or disconnect request waits for the gamepad worker's answer
  // before it gives the empty status; default 600 ms.
  std::chrono::milliseconds gamepad_reply_wait{600};
};

// The process-wide holder, created once at start-up and handed to command bodies by
// type. Everything in it lives as long as the process.
class RemoteControl {
 public:
  explicit RemoteControl(RemoteControlOptions options);
  ~RemoteControl();
  RemoteControl(const RemoteControl&) = delete;
  RemoteControl& operator=(const RemoteControl&) = delete;

  win::Machine& machine() const { return *options_.machine; }
  // Where stop_hook_thread leaves a hook thread that has not ended yet.
  HookThreadHolder& hook_threads() const { return *hook_threads_; }
  std::uint64_t now_ms() const { return options_.unix_time_ms(); }
  const RemoteControlOptions& options() const { return options_; }

  Poisonable<RemoteControlState> state;
  // The process-wide flag (remote_control_active_flag), which capture reads too.
  std::atomic<bool>& remote_control_active;
  std::atomic<std::uint64_t> local_input_stamp_ms{0};
  std::atomic<bool> hooks_installed{false};
  std::atomic<bool> host_priority_enabled{true};
  Poisonable<std::optional<HookThreadRecord>> hook_thread_slot;
  Poisonable<std::optional<MouseMoveTracker>> mouse_move_tracker;
  // True while one driver installation runs (gamepad_driver_install.h).
  std::atomic<bool> gamepad_driver_install_busy{false};
  std::unique_ptr<HelperSlot> helper;
  // The thread that applies the native data channels' messages; stopped first
  // when the holder goes.
  std::unique_ptr<HostInputRoad> input_road;
  // The stream windows' immersive keyboard capture and raw mouse lock
  // (remote_control_stream_window.h); stopped when the holder goes.
  std::unique_ptr<ImmersiveState> immersive;
  std::unique_ptr<RawMouseLockState> raw_mouse_lock;

  // The virtual gamepad worker and its queue (gamepad.h).
  GamepadWorker& gamepads() const { return *gamepads_; }
  // The pointer overlays' shared labels and support flag (stream_pointer.h).
  StreamPointerOverlays& pointer_overlays() const { return *pointer_overlays_; }

  // The emitter of the last switch-on or switch-off (remember_app_handle).
  void remember_emitter(EventEmitter emitter);
  void emit_to_main(std::string_view event, const OrderedJson& payload) const;

  // Host monitor threads: each sets its flag as its last step; the holder joins
  // them, at the latest when it goes.
  void adopt_monitor_thread(std::thread thread, std::shared_ptr<std::atomic<bool>> finished);
  // The monitor's sleep between passes, cut short by a wake after `seen` (which it
  // updates); false once the holder is going away. A monitor starts with the count
  // read before it was spawned, so that no wake is missed.
  bool monitor_sleep(std::uint64_t& seen);
  std::uint64_t monitor_wakes();
  // Wakes the monitor threads and joins them; they leave at once when remote control
  // is off (or its lock is poisoned), so this returns within one pass.
  void join_monitor_threads();

 private:
  RemoteControlOptions options_;
  mutable Mutex emitter_mutex_;
  EventEmitter emitter_ GUARDED_BY(emitter_mutex_);
  Mutex threads_mutex_;
  std::condition_variable closing_changed_;
  bool closing_ GUARDED_BY(threads_mutex_) = false;
  std::uint64_t wakes_ GUARDED_BY(threads_mutex_) = 0;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> monitor_threads_ GUARDED_BY(threads_mutex_);
  std::unique_ptr<StreamPointerOverlays> pointer_overlays_;
  std::unique_ptr<GamepadWorker> gamepads_;  // stopped early, while the rest still works
  // Last: the hook threads left to it are joined before anything they may reach goes.
  std::unique_ptr<HookThreadHolder> hook_threads_;
};

// Commands answer this when the state's lock is poisoned.
inline constexpr std::string_view kLockPoisoned = "Remote control lock poisoned";

// Stops a thread that runs a message loop: sets its stop flag and posts WM_QUIT up to
// 25 times 8 ms apart; joins it when it ended, else leaves it to `holder`.
void stop_hook_thread(HookThreadHolder& holder, HookThreadRecord record);

}  // namespace pexolan::remote_control
