// What other subsystems call on running capture sessions, and the two routines that
// put paced frames and fallback notices on a session's frame channel.
#include "capture/screen_sources.h"

#include "platform/win/machine/machine.h"
#include "platform/win/desktop/thread_messages.h"
#include "remote_control/remote_control_helper.h"

namespace pexolan::capture {

// The table stays locked until the subscription is built, so the session cannot leave the table in
// between. The token is checked before the encoder flag, so a caller with a wrong token learns
// nothing about the encoder. Once control_capture_encoder has disabled the encoder, new
// subscriptions are refused.
Result<CaptureSubscription> subscribe_capture_session(CaptureSessionTable& table, std::string_view session_id,
                                                      std::string_view feedback_token) {
  auto sessions = table.lock();
  if (!sessions) return sessions.error();
  auto found = (**sessions).find(session_id);
  if (found == (**sessions).end()) return fail("Capture session is no longer active");
  CaptureSession& session = found->second;
  if (auto checked = check_feedback_token(*session.state->feedback, feedback_token); !checked) return checked.error();
  if (!session.state->hardware_encode_allowed.load()) return fail("Native encoder is unavailable");
  return CaptureSubscription{session.frame_channel.subscribe(), session.state};
}

void request_capture_refresh(CaptureSessionState& session) {
  // Set before the message is posted, so a thread woken by it finds the request. With no thread id
  // stored, the flag alone carries the request.
  session.refresh_requested.store(true);
  if (const std::uint32_t thread = session.capture_thread_id.load(); thread != 0) {
    (void)win::post_thread_message(*session.machine, thread, kWmCaptureRefreshNow, 0, 0);
  }
}

std::optional<StreamedCaptureSource> find_streamed_capture_source(CaptureSessionTable& table,
                                                                  const std::optional<std::string>& session_id) {
  auto sessions = table.lock();
  if (!sessions) return std::nullopt;
  auto& map = **sessions;
  const CaptureSession* chosen = nullptr;
  const std::string* chosen_id = nullptr;
  // A named session wins if it is running, whatever its source id looks like. A missing or stopped
  // one is no error: the search falls through to the first running session in map order that
  // captures a screen or window.
  if (session_id) {
    if (auto found = map.find(*session_id); found != map.end() && found->second.state->is_running()) {
      chosen = &found->second;
      chosen_id = &found->first;
    }
  }
  if (!chosen) {
    for (const auto& [id, session] : map) {
      if (!session.state->is_running()) continue;
      if (!session.state->source_id.starts_with("screen:") && !session.state->source_id.starts_with("window:")) {
        continue;
      }
      chosen = &session;
      chosen_id = &id;
      break;
    }
  }
  if (!chosen) return std::nullopt;
  const CaptureStats& stats = *chosen->state->stats;
  // For DXGI the answer is worked out from the request and the remote-control flag; other backends
  // use the flag recorded in their stats.
  const bool pointer_in_video = stats.capture_backend.load() == kBackendDxgi
                                    ? stats.pointer_requested.load() && !remote_control::remote_control_active_flag().load()
                                    : stats.pointer_in_video.load();
  return StreamedCaptureSource{*chosen_id, chosen->state->source_id, pointer_in_video};
}

// Brings the pointer setting of running Wgc sessions in line with remote control: out of the
// picture while it is active, back in when it ends. Sessions that never requested the pointer are
// left alone, and without a positive probe result nothing changes.
void refresh_capture_cursor_modes(CaptureSessionTable& table) {
  const auto& probe = table.backends().is_cursor_setting_supported;
  if (!probe) return;
  const auto supported = probe(*table.machine());
  if (!supported || !*supported) return;
  const bool wanted = !remote_control::remote_control_active_flag().load();
  auto sessions = table.lock();
  if (!sessions) return;
  for (auto& [id, session] : **sessions) {
    if (!session.state->is_running() || !session.state->stats->pointer_requested.load()) continue;
    if (!session.capture_thread || session.capture_thread->kind != CaptureBackendHandle::Kind::Wgc) continue;
    // Already in the wanted mode, so no message is needed.
    if (session.state->stats->pointer_in_video.load() == wanted) continue;
    CaptureBackendHandle& handle = *session.capture_thread;
    // The wanted mode is stored before the message goes out, so it is on record even if no message
    // can be posted.
    if (handle.desired_pointer) handle.desired_pointer->store(wanted);
    // Windows may reuse the id of an ended thread, so a finished thread gets no message.
    const bool finished = handle.finished && handle.finished->load();
    if (handle.thread_id != 0 && !finished) {
      (void)win::post_thread_message(*table.machine(), handle.thread_id, kWmCaptureApplyPointer, wanted ? 1 : 0, 0);
    }
  }
}

// Turns one pacer decision into at most one channel message and counts new images, resends and
// ticks separately. The counters rise even if the decision carries no frame, and a decision of
// another kind does nothing.
void publish_paced_frame(PacerDecision decision, FrameSender& sender, CaptureStats& stats) {
  if (auto* frame = std::get_if<PacedSendFrame>(&decision)) {
    stats.paced_images.fetch_add(1);
    stats.queue_age_us.fetch_add(frame->age_us);
    atomic_raise(stats.max_queue_age_us, frame->age_us);
    if (frame->frame) sender.send(FrameChannelMessage::binary(*frame->frame));
  } else if (auto* resend = std::get_if<PacedResend>(&decision)) {
    stats.refresh_images.fetch_add(1);
    if (resend->frame) sender.send(FrameChannelMessage::binary(*resend->frame));
  } else if (std::holds_alternative<PacedTick>(decision)) {
    stats.repeat_ticks.fetch_add(1);
    // A tick sends this single byte instead of repeating an image.
    const std::uint8_t tick = kRepeatTickByte;
    sender.send(FrameChannelMessage::binary(std::span<const std::uint8_t>(&tick, 1)));
  }
}

void publish_capture_fallback(CaptureSessionTable& table, const CaptureSessionState& state, std::string_view reason) {
  auto sessions = table.lock();
  if (!sessions || (**sessions).empty()) return;
  auto found = (**sessions).find(state.session_id);
  if (found == (**sessions).end()) return;
  CaptureSession& session = found->second;
  // A restart under the same id puts a different state object in the table. Comparing addresses
  // keeps a late notice from the old session off the new session's channel.
  if (session.state.get() != &state || !state.is_running()) return;
  FrameChannelMessage notice = FrameChannelMessage::text(fallback_notice_text(reason));
  // The cached copy must be made before the send moves the notice away.
  session.cached_fallback_notice = notice;
  session.frame_channel.send(std::move(notice));
}

}  // namespace pexolan::capture
