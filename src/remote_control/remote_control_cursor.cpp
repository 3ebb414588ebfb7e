/*
 * Decides what the main window is told about the host's pointer and sends it as JSON events.
 * build_cursor_sync reads the desktop and advances the shared state; publish_cursor_sync then
 * captures a picture if asked, stores it through cache_cursor_image and emits. The draft carries
 * the decision between the two, because the state lock held for the first is released before the
 * second. A picture travels as its own event ahead of the sync that names its id, and
 * sent_image_ids keeps a remembered picture from being sent again.
 */
#include "remote_control/remote_control_cursor.h"

#include "platform/win/desktop/cursor.h"
#include "platform/win/desktop/desktop.h"
#include "platform/win/desktop/gdi.h"
#include "remote_control/remote_control_capture.h"
#include "remote_control/remote_control_cursor_image.h"
#include "remote_control/remote_control_state.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace pexolan::remote_control {

namespace {

struct ShapeName {
  std::uint32_t idc;
  const char* name;
};
// Compared in this order; the first system cursor equal to the current one names it.
constexpr ShapeName kShapeNames[] = {
    {win::kIdcIBeam, "text"},         {win::kIdcHand, "pointer"},       {win::kIdcWait, "wait"},
    {win::kIdcAppStarting, "progress"}, {win::kIdcCross, "crosshair"},  {win::kIdcSizeWe, "ew-resize"},
    {win::kIdcSizeNs, "ns-resize"},   {win::kIdcSizeNwse, "nwse-resize"}, {win::kIdcSizeNesw, "nesw-resize"},
    {win::kIdcSizeAll, "move"},       {win::kIdcNo, "not-allowed"}};

constexpr std::int32_t kTinyClip = 32;
constexpr std::uint64_t kHiddenLockMs = 350;
constexpr std::uint64_t kFrameStepMs = 74;       // a frame switch needs more than this
constexpr std::uint64_t kStillRecaptureMs = 1000;
constexpr std::uint64_t kResendMs = 449;          // a sync is sent again after more than this

// A start later than now counts as zero elapsed; plain unsigned subtraction would wrap to a huge
// age and fire the timeouts.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Judges from the clip rectangle and the time hidden whether the pointer is held. A showing
// pointer is locked just when the clip is 1 to 32 pixels on both sides. A hidden one is also
// locked when the clip is clearly smaller than the source or desktop, when hidden_pointer_moved is
// set, or after 350 ms; without a readable clip, these last two tests decide.
bool pointer_locked(win::Machine& machine, const SourceRect& rect, bool showing, const RemoteControlState& state,
                    std::uint64_t hidden_for) {
  auto clip = win::get_clip_cursor(machine);
  const std::int64_t cw = clip ? static_cast<std::int64_t>(clip->right) - clip->left : 0;
  const std::int64_t ch = clip ? static_cast<std::int64_t>(clip->bottom) - clip->top : 0;
  const bool tiny = clip && cw >= 1 && cw <= kTinyClip && ch >= 1 && ch <= kTinyClip;
  if (showing) return tiny;
  const bool hidden_terms = state.hidden_pointer_moved || hidden_for >= kHiddenLockMs;
  if (!clip || cw <= 0) return hidden_terms;
  auto at_least_one = [](std::int64_t v) { return v < 2 ? std::int64_t{1} : v; };
  const std::int64_t vw = at_least_one(win::get_system_metrics(machine, win::kSmCxVirtualScreen));
  const std::int64_t vh = at_least_one(win::get_system_metrics(machine, win::kSmCyVirtualScreen));
  const std::int64_t sw = rect.width == 0 ? 1 : rect.width;
  const std::int64_t sh = rect.height == 0 ? 1 : rect.height;
  // Four pixels of slack let a clip that nearly fills the area pass: against a width of 1920, a
  // clip 1916 wide is free and 1915 is confined. One axis is enough.
  const bool confined = ch > 0 && (cw + 4 < std::min(vw, sw) || ch + 4 < std::min(vh, sh));
  return tiny || confined || hidden_terms;
}

// Dividing by size - 1 puts the last pixel at exactly 1: on a source 1920 wide at left 0, x = 1919
// gives 1.0 and x = 960 about 0.5003. Points outside are clamped to the edge.
double normalized(std::int32_t p, std::int32_t origin, std::int32_t size) {
  const std::int64_t d = static_cast<std::int64_t>(p) - origin;
  const double span = size >= 2 ? static_cast<double>(size) - 1.0 : 1.0;
  return std::clamp(static_cast<double>(d) / span, 0.0, 1.0);
}

// Chooses between keeping the picture, stepping an animation and asking for a capture. A new
// handle drops the old frames and is captured at once. A handle with two or more cached frames
// steps through them and is not captured again. Other handles are recaptured after 1000 ms, or
// right away while no image id is known.
CursorSyncDraft decide_image(RemoteControlState& state, std::uint64_t handle, std::uint64_t now) {
  CursorSyncDraft draft;
  draft.kind = CursorSyncDraft::Kind::Keep;
  draft.cursor_handle = handle;
  if (handle != state.image_cursor_handle) {
    state.image_cursor_handle = handle;
    state.frames_cursor_handle = 0;
    state.animation_frames.clear();
    state.frame_index = 0;
    state.last_image_capture_ms = now;
    draft.kind = CursorSyncDraft::Kind::Capture;
  } else if (state.frames_cursor_handle == handle && state.animation_frames.size() >= 2) {
    if (since(now, state.last_frame_switch_ms) <= kFrameStepMs) return draft;
    state.last_frame_switch_ms = now;
    state.frame_index = (state.frame_index + 1) % state.animation_frames.size();
    CursorImage frame = state.animation_frames[state.frame_index];
    state.current_image_id = frame.image_id;
    const bool seen = state.sent_image_ids.contains(frame.image_id);
    state.sent_image_ids[frame.image_id] = now;
    // The picture goes along when its id is not remembered as sent; on later rounds the sync
    // carries the id alone.
    if (!seen) draft.frame = std::move(frame);
  } else if (state.current_image_id.empty() || since(now, state.last_image_capture_ms) >= kStillRecaptureMs) {
    state.last_image_capture_ms = now;
    draft.kind = CursorSyncDraft::Kind::Capture;
  }
  return draft;
}

}  // namespace

OrderedJson cursor_image_json(const CursorImage& image) {
  OrderedJson out = OrderedJson::object();
  out["imageId"] = image.image_id;
  out["width"] = image.width;
  out["height"] = image.height;
  out["hotX"] = image.hot_x;
  out["hotY"] = image.hot_y;
  out["pngBase64"] = image.png_base64;
  return out;
}

OrderedJson cursor_sync_json(const CursorSyncState& sync) {
  OrderedJson out = OrderedJson::object();
  out["sessionId"] = sync.session_id;
  out["active"] = sync.active;
  out["visible"] = sync.visible;
  out["x"] = sync.x;
  out["y"] = sync.y;
  out["cursorShape"] = sync.cursor_shape;
  out["imageId"] = sync.image_id;
  out["mouseLocked"] = sync.mouse_locked;
  out["hostBusy"] = sync.host_busy;
  out["elevationBlocked"] = sync.elevation_blocked;
  out["actorControllerId"] = sync.actor_controller_id;
  out["embeddedInVideo"] = sync.embedded_in_video;
  return out;
}

std::optional<CursorShapeSeen> capture_cursor_shape(win::Machine& machine) {
  auto info = win::get_cursor_info(machine);
  if (!info) return std::nullopt;
  if ((info->flags & win::kCursorShowing) == 0) return CursorShapeSeen{info->cursor_handle, false, "default"};
  for (const ShapeName& row : kShapeNames) {
    // System cursors are shared, so loading one again gives the handle already in use and handles
    // can be compared. The plain arrow matches no row and ends as "default".
    auto shared = win::load_cursor(machine, row.idc);
    if (shared && *shared == info->cursor_handle) return CursorShapeSeen{info->cursor_handle, true, row.name};
  }
  return CursorShapeSeen{info->cursor_handle, true, "default"};
}

CursorSyncDraft build_cursor_sync(RemoteControl& host, RemoteControlState& state, bool host_busy) {
  win::Machine& machine = host.machine();
  const std::uint64_t now = host.now_ms();
  const auto& streamed = host.options().streamed_source;
  auto source = streamed ? streamed(state.session_id) : std::nullopt;
  if (!source) return {};
  auto rect = capture_source_rect(machine, source->source_id);
  if (!rect) return {};
  auto p = win::get_cursor_pos(machine);
  if (!p) return {};
  // When the cursor can't be read, handle 0 stands in as showing: the position is still reported
  // and the picture is left alone.
  const CursorShapeSeen shape = capture_cursor_shape(machine).value_or(CursorShapeSeen{0, true, "default"});
  state.cursor_shape = shape.name;

  std::uint64_t hidden_for = 0;
  if (shape.showing) {
    state.cursor_hidden_since_ms.reset();
    state.hidden_pointer_moved = false;
  } else {
    // Stamped on the first hidden pass and kept until the cursor shows again: hidden at 1000, the
    // pass at 1350 gets 350 and reaches the lock threshold.
    if (!state.cursor_hidden_since_ms) state.cursor_hidden_since_ms = now;
    hidden_for = since(now, *state.cursor_hidden_since_ms);
  }
  const bool locked = pointer_locked(machine, *rect, shape.showing, state, hidden_for);

  CursorSyncDraft draft;
  draft.kind = CursorSyncDraft::Kind::Keep;
  draft.cursor_handle = shape.handle;
  // decide_image returns a whole new draft, so it must run before sync is filled; it may also
  // change current_image_id, which is copied below.
  if (shape.handle != 0 && shape.showing && !locked) draft = decide_image(state, shape.handle, now);

  const win::Rect area = win::Rect::from_size(rect->left, rect->top, rect->width, rect->height);
  CursorSyncState& sync = draft.sync;
  sync.session_id = source->session_id;
  sync.active = true;
  sync.visible = shape.showing && !locked && rect->width >= 2 && rect->height >= 2 && area.contains(*p);
  sync.x = normalized(p->x, rect->left, rect->width);
  sync.y = normalized(p->y, rect->top, rect->height);
  sync.cursor_shape = shape.name;
  sync.image_id = state.current_image_id;
  sync.mouse_locked = locked;
  sync.host_busy = host_busy;
  sync.elevation_blocked = state.elevation_blocked;
  sync.actor_controller_id = host_busy ? "host" : state.actor_controller_id.value_or("host");
  sync.embedded_in_video = source->pointer_in_video;
  return draft;
}

// frames must not be empty. If the state lock can't be had, the id is still returned, but without
// a picture, and nothing is stored.
std::pair<std::string, std::optional<CursorImage>> cache_cursor_image(RemoteControl& host, std::uint64_t handle,
                                                                     std::vector<CursorImage> frames) {
  std::string id = frames.front().image_id;
  auto guard = host.state.lock();
  if (!guard) return {std::move(id), std::nullopt};
  RemoteControlState& state = **guard;
  const std::uint64_t now = host.now_ms();
  state.current_image_id = id;
  std::optional<CursorImage> first = frames.front();
  // The lock was free during the capture, so the cursor may have changed meanwhile; frames of an
  // older handle must not replace the current animation.
  if (handle == state.image_cursor_handle) {
    state.frames_cursor_handle = handle;
    state.animation_frames = std::move(frames);
    state.frame_index = 0;
    state.last_frame_switch_ms = now;
  }
  const bool seen = state.sent_image_ids.contains(id);
  // Makes room by dropping the id with the smallest time. Using an id again refreshes its time.
  if (!seen && state.sent_image_ids.size() >= kMaxSentImageIds) {
    auto oldest = std::min_element(state.sent_image_ids.begin(), state.sent_image_ids.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    state.sent_image_ids.erase(oldest);
  }
  state.sent_image_ids[id] = now;
  if (seen) first.reset();
  return {std::move(id), std::move(first)};
}

// A None draft leaves memory untouched. After a failed capture the sync goes out with the id it
// was built with. A captured id must be in place before the comparison with the last sync, since a
// changed picture alone is reason to emit.
void publish_cursor_sync(RemoteControl& host, CursorSyncDraft draft, CursorSyncMemory& memory) {
  if (draft.kind == CursorSyncDraft::Kind::None) return;
  if (draft.kind == CursorSyncDraft::Kind::Capture) {
    if (auto frames = capture_cursor_image(host.machine(), draft.cursor_handle)) {
      auto [id, first] = cache_cursor_image(host, draft.cursor_handle, std::move(*frames));
      draft.sync.image_id = std::move(id);
      if (first) host.emit_to_main("remote-control-cursor-image", cursor_image_json(*first));
    }
  } else if (draft.frame) {
    host.emit_to_main("remote-control-cursor-image", cursor_image_json(*draft.frame));
  }
  const std::uint64_t now = host.now_ms();
  if (memory.last && *memory.last == draft.sync && since(now, memory.last_emit_ms) <= kResendMs) return;
  host.emit_to_main("remote-control-cursor-sync", cursor_sync_json(draft.sync));
  memory.last = std::move(draft.sync);
  memory.last_emit_ms = now;
}

void emit_inactive_cursor_sync(RemoteControl& host) {
  CursorSyncState inactive;
  inactive.embedded_in_video = true;
  host.emit_to_main("remote-control-cursor-sync", cursor_sync_json(inactive));
}

}  // namespace pexolan::remote_control
