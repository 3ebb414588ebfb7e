// The process-wide capture state: session table, "default" channel, bridge token.
#include "capture/screen_sources.h"
#include "capture/screen_sources_bridge.h"

#include "common/token.h"
#include "common/log.h"
#include "platform/win/machine/machine.h"

namespace pexolan::capture {

// Sessions, the default frame channel and the bridge token each sit behind their own lock, so work
// on one never waits for another. The channel and the token are made on first use and then reused,
// and the loopback bridge is started with that same token. Teardown drops the bridge first, then
// retires each session, passing its threads to the reaper, which the destructor joins last.
CaptureSessionTable::CaptureSessionTable(CaptureSessionTableOptions options) : options_(std::move(options)) {}

CaptureSessionTable::~CaptureSessionTable() {
  bridge_.reset();
  // Sessions still in the table end with it; every thread of theirs is joined
  // before the table's state goes.
  CaptureSessionTable::Map left;
  // The lock is held only for the swap, so the sessions are retired without it. Poison is ignored
  // because teardown must still reach them.
  left.swap(*sessions_.lock_ignoring_poison());
  for (auto& [id, session] : left) retire(session);
  reaper_->join_all();
}

void CaptureSessionTable::retire(CaptureSession& session) {
  session.state->stop();
  session.state->capture_thread_id.store(0);
  if (session.capture_thread) {
    stop_capture_thread(*reaper_, options_.machine, std::move(*session.capture_thread));
    session.capture_thread.reset();
  }
  for (auto* thread : {&session.pacer_thread, &session.supervisor_thread, &session.gdi_thread}) {
    if (*thread) reaper_->adopt(std::move((*thread)->thread), (*thread)->finished);
    thread->reset();
  }
}

Result<Poisonable<CaptureSessionTable::Map>::Guard> CaptureSessionTable::lock() {
  auto guard = sessions_.lock();
  if (!guard) return fail("Capture session lock poisoned");
  return std::move(*guard);
}

FrameSender CaptureSessionTable::default_frame_channel() {
  std::lock_guard lock(channel_mutex_);
  if (!default_channel_) {
    auto [sender, receiver] = broadcast::channel<FrameChannelMessage>(kFrameChannelCapacity);
    // Only the sender is kept; the receiver ends with this block.
    default_channel_.emplace(std::move(sender));
  }
  return *default_channel_;
}

Result<std::string> CaptureSessionTable::video_ws_token() {
  std::lock_guard lock(token_mutex_);
  if (!token_) {
    auto token = random_token_hex();
    // A failure leaves token_ empty, so the next call tries again.
    if (!token) return token.error();
    token_ = std::move(*token);
  }
  return *token_;
}

std::shared_ptr<const win::MonotonicClock> CaptureSessionTable::clock() const {
  // The aliasing constructor shares ownership of the machine while pointing at its clock, so
  // holding the clock keeps the machine alive.
  return std::shared_ptr<const win::MonotonicClock>(options_.machine, &options_.machine->clock());
}

void CaptureSessionTable::ensure_video_bridge_thread() {
  if (bridge_started_.exchange(true)) return;
  auto token = video_ws_token();
  if (!token) {
    log_line(LogLevel::Error, "capture.websocket",
                           "Loopback bridge token could not be made: " + token.error().text());
    return;
  }
  bridge_ = std::make_unique<LoopbackVideoBridge>(*this, std::move(*token));
}

}  // namespace pexolan::capture
