// Input capture for the controller's stream windows (the window "main" and the
// picture-in-picture windows "pip-..."): immersive keyboard capture, which keeps the
// system key combinations from the local desktop and hands them to the window's page;
// the raw mouse lock, which keeps the cursor in a small box and reports raw motion;
// and the cursor clip.
//
// Their process-wide records live in the remote-control holder (RemoteControl);
// every function here takes it. Hook and window procedures never wait on a lock.
#pragma once

#include "common/json.h"
#include "common/mutex.h"
#include "common/result.h"
#include "platform/win/machine/win_types.h"
#include "remote_control/remote_control_raw_record.h"
#include "remote_control/remote_control_state.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pexolan::remote_control {

// "main", or at least 4 characters beginning with "pip-".
bool is_stream_window_label(std::string_view label);

// True when `window` is `target`, IsChild(target, window) holds, or window's root
// owner or root is `target` (tested in that order).
bool window_belongs_to(win::Machine& machine, win::Hwnd target, win::Hwnd window);

// The calling stream window as the shell gives it.
struct StreamWindowCall {
  std::string label;
  // Its native handle; the error is the shell's text.
  std::function<Result<win::Hwnd>()> native_handle;
  // Its scale factor; an error makes it 1.0.
  std::function<Result<double>()> scale_factor;
  // A further handle of the application, for the threads that send the window's events.
  EventEmitter emitter;
};

// True while a ClipCursor rectangle set by this program is in force; whoever clears
// it calls ClipCursor with no rectangle.
std::atomic<bool>& clip_applied();

// ---- Immersive keyboard capture ----

inline constexpr std::string_view kImmersiveKeyEvent = "remote-control-immersive-key";
inline constexpr std::size_t kImmersiveQueueCapacity = 128;

struct ImmersiveKeyEvent {
  std::uint16_t vk = 0;
  std::string code;
  std::string key;
  bool down = false;
  bool ctrl_key = false;
  bool alt_key = false;
  bool shift_key = false;
  bool operator==(const ImmersiveKeyEvent&) const = default;
};

// {"vk", "code", "key", "down", "ctrlKey", "altKey", "shiftKey"}, in this order.
OrderedJson immersive_key_event_json(const ImmersiveKeyEvent& event);

// The bounded queue between the hook procedure and the emitter thread. Offers never
// take a lock: the emitter popping an event must not make the hook drop a key while
// there is room (a lost release would leave the key held on the remote host), so an
// offer fails only when every slot is taken or the queue is closed.
class ImmersiveKeyQueue {
 public:
  ImmersiveKeyQueue();
  ImmersiveKeyQueue(const ImmersiveKeyQueue&) = delete;
  ImmersiveKeyQueue& operator=(const ImmersiveKeyQueue&) = delete;

  // False when full or closed; never waits.
  bool try_push(ImmersiveKeyEvent event);
  // The next event, waiting as long as needed; none once closed and drained.
  std::optional<ImmersiveKeyEvent> pop();
  void close();

 private:
  // A slot's sequence number says whose turn it is: equal to a position, the slot is
  // free for the offer at that position; one above it, it holds that offer's event.
  struct Slot {
    std::atomic<std::size_t> sequence{0};
    ImmersiveKeyEvent event;
  };
  std::optional<ImmersiveKeyEvent> try_pop();

  std::array<Slot, kImmersiveQueueCapacity> slots_;
  std::atomic<std::size_t> push_position_{0};
  std::atomic<std::size_t> pop_position_{0};
  std::atomic<bool> closed_{false};
  // Moved on by every offer and by close, so that a waiting pop wakes.
  std::atomic<std::uint32_t> signal_{0};
};

struct ImmersiveSender {
  std::uint64_t generation = 0;
  std::shared_ptr<ImmersiveKeyQueue> queue;
};

inline constexpr std::uint32_t kPendingTab = 0x01;
inline constexpr std::uint32_t kPendingF4 = 0x02;
inline constexpr std::uint32_t kPendingSpace = 0x04;
inline constexpr std::uint32_t kPendingEscape = 0x08;
inline constexpr std::uint32_t kPendingAlt = 0x10;
inline constexpr std::uint32_t kPendingControl = 0x20;

struct ImmersiveState {
  std::atomic<bool> active{false};
  std::atomic<bool> hover_active{false};
  std::atomic<std::uint64_t> target_window{0};
  std::atomic<std::uint32_t> pending_keys{0};
  std::atomic<std::uint64_t> generation{0};
  Poisonable<std::string> label;
  Poisonable<std::optional<ImmersiveSender>> sender;
  Poisonable<std::optional<HookThreadRecord>> lifecycle;

  // The emitter threads; each sets its flag as its last step.
  std::mutex emitters_mutex;
  std::condition_variable emitters_changed;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> emitters;
};

Result<void> set_remote_control_immersive(RemoteControl& host, const StreamWindowCall& window, bool enabled,
                                          bool hover_active);
void stop_immersive_capture(RemoteControl& host);
// Joins the emitter threads, whose queues stop_immersive_capture has closed; past
// `deadline` it says so in the log and goes on waiting.
void join_immersive_emitters(RemoteControl& host, std::chrono::milliseconds deadline);
inline constexpr std::chrono::milliseconds kImmersiveEmitterDeadline{2000};

// ---- Raw mouse lock and cursor clip ----

inline constexpr std::string_view kRawDeltaEvent = "remote-control-raw-delta";
inline constexpr std::string_view kRawLockLostEvent = "remote-control-raw-lock-lost";
inline constexpr std::string_view kRawMouseSinkClass = "KimbraskRawMouseSink";

// A rectangle of the calling window's client area in logical pixels.
struct CursorClipRectPayload {
  double left = 0, top = 0, width = 0, height = 0;
};

struct RawMouseLockState {
  std::atomic<bool> active{false};
  std::atomic<std::uint64_t> locked_window{0};
  std::atomic<std::int32_t> pending_dx{0};
  std::atomic<std::int32_t> pending_dy{0};
  Poisonable<std::optional<win::Rect>> clip_box;
  Poisonable<AbsoluteTracker> absolute_tracker;
  Poisonable<std::optional<HookThreadRecord>> lifecycle;
};

// The screen rectangle of a client rectangle; none for a rectangle that is not
// finite, narrower or lower than 2, or when ClientToScreen fails.
std::optional<win::Rect> client_rect_to_screen(win::Machine& machine, const StreamWindowCall& window,
                                               win::Hwnd handle, const CursorClipRectPayload& rect);
// The 2..64 pixel box at the middle of a screen rectangle.
win::Rect center_clip_box(const win::Rect& screen);
void apply_cursor_clip(win::Machine& machine, const win::Rect& box, bool recenter);
void release_cursor_clip(win::Machine& machine);

Result<bool> set_remote_control_mouse_lock(RemoteControl& host, const StreamWindowCall& window, bool enabled,
                                           const std::optional<CursorClipRectPayload>& rect);
Result<void> set_remote_control_cursor_clip(RemoteControl& host, const StreamWindowCall& window,
                                            const std::optional<CursorClipRectPayload>& rect);
void stop_raw_mouse_lock(RemoteControl& host);

}  // namespace pexolan::remote_control
