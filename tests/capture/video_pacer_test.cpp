// The pacer's decisions on explicit times, its submissions, and one run of its thread.
#include "capture/screen_sources.h"
#include "capture/video_pacer.h"
#include "platform/win/machine/clock.h"
#include "remote_control/remote_control_helper.h"

#include <gtest/gtest.h>

#include <thread>

namespace pexolan::capture {
namespace {

// One second in nanoseconds divided by 60, rounded down.
constexpr std::uint64_t kPeriod60 = 16'666'666;

// The marker is the byte at index 2, which the tests read back with at(2) to tell which frame was
// sent.
SharedFrame jpeg(std::uint8_t marker) { return std::make_shared<const FrameBytes>(FrameBytes{0xFF, 0xD8, marker}); }

// The timestamp is fixed at 0, so two packets differ only in their sequence number.
SharedFrame packet(std::uint32_t sequence) {
  const FrameBytes payload = {0, 0, 0, 1, 0x65};
  return std::make_shared<const FrameBytes>(build_video_frame_packet(payload, 64, 64, sequence, 0, false));
}

// Points into the decision, which must outlive the result. Ticks, resends and "nothing to do" all
// give null, so a true result means a queued frame was released.
const SharedFrame* sent_frame(const PacerDecision& decision) {
  if (auto* frame = std::get_if<PacedSendFrame>(&decision)) return &frame->frame;
  return nullptr;
}

// Rates are held to 15..120 first: 0 counts as 15 and gives 66,666,666 ns, 500 counts as 120 and
// gives 8,333,333 ns. Without the clamp a rate of 0 would divide by zero.
TEST(PacerPeriod, ClampsTheRateBeforeDividing) {
  for (auto [rate, period] : {std::pair{60u, 16'666'666ull}, std::pair{30u, 33'333'333ull},
                              std::pair{120u, 8'333'333ull}, std::pair{15u, 66'666'666ull},
                              std::pair{0u, 66'666'666ull}, std::pair{16u, 62'500'000ull},
                              std::pair{500u, 8'333'333ull}}) {
    EXPECT_EQ(pacer_period_ns(rate), period) << rate;
  }
}

TEST(PacerDecisions, FirstFrameWaitsOnePeriodThenLeavesAtTheDeadline) {
  CapturePacerState pacer(60);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(pacer_next_decision(pacer, 0)));  // nothing ever sent
  pacer_push_frame(pacer, jpeg(1), 1000);
  // Times are passed in microseconds but deadlines are kept in nanoseconds: 1,000,000 + 16,666,666
  // = 17,666,666 ns. A step at 17,665 µs is therefore too early and one at 17,667 µs is due.
  ASSERT_EQ(pacer.deadline_ns, 1000 * 1000 + kPeriod60);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(pacer_next_decision(pacer, 17'665)));
  const PacerDecision decision = pacer_next_decision(pacer, 17'667);
  ASSERT_TRUE(sent_frame(decision));
  EXPECT_EQ((*sent_frame(decision))->at(2), 1);
  EXPECT_EQ(std::get<PacedSendFrame>(decision).age_us, 16'667u);
  // The next deadline counts from the previous deadline and not from the step's time, so the 334
  // ns of lateness do not add up over many frames.
  EXPECT_EQ(pacer.deadline_ns, 1000 * 1000 + 2 * kPeriod60);
  EXPECT_EQ(pacer.missed_deadlines, 0u);
}

TEST(PacerDecisions, ThirdFrameInOnePeriodDropsTheOldest) {
  CapturePacerState pacer(60);
  pacer_push_frame(pacer, jpeg(1), 0);
  pacer_push_frame(pacer, jpeg(2), 1000);
  // Two entries may wait, so this one pushes out frame 1. The deadline set by the first push
  // stays, and frame 2 leaves at 16,667 µs.
  pacer_push_frame(pacer, jpeg(3), 2000);
  EXPECT_EQ(pacer.queue_drops, 1u);
  const PacerDecision decision = pacer_next_decision(pacer, 16'667);
  ASSERT_TRUE(sent_frame(decision));
  EXPECT_EQ((*sent_frame(decision))->at(2), 2);
}

TEST(PacerDecisions, StaleJpegIsDroppedAndTheNewerSentInTheSameStep) {
  CapturePacerState pacer(60);
  pacer_push_frame(pacer, jpeg(1), 0);
  pacer_push_frame(pacer, jpeg(2), 30'000);
  // At 33,334 µs the older entry is older than two periods (33,333 µs).
  const PacerDecision decision = pacer_next_decision(pacer, 33'334);
  ASSERT_TRUE(sent_frame(decision));
  EXPECT_EQ((*sent_frame(decision))->at(2), 2);
  EXPECT_EQ(pacer.queue_drops, 1u);
  EXPECT_TRUE(pacer.queue.empty());
}

TEST(PacerDecisions, QueuedPacketsAreNeverDroppedForAge) {
  CapturePacerState pacer(60);
  pacer_push_frame(pacer, jpeg(1), 0);
  pacer_push_frame(pacer, packet(1), 1);
  // Set by hand because the frames are pushed directly; submit_encoded_frame sets it when a packet
  // is queued. It covers the whole queue: the JPEG ahead of the packet is kept as well, though at
  // 100,000 µs it is far beyond two periods.
  pacer.no_age_drop = true;
  const PacerDecision decision = pacer_next_decision(pacer, 100'000);
  ASSERT_TRUE(sent_frame(decision));
  EXPECT_EQ((*sent_frame(decision))->at(2), 1);
  EXPECT_EQ(pacer.queue.size(), 1u);
  EXPECT_EQ(pacer.queue_drops, 0u);
}

// How late a deadline is reached, in tenths of a period, and what the catch-up does.
struct LateCase {
  std::uint64_t tenths_late;
  std::uint64_t missed;
  std::uint64_t next_periods;  // the next deadline, in periods after the reached one
};

class PacerCatchUp : public ::testing::TestWithParam<LateCase> {};

TEST_P(PacerCatchUp, CountsMissedDeadlinesAndMovesTheGrid) {
  CapturePacerState pacer(60);
  const std::uint64_t deadline = 1'000'000'000;
  pacer.deadline_ns = deadline;
  pacer.last_frame = jpeg(0);
  // Keeps the last send recent: even 31 tenths late is about 51,667 µs, well below the 500 ms that
  // would call for a resend.
  pacer.last_sent_us = deadline / 1000;
  // Multiplied before dividing, so the tenths survive integer arithmetic.
  const std::uint64_t now_us = (deadline + kPeriod60 * GetParam().tenths_late / 10) / 1000;
  (void)pacer_next_decision(pacer, now_us);
  EXPECT_EQ(pacer.missed_deadlines, GetParam().missed);
  EXPECT_EQ(pacer.deadline_ns, deadline + GetParam().next_periods * kPeriod60);
}

// Lateness is rounded to the nearest whole period to get the missed deadlines, and the next
// deadline lies one period after those. At 1.2 periods late one is missed and the next is 2
// periods on; at 1.6 two are missed and the next is 3 on.
INSTANTIATE_TEST_SUITE_P(Lateness, PacerCatchUp,
                         ::testing::Values(LateCase{0, 0, 1}, LateCase{4, 0, 1}, LateCase{6, 1, 2},
                                           LateCase{12, 1, 2}, LateCase{16, 2, 3}, LateCase{31, 3, 4}));

TEST(PacerDecisions, StillSourceTicksAndResendsTheLastFrameEvery500ms) {
  CapturePacerState pacer(60);
  pacer_push_frame(pacer, jpeg(9), 0);
  const std::uint64_t first = 16'667;
  ASSERT_TRUE(sent_frame(pacer_next_decision(pacer, first)));
  std::uint64_t ticks = 0;
  std::uint64_t now = first;
  PacerDecision decision;
  // With the queue empty each due step is either a tick or a resend, so the loop ends at the first
  // resend.
  while (true) {
    // Rounded up to whole microseconds, as rounding down would step just before the deadline and
    // get no decision: 33,333,332 ns becomes 33,334 µs.
    now = (*pacer.deadline_ns + 999) / 1000;
    decision = pacer_next_decision(pacer, now);
    if (!std::holds_alternative<PacedTick>(decision)) break;
    ++ticks;
  }
  ASSERT_TRUE(std::holds_alternative<PacedResend>(decision));
  EXPECT_GE(now - first, kPacerResendAfterUs);
  EXPECT_EQ(std::get<PacedResend>(decision).frame->at(2), 9);
  // The thirtieth step after the send falls at 516,667 µs, exactly 500,000 µs later, so 29 ticks
  // come before the resend. The bounds allow one more or less.
  EXPECT_GE(ticks, 28u);
  EXPECT_LE(ticks, 30u);
}

TEST(PacerDecisions, ResendExactlyAt500000Microseconds) {
  for (auto [since, resend] : {std::pair{500'000ull, true}, std::pair{499'999ull, false}}) {
    CapturePacerState pacer(60);
    pacer.last_frame = jpeg(1);
    pacer.last_sent_us = 1'000'000;
    // Puts the deadline exactly at the step's time, so the step is due and only the time since the
    // last send decides between a tick and a resend.
    pacer.deadline_ns = (1'000'000 + since) * 1000;
    const PacerDecision decision = pacer_next_decision(pacer, 1'000'000 + since);
    EXPECT_EQ(std::holds_alternative<PacedResend>(decision), resend) << since;
    EXPECT_EQ(std::holds_alternative<PacedTick>(decision), !resend) << since;
  }
}

TEST(PacerDecisions, RateChangeMovesTheDeadlineFromTheLastTick) {
  CapturePacerState pacer(60);
  pacer.deadline_ns = 1'016'666'666;
  pacer.last_tick_us = 1'000'000;
  // The new deadline is the last tick plus the new period, 1,000,000,000 + 33,333,333 ns; the time
  // of the change, 1,010,000 µs, does not enter. Counting from the change would push the deadline
  // back with each change.
  pacer_apply_frame_rate(pacer, 30, 1'010'000);
  EXPECT_EQ(pacer.period_ns, 33'333'333u);
  EXPECT_EQ(pacer.deadline_ns, 1'033'333'333u);
  pacer_apply_frame_rate(pacer, 30, 2'000'000);  // same period: unchanged
  EXPECT_EQ(pacer.deadline_ns, 1'033'333'333u);
  // Without a deadline there is nothing to move, so a rate change must not start the ticking; the
  // first pushed frame does that.
  CapturePacerState fresh(60);
  pacer_apply_frame_rate(fresh, 30, 5);
  EXPECT_FALSE(fresh.deadline_ns);
}

// Submissions through a real channel.
class PacerSubmit : public ::testing::Test {
 protected:
  PacerSubmit() : channel_(broadcast::channel<FrameChannelMessage>(kFrameChannelCapacity)) {}
  // The flag lives outside the fixture, so it is cleared even when a test stops at a failed
  // assertion; otherwise later tests would see JPEG frames released early.
  void TearDown() override { remote_control::remote_control_active_flag().store(false); }

  bool submit(SharedFrame frame, std::uint64_t now, bool immediate = false) {
    return submit_encoded_frame(pacer_, std::move(frame), now, immediate, running_, channel_.first, stats_);
  }
  // Copies the state out inside the callback, so the assertions work on a snapshot and not on
  // state that a later submission changes.
  CapturePacerState state() {
    std::optional<CapturePacerState> copy;
    pacer_.with_state([&](CapturePacerState& s) { copy = s; });
    return *copy;
  }

  CapturePacer pacer_{60};
  std::atomic<bool> running_{true};
  CaptureStats stats_{true};
  std::pair<FrameSender, FrameReceiver> channel_;
};

TEST_F(PacerSubmit, PacketsLeaveAtTheNextStepAndAreRefusedWhenTwoWait) {
  ASSERT_TRUE(submit(jpeg(1), 100));
  ASSERT_TRUE(submit(packet(1), 200));
  // The JPEG alone would have waited until 16,766,666 ns; the packet pulls the deadline forward to
  // its own arrival, 200 µs.
  EXPECT_EQ(state().deadline_ns, 200'000u);
  EXPECT_TRUE(state().no_age_drop);
  // A full queue holding a packet refuses the newcomer, whereas a queue of JPEG frames drops its
  // oldest. The caller learns of it from the result, and queue, drop count and deadline stay as
  // they were.
  EXPECT_FALSE(submit(packet(2), 300));
  const CapturePacerState after = state();
  EXPECT_EQ(after.queue.size(), 2u);
  EXPECT_EQ(after.queue_drops, 0u);
  EXPECT_EQ(after.deadline_ns, 200'000u);
}

TEST_F(PacerSubmit, RemoteControlReleasesJpegAtTheNextStep) {
  remote_control::remote_control_active_flag().store(true);
  ASSERT_TRUE(submit(jpeg(1), 5'000));
  // The deadline is the submission time itself, 5,000 µs, without the period a first JPEG
  // otherwise waits.
  EXPECT_EQ(state().deadline_ns, 5'000'000u);
  remote_control::remote_control_active_flag().store(false);
  ASSERT_TRUE(submit(jpeg(2), 6'000));
  EXPECT_EQ(state().deadline_ns, 5'000'000u);  // grid kept
}

// An immediate frame goes straight into the channel and never enters the queue, yet it still
// counts as a paced image. Pushing the deadline out to 76,666,664 ns keeps ticks away while such
// frames keep coming.
TEST_F(PacerSubmit, LegacyModePublishesAtOnceAndMovesTicksFourPeriodsOut) {
  ASSERT_TRUE(submit(jpeg(7), 10'000, true));
  auto received = channel_.second.try_recv();
  ASSERT_TRUE(std::holds_alternative<broadcast::Message<FrameChannelMessage>>(received));
  EXPECT_EQ(std::get<0>(received)->bytes, *jpeg(7));
  EXPECT_EQ(stats_.paced_images.load(), 1u);
  EXPECT_EQ(state().deadline_ns, 10'000'000u + 4 * kPeriod60);
  EXPECT_TRUE(state().queue.empty());
}

TEST_F(PacerSubmit, StoppedSessionOrPoisonedLockRefuses) {
  running_.store(false);
  EXPECT_FALSE(submit(jpeg(1), 1));
  // Restored so that the second refusal can come only from the poisoned lock.
  running_.store(true);
  pacer_.poison();
  EXPECT_FALSE(submit(jpeg(1), 1));
  EXPECT_FALSE(pacer_.queued_frames());
}

TEST(PublishPacedFrame, CountsEachDecisionAndSendsATickAsOneZeroByte) {
  auto [sender, receiver] = broadcast::channel<FrameChannelMessage>(kFrameChannelCapacity);
  CaptureStats stats(true);
  publish_paced_frame(PacedSendFrame{jpeg(1), 40}, sender, stats);
  publish_paced_frame(PacedSendFrame{jpeg(2), 10}, sender, stats);
  publish_paced_frame(PacedResend{jpeg(2)}, sender, stats);
  publish_paced_frame(PacedTick{}, sender, stats);
  // Only the two released frames count here, and only they add to the queue age: 40 + 10 = 50,
  // with 40 as the largest. The resend has its own counter.
  EXPECT_EQ(stats.paced_images.load(), 2u);
  EXPECT_EQ(stats.queue_age_us.load(), 50u);
  EXPECT_EQ(stats.max_queue_age_us.load(), 40u);
  EXPECT_EQ(stats.refresh_images.load(), 1u);
  EXPECT_EQ(stats.repeat_ticks.load(), 1u);
  std::vector<FrameChannelMessage> got;
  // Ends at the first result that is not a message, so the size check below also catches extra
  // messages.
  while (true) {
    auto next = receiver.try_recv();
    if (!std::holds_alternative<broadcast::Message<FrameChannelMessage>>(next)) break;
    got.push_back(*std::get<0>(next));
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3], FrameChannelMessage::binary(FrameBytes{0x00}));
  EXPECT_EQ(recognise_frame_message(got[3]), FrameMessageType::RepeatTick);
}

// The thread, on the real clock: a submitted packet reaches the channel, then ticks
// follow, and the thread ends once the running flag is cleared.
TEST(PacerThread, ReleasesSubmittedFramesAndStopsWithTheSession) {
  auto machine_clock = std::make_shared<win::SystemClock>();
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto pacer = std::make_shared<CapturePacer>(120);
  auto feedback = std::make_shared<CaptureFeedback>(std::nullopt, machine_clock, 120, 0, 0);
  auto stats = std::make_shared<CaptureStats>(true);
  auto [sender, receiver] = broadcast::channel<FrameChannelMessage>(kFrameChannelCapacity);
  // The common origin of time for the pacer thread and for the submission below. With different
  // origins the packet's time and the thread's deadlines could not be compared.
  const auto start = machine_clock->now();
  // The thread gets its own copy of the sender, as the test still submits through the original.
  // The rest is captured by reference, so the thread must be joined before this scope ends.
  std::thread thread([&, sender = sender]() mutable {
    run_capture_pacer(running, pacer, feedback, stats, sender, machine_clock, start);
  });
  ASSERT_TRUE(submit_encoded_frame(*pacer, packet(1), micros_since(start, machine_clock->now()), false, *running,
                                   sender, *stats));
  auto first = receiver.recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(std::holds_alternative<broadcast::Message<FrameChannelMessage>>(first));
  EXPECT_EQ(recognise_frame_message(*std::get<0>(first)), FrameMessageType::VideoPacket);
  // The queue is empty by now, so the next deadline, about 8.3 ms later at 120 per second, yields
  // a tick. The five seconds are only an upper bound.
  auto second = receiver.recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(std::holds_alternative<broadcast::Message<FrameChannelMessage>>(second));
  EXPECT_EQ(recognise_frame_message(*std::get<0>(second)), FrameMessageType::RepeatTick);
  running->store(false);
  thread.join();
  // Read after the join, when the thread can no longer change it; the ticks sent meanwhile do not
  // count as images.
  EXPECT_EQ(stats->paced_images.load(), 1u);
}

}  // namespace
}  // namespace pexolan::capture
