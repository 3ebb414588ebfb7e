// The one state of a capture session, the threads a session owns and the holder
// that joins the threads of stopped sessions.
#include "capture/screen_sources.h"

#include "common/log.h"
#include "common/panic.h"
#include "platform/win/machine/clock.h"
#include "platform/win/machine/machine.h"

#include <fmt/format.h>

namespace pexolan::capture {

namespace {

// Holds what the threads of one capture session share and manages how those threads end. Stopping
// a session clears its running flag, then wakes timed waits and the pacer so that they notice.
// Session threads raise a finished flag as they end, and the reaper uses such flags to join them
// without blocking on ones still at work. Destroying the reaper waits for whatever it still holds.
std::shared_ptr<const win::MonotonicClock> clock_of(const CaptureSessionSetup& setup) {
  if (setup.clock) return setup.clock;
  return std::shared_ptr<const win::MonotonicClock>(setup.machine, &setup.machine->clock());
}

// Sets the flag when the thread's body ends, also when it unwinds.
struct MarkFinished {
  SharedFlag flag;
  ~MarkFinished() { flag->store(true); }
};

}  // namespace

// Members are initialised in the order the class declares them. The clock must therefore precede
// session_start and feedback, settings must precede pacer, feedback and stats, and wishes must
// precede hardware_encode_allowed.
CaptureSessionState::CaptureSessionState(CaptureSessionSetup setup)
    : session_id(std::move(setup.session_id)),
      source_id(std::move(setup.source_id)),
      settings(setup.settings),
      wishes(setup.wishes),
      legacy_pacing(setup.legacy_pacing),
      machine(setup.machine),
      clock(clock_of(setup)),
      session_start(clock->now()),
      pacer(std::make_shared<CapturePacer>(settings.frame_rate)),
      feedback(std::make_shared<CaptureFeedback>(std::move(setup.feedback_token), clock, settings.frame_rate,
                                                 settings.width, settings.height)),
      stats(std::make_shared<CaptureStats>(settings.capture_mouse)),
      prefer_dxgi(setup.prefer_dxgi),
      hardware_encode_allowed(wishes.nvenc_requested || wishes.mf_requested) {}

void CaptureSessionState::stop() {
  {
    // Without the lock, a waiter could read the flag as true, miss the notification and sleep out
    // its full duration.
    std::lock_guard lock(stop_mutex_);
    running_->store(false);
  }
  stop_signal_.notify_all();
  pacer->signal();
}

// Returns true once the duration has passed and false if the session stops; a stop wins when both
// hold. The loop absorbs early wake-ups by measuring again against the session clock.
bool CaptureSessionState::wait_while_running(std::chrono::nanoseconds duration) {
  std::unique_lock lock(stop_mutex_);
  const auto deadline = clock->now() + duration;
  for (;;) {
    if (!running_->load()) return false;
    const auto now = clock->now();
    if (now >= deadline) return true;
    stop_signal_.wait_for(lock, deadline - now);
  }
}

bool submit_session_frame(CaptureSessionState& session, SharedFrame frame, std::uint64_t now_us,
                          FrameSender& sender) {
  return submit_encoded_frame(*session.pacer, std::move(frame), now_us, session.legacy_pacing,
                              *session.running_flag(), sender, *session.stats);
}

SessionThread start_session_thread(std::string name, std::function<void()> body) {
  SessionThread started;
  started.thread = spawn_thread(std::move(name), [body = std::move(body), finished = started.finished] {
    MarkFinished mark{finished};
    body();
  });
  return started;
}

CaptureThreadReaper::~CaptureThreadReaper() { join_all(); }

// The caller must hold the mutex. An entry without a flag is skipped here and joined only by
// join_all.
void CaptureThreadReaper::join_finished_locked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->finished && it->finished->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// Each adoption also clears out finished threads, which keeps the list from growing over many
// restarts.
void CaptureThreadReaper::adopt(std::thread thread, SharedFlag finished) {
  MutexLock lock(mutex_);
  join_finished_locked();
  if (thread.joinable()) entries_.push_back(Entry{std::move(thread), std::move(finished)});
}

void CaptureThreadReaper::join_all() {
  for (;;) {
    std::vector<Entry> taken;
    {
      MutexLock lock(mutex_);
      // The entries are taken out so that joining happens without the lock and adopt is not
      // blocked meanwhile. The outer loop then picks up threads adopted during the joins.
      taken.swap(entries_);
    }
    if (taken.empty()) return;
    for (Entry& entry : taken) {
      if (entry.thread.joinable()) entry.thread.join();
    }
  }
}

std::size_t CaptureThreadReaper::pending() {
  MutexLock lock(mutex_);
  join_finished_locked();
  return entries_.size();
}

}  // namespace pexolan::capture
