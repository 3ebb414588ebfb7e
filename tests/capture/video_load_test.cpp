// The load controller's windows, thresholds and level steps on explicit times, and
// the pressure report that the page delivers.
#include "capture/screen_sources.h"
#include "capture/video_load.h"
#include "platform/win/machine/clock.h"

#include <gtest/gtest.h>

namespace pexolan::capture {
namespace {

class LoadControl : public ::testing::Test {
 protected:
  explicit LoadControl(std::uint32_t fps = 60) : feedback_("t", clock_, fps, 0, 0) {}

  // One window of `frames` frames of `micros` each, closing at `end_ms`.
  void window(std::uint64_t end_ms, std::uint32_t frames, std::uint64_t micros) {
    for (std::uint32_t i = 1; i < frames; ++i) observe_frame_load(controller_, feedback_, end_ms - 1, micros);
    observe_frame_load(controller_, feedback_, end_ms, micros);
  }
  void report(std::uint32_t pressure, std::uint64_t at_ms) {
    **feedback_.load_report.lock() = LoadReport{pressure, at_ms};
  }

  std::shared_ptr<win::ManualClock> clock_ = std::make_shared<win::ManualClock>();
  CaptureFeedback feedback_;
  LoadController controller_;
};

// Two windows in a row with the given average, the second closing at 4000 ms: does
// the level step up?
struct ThresholdCase {
  std::uint32_t fps;
  std::uint32_t frames;
  std::uint64_t average_us;
  bool overloaded;
  bool relaxed;
};

class LoadThresholds : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(LoadThresholds, ClassifiesWindows) {
  const ThresholdCase c = GetParam();
  auto clock = std::make_shared<win::ManualClock>();
  CaptureFeedback feedback("t", clock, c.fps, 0, 0);
  LoadController controller;
  for (std::uint64_t end : {2000, 4000}) {
    for (std::uint32_t i = 1; i < c.frames; ++i) observe_frame_load(controller, feedback, end - 1, c.average_us);
    observe_frame_load(controller, feedback, end, c.average_us);
  }
  EXPECT_EQ(feedback.load_level.load() == 1, c.overloaded);
  EXPECT_EQ(controller.relaxed_streak == 2, c.relaxed);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, LoadThresholds,
    ::testing::Values(ThresholdCase{60, 30, 13'333, true, false}, ThresholdCase{60, 30, 13'332, false, false},
                      ThresholdCase{60, 30, 7'499, false, true}, ThresholdCase{60, 30, 7'500, false, false},
                      ThresholdCase{30, 30, 13'333, false, true}, ThresholdCase{60, 14, 7'000, false, false},
                      ThresholdCase{60, 14, 20'000, true, false}, ThresholdCase{60, 2, 20'000, false, false},
                      ThresholdCase{60, 3, 20'000, true, false}));

TEST_F(LoadControl, StepsDownOnlyAfterTwoOverloadedWindowsAndFourSeconds) {
  window(2000, 30, 20'000);
  EXPECT_EQ(feedback_.load_level.load(), 0);
  window(4000, 30, 20'000);
  EXPECT_EQ(feedback_.load_level.load(), 1);
  EXPECT_EQ(feedback_.reason.load(), kReasonNativeProcessing);
  EXPECT_EQ(feedback_.adjustments.load(), 1u);
  EXPECT_EQ(feedback_.effective_fps.load(), 60u);
  // The next overloaded window opens a new streak; the one after it closes exactly
  // four seconds after the change and steps again.
  window(6000, 30, 20'000);
  EXPECT_EQ(feedback_.load_level.load(), 1);
  window(8000, 30, 20'000);
  EXPECT_EQ(feedback_.load_level.load(), 2);
  auto metrics = snapshot_capture_metrics(CaptureStats(true), feedback_);
  EXPECT_EQ(metrics.load.resolution_scale_percent, 70u);
  EXPECT_EQ(metrics.load.reason, "native_processing");
  EXPECT_EQ(metrics.load.adjustments, 2u);
}

TEST_F(LoadControl, WalksToTheTopLevelAndBackWithTheRateFollowing) {
  std::uint64_t now = 0;
  for (int i = 0; i < 30; ++i) window(now += 2000, 30, 60'000);
  EXPECT_EQ(feedback_.load_level.load(), 5);
  EXPECT_EQ(feedback_.effective_fps.load(), 30u);
  // Processing drops to nothing: five relaxed windows and ten seconds per step.
  for (int i = 0; i < 200 && feedback_.load_level.load() > 0; ++i) window(now += 2000, 30, 100);
  EXPECT_EQ(feedback_.load_level.load(), 0);
  EXPECT_EQ(feedback_.reason.load(), kReasonNone);
  EXPECT_EQ(feedback_.effective_fps.load(), 60u);
  EXPECT_EQ(feedback_.adjustments.load(), 10u);
}

// A capture thread that restarts mid-session (desktop switch, lost access, fallback)
// makes a new controller: it starts where the session is and still recovers it.
TEST_F(LoadControl, AControllerOfARestartedThreadRecoversTheDegradedSession) {
  std::uint64_t now = 0;
  for (int i = 0; i < 30; ++i) window(now += 2000, 30, 60'000);
  ASSERT_EQ(feedback_.load_level.load(), 5);
  controller_ = load_controller_for(feedback_);
  EXPECT_EQ(controller_.level, 5);
  for (int i = 0; i < 200 && feedback_.load_level.load() > 0; ++i) window(now += 2000, 30, 100);
  EXPECT_EQ(feedback_.load_level.load(), 0);
  EXPECT_EQ(feedback_.effective_fps.load(), 60u);
}

TEST_F(LoadControl, RelaxedWindowsChangeNothingAtLevelZero) {
  for (std::uint64_t end = 2000; end <= 40000; end += 2000) window(end, 30, 100);
  EXPECT_EQ(feedback_.load_level.load(), 0);
  EXPECT_EQ(feedback_.adjustments.load(), 0u);
}

TEST_F(LoadControl, PressureReportsCountForFiveSeconds) {
  report(80, 0);
  window(2000, 30, 100);
  report(80, 2000);
  window(4000, 30, 100);
  EXPECT_EQ(feedback_.load_level.load(), 1);
  EXPECT_EQ(feedback_.reason.load(), kReasonVideoBridge);
  // A report 5001 ms old is ignored: the fast windows are relaxed again.
  report(80, 999);
  window(6000, 30, 100);
  EXPECT_EQ(controller_.relaxed_streak, 1);
  // 46..79 leaves fast windows neither relaxed nor overloaded.
  report(60, 6000);
  window(8000, 30, 100);
  EXPECT_EQ(controller_.relaxed_streak, 0);
  EXPECT_EQ(controller_.overloaded_streak, 0);
}

TEST(LoadLevels, HighestLevelForTheRequestedRate) {
  for (auto [fps, level] : {std::pair{15u, 3}, std::pair{16u, 4}, std::pair{20u, 4}, std::pair{21u, 4},
                            std::pair{22u, 5}, std::pair{60u, 5}, std::pair{120u, 5}}) {
    EXPECT_EQ(highest_load_level(fps), level) << fps;
  }
  for (auto [fps, level, rate] : {std::tuple{20u, 4, 15u}, std::tuple{22u, 4, 16u}, std::tuple{22u, 5, 15u},
                                  std::tuple{60u, 4, 45u}, std::tuple{60u, 5, 30u}, std::tuple{15u, 3, 15u}}) {
    EXPECT_EQ(effective_fps_for_level(fps, static_cast<std::uint8_t>(level)), rate) << fps << " " << level;
  }
}

TEST(LoadLevels, RequestedFifteenStopsAtLevelThree) {
  auto clock = std::make_shared<win::ManualClock>();
  CaptureFeedback feedback("t", clock, 15, 0, 0);
  LoadController controller;
  for (std::uint64_t end = 2000; end <= 60000; end += 2000) {
    for (int i = 0; i < 10; ++i) observe_frame_load(controller, feedback, end - 1, 200'000);
    observe_frame_load(controller, feedback, end, 200'000);
  }
  EXPECT_EQ(feedback.load_level.load(), 3);
  EXPECT_EQ(feedback.effective_fps.load(), 15u);
}

TEST(LoadReports, StoredCappedWithTheirTime) {
  auto clock = std::make_shared<win::ManualClock>();
  CaptureFeedback feedback("t", clock, 60, 0, 0);
  clock->advance(std::chrono::milliseconds(1234));
  ASSERT_TRUE(record_capture_load_report(feedback, "t", 500));
  const auto stored = **feedback.load_report.lock();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->pressure_percent, 200u);
  EXPECT_EQ(stored->at_ms, 1234u);
  EXPECT_EQ(record_capture_load_report(feedback, "x", 1).error().text(),
            "Capture feedback belongs to a different session generation");
}

}  // namespace
}  // namespace pexolan::capture
