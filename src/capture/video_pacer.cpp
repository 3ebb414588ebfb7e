// The frame pacer: a queue of at most two encoded frames released on a grid of frame
// deadlines, with repeat ticks and re-sends of the last frame while capture is still.
#include "capture/video_pacer.h"

#include "capture/screen_sources.h"
#include "capture/video_load.h"
#include "common/panic.h"
#include "platform/win/machine/clock.h"
#include "remote_control/remote_control_helper.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace pexolan::capture {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// The division tests for overflow before multiplying, and a == 0 is let through first because it
// can't be a divisor.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMaxU64 / a) return kMaxU64;
  return a * b;
}

std::uint64_t age_of(const QueuedFrame& entry, std::uint64_t now_us) {
  return now_us > entry.enqueued_at_us ? now_us - entry.enqueued_at_us : 0;
}

}  // namespace

std::uint64_t micros_since(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
}

// The lower bound also keeps a rate of 0 from dividing by zero. Examples: 0 gives 66,666,666 ns,
// 60 gives 16,666,666 ns, 500 gives 8,333,333 ns.
std::uint64_t pacer_period_ns(std::uint32_t frame_rate) {
  std::uint32_t rate = frame_rate < 16 ? 15 : std::min<std::uint32_t>(frame_rate, 120);
  return 1'000'000'000ull / rate;
}

void pacer_apply_frame_rate(CapturePacerState& pacer, std::uint32_t frame_rate, std::uint64_t now_us) {
  const std::uint64_t period = pacer_period_ns(frame_rate);
  // The pacer loop calls this on every pass, so an unchanged period must leave the deadline alone
  // or the grid would keep shifting.
  if (period == pacer.period_ns) return;
  pacer.period_ns = period;
  if (pacer.deadline_ns) {
    pacer.deadline_ns = saturating_mul(pacer.last_tick_us.value_or(now_us), 1000) + period;
  }
}

void pacer_push_frame(CapturePacerState& pacer, SharedFrame frame, std::uint64_t now_us) {
  // Cleared on every push; submit_encoded_frame sets it again after pushing a packet, under the
  // same lock.
  pacer.no_age_drop = false;
  if (pacer.queue.size() >= kPacerQueueLimit) {
    pacer.queue.pop_front();
    ++pacer.queue_drops;
  }
  pacer.queue.push_back(QueuedFrame{std::move(frame), now_us});
  // Only a pacer without a deadline gets one here; later pushes keep the running grid.
  if (!pacer.deadline_ns) pacer.deadline_ns = saturating_mul(now_us, 1000) + pacer.period_ns;
}

PacerDecision pacer_next_decision(CapturePacerState& pacer, std::uint64_t now_us) {
  const std::uint64_t now_ns = saturating_mul(now_us, 1000);
  // Past this line now_ns is at least the deadline, which the unsigned subtraction below needs.
  if (!pacer.deadline_ns || now_ns < *pacer.deadline_ns) return std::monostate{};

  // Catch up to the first grid point after now; one that would come in less than
  // half a period is skipped as well.
  const std::uint64_t period = pacer.period_ns;
  const std::uint64_t deadline = *pacer.deadline_ns;
  // With a 10 ms period, a deadline of 100 ms and now at 127 ms, late is 2 and next is 130 ms.
  // That is only 3 ms away, under half a period, so next becomes 140 ms and missed 3.
  const std::uint64_t late = (now_ns - deadline) / period;
  std::uint64_t next = deadline + (late + 1) * period;
  std::uint64_t missed = late;
  if (next - now_ns < period / 2) {
    next += period;
    ++missed;
  }
  pacer.deadline_ns = next;
  pacer.missed_deadlines += missed;
  pacer.last_tick_us = now_us;

  // Stale JPEG frames go; the newest entry always stays.
  const std::uint64_t max_age_us = period / 500;
  // The limit is two periods in microseconds, 33,333 at 60 fps. H.264 packets are exempt because
  // later ones may depend on a dropped one.
  if (pacer.queue.size() >= 2 && !pacer.no_age_drop) {
    while (pacer.queue.size() >= 2 && age_of(pacer.queue.front(), now_us) > max_age_us) {
      pacer.queue.pop_front();
      ++pacer.queue_drops;
    }
  }

  if (!pacer.queue.empty()) {
    QueuedFrame entry = std::move(pacer.queue.front());
    pacer.queue.pop_front();
    // Keeps a reference for later re-sends before the entry's own is moved out.
    pacer.last_frame = entry.frame;
    pacer.last_sent_us = now_us;
    return PacedSendFrame{std::move(entry.frame), age_of(entry, now_us)};
  }
  // std::min stops the subtraction from wrapping when the last send is stamped later than now.
  // Storing the new time spaces re-sends at least 500 ms apart, with ticks at the steps between.
  if (pacer.last_frame && now_us - std::min(now_us, pacer.last_sent_us) >= kPacerResendAfterUs) {
    pacer.last_sent_us = now_us;
    return PacedResend{pacer.last_frame};
  }
  if (pacer.last_frame) return PacedTick{};
  return std::monostate{};
}

std::optional<std::size_t> CapturePacer::queued_frames() {
  std::optional<std::size_t> count;
  // A poisoned lock skips the body, so count stays empty, which callers can tell from a queue of
  // 0.
  with_state([&](CapturePacerState& state) { count = state.queue.size(); });
  return count;
}

bool CapturePacer::is_poisoned() {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

void CapturePacer::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

bool CapturePacer::wait_for_signal(std::chrono::microseconds timeout) {
  std::unique_lock lock(mutex_);
  if (poisoned_) return false;
  // There is no predicate: an early or spurious wake-up just sends the pacer loop round to read
  // the deadline again.
  wake_.wait_for(lock, timeout);
  return !poisoned_;
}

bool submit_encoded_frame(CapturePacer& pacer, SharedFrame frame, std::uint64_t now_us, bool immediate,
                          const std::atomic<bool>& running, FrameSender& sender, CaptureStats& stats) {
  // The null test must come first, since the frame is dereferenced below.
  if (!running.load() || !frame) return false;
  bool accepted = false;
  SharedFrame publish_now;
  const bool packet = starts_with_packet_magic(*frame);
  const bool locked = pacer.with_state([&](CapturePacerState& state) {
    if (immediate) {
      state.last_frame = frame;
      state.last_sent_us = now_us;
      // An immediate frame bypasses the queue and pushes the next step four periods out,
      // 66,666,664 ns at 60 fps. Repeats from the pacer thread therefore start only once no newer
      // immediate frame has moved the deadline on.
      state.deadline_ns = saturating_mul(now_us, 1000) + kLegacyPacingPeriods * state.period_ns;
      publish_now = frame;
      accepted = true;
      return;
    }
    if (packet) {
      // pacer_push_frame would make room by dropping the oldest packet, so a full queue has to be
      // caught before calling it. The body still counts as run; accepted staying false carries the
      // refusal.
      if (state.queue.size() >= kPacerQueueLimit) return;  // refused, nothing counted
      pacer_push_frame(state, frame, now_us);
      // Must follow the push, which clears the flag.
      state.no_age_drop = true;
    } else {
      pacer_push_frame(state, frame, now_us);
    }
    // Makes the frame due at once instead of at the next grid point; JPEG frames get this only
    // while remote control is active.
    if (packet || remote_control::remote_control_active_flag().load()) {
      state.deadline_ns = saturating_mul(now_us, 1000);
    }
    accepted = true;
  });
  if (!locked) return false;
  if (publish_now) {
    // Publishing happens outside the lock, so the session may have stopped since the first check
    // and the flag is read again.
    if (running.load()) publish_paced_frame(PacedSendFrame{std::move(publish_now), 0}, sender, stats);
    return true;
  }
  // The deadline may now be earlier than the one the pacer thread is waiting for, so it is woken
  // to look again.
  if (accepted) pacer.signal();
  return accepted;
}

void run_capture_pacer(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<CapturePacer> pacer,
                       std::shared_ptr<CaptureFeedback> feedback, std::shared_ptr<CaptureStats> stats,
                       FrameSender sender, std::shared_ptr<const win::MonotonicClock> clock,
                       std::chrono::steady_clock::time_point session_start) {
  // The system timer resolution needs no raising here: waits use the monotonic clock.
  while (running->load()) {
    PacerDecision decision;
    const std::uint64_t now = micros_since(session_start, clock->now());
    const bool stepped = pacer->with_state([&](CapturePacerState& state) {
      pacer_apply_frame_rate(state, feedback->effective_fps.load(), now);
      decision = pacer_next_decision(state, now);
      // The state holds running totals, so they are stored, not added.
      stats->queue_drops.store(state.queue_drops);
      stats->missed_deadlines.store(state.missed_deadlines);
    });
    if (!stepped) return;
    // Sent after the lock is released, so submitters aren't held up while the frame goes out.
    if (!std::holds_alternative<std::monostate>(decision)) {
      if (!running->load()) return;
      publish_paced_frame(std::move(decision), sender, *stats);
    }

    std::optional<std::uint64_t> wait_us;
    const bool measured = pacer->with_state([&](CapturePacerState& state) {
      if (!state.deadline_ns) {
        wait_us = kPacerMaxWaitUs;
        return;
      }
      // Rounded up: a deadline of 16,666,666 ns is due at 16,667 us. Waking at 16,666 us would be
      // just short of it and the step would find nothing to do.
      const std::uint64_t due_us = *state.deadline_ns / 1000 + (*state.deadline_ns % 1000 != 0 ? 1 : 0);
      const std::uint64_t now_again = micros_since(session_start, clock->now());
      // A deadline already reached leaves wait_us empty, and the loop steps again without waiting.
      // The 16 ms cap bounds how long a stop or a rate change can go unnoticed.
      if (due_us > now_again) wait_us = std::min(due_us - now_again, kPacerMaxWaitUs);
    });
    if (!measured) return;
    if (wait_us && !pacer->wait_for_signal(std::chrono::microseconds(*wait_us))) return;
  }
}

SessionThread start_capture_pacer_thread(const SharedSession& session, FrameSender sender) {
  return start_session_thread("capture-pacer", [session, sender = std::move(sender)] {
    run_capture_pacer(session->running_flag(), session->pacer, session->feedback, session->stats, sender,
                      session->clock, session->session_start);
  });
}

}  // namespace pexolan::capture
