// The audio stream as a page receives it: the application's command layer and event
// gate on the real Chromium shell (headless), a simulated tone on the machine's
// endpoint, and a page that starts the capture, decodes every block and measures it.
// The stream's own time (its blocks' timestamps) bounds what is counted: on a
// machine clock that moves only when the test moves it, and on the system's clock.
#include "audio_page_app.h"
#include "fixtures.h"
#include "requirements.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace pexolan::audio {
namespace {

using namespace std::chrono_literals;
using namespace stream_page;
using pexolan::testing::eventually;

class AudioPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = pexolan::testing::missing_programs({std::string(webview::kChromiumProgram)})) {
      PEXOLAN_SKIP_OR_FAIL(*missing);
    }
  }


  // The application on `clock`, with a tone playing, a page listening and the
  // capture of the whole endpoint started by the page.
  std::unique_ptr<AudioApp> start_capture(std::shared_ptr<win::MonotonicClock> clock) {
    auto app = std::make_unique<AudioApp>(std::move(clock));
    auto failure = start_tone_capture(*app);
    EXPECT_FALSE(failure) << *failure;
    if (failure) return nullptr;
    return app;
  }

  static void expect_block_record(const Json& b) {
    EXPECT_EQ(b["keys"], "pcm_base64,sample_rate,channels,rms_level,timestamp_us");
    EXPECT_EQ(b["samples"], 960);
    EXPECT_EQ(b["rate"], 48000);
    EXPECT_EQ(b["channels"], 2);
    EXPECT_NEAR(b["rms"].get<double>(), b["level"].get<double>(), 1e-4);
    EXPECT_NEAR(b["balance"].get<double>(), 0.0, 1e-6);  // the same tone on both channels
  }

  const double tone_rms_ = kToneAmplitude / std::sqrt(2.0);
};

TEST_F(AudioPageTest, APageGetsAHundredBlocksASecondOfTheToneAndTheirLevelsAndTheAppEndsMidCapture) {
  auto app = start_capture(std::make_shared<win::ManualClock>());
  ASSERT_TRUE(app);
  // One second of the stream's clock, a period at a time, each block seen by the page
  // before the clock moves on.
  constexpr int kPeriodsPerSecond = 100;
  for (int k = 1; k <= kPeriodsPerSecond; ++k) {
    app->tick();
    ASSERT_TRUE(eventually([&] { return app->eval("window.blocks.length") == k; }, kBrowserWait)) << "block " << k;
  }
  const Json blocks = app->eval("window.blocks");
  ASSERT_TRUE(blocks.is_array()) << blocks.dump();
  ASSERT_EQ(blocks.size(), static_cast<std::size_t>(kPeriodsPerSecond));
  std::int64_t within_a_second = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& b = blocks[i];
    expect_block_record(b);
    EXPECT_NEAR(b["rms"].get<double>(), tone_rms_, 1e-4);
    // Each block is emitted in the round after its period, at the stream's time.
    EXPECT_EQ(b["ts"].get<std::int64_t>(), static_cast<std::int64_t>(i + 1) * 10000);
    if (b["ts"].get<std::int64_t>() <= 1'000'000) ++within_a_second;
  }
  EXPECT_EQ(within_a_second, kPeriodsPerSecond);

  // The application ends while the capture runs: the gate closes, the capture thread
  // ends and nothing more is emitted, however far the stream's clock moves.
  app->end();
  EXPECT_TRUE(app->gate().closed());
  EXPECT_EQ(active_loopback_capture().threads(), 0u);
  EXPECT_TRUE(app->said("Audio loopback stopped cleanly."));
  const std::size_t emitted = app->emitted();
  for (int k = 0; k < 10; ++k) app->tick();
  EXPECT_EQ(app->emitted(), emitted);
}

// How many blocks arrive a second on the system clock is measured by
// bench/audio_page_bench.cpp; here only that they come, whole and well formed.
TEST_F(AudioPageTest, OnTheSystemClockThePageGetsWholeBlocksOfTheStream) {
  auto app = start_capture(std::make_shared<win::SystemClock>());
  ASSERT_TRUE(app);
  constexpr int kWanted = 100;
  ASSERT_TRUE(eventually([&] { return app->eval("window.blocks.length").get<int>() >= kWanted; }, 2 * kBrowserWait));
  const Json blocks = app->eval("window.blocks");
  ASSERT_TRUE(blocks.is_array()) << blocks.dump();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    expect_block_record(blocks[i]);
  }
  // Most blocks carry the tone whole (a late drain may cut one now and then).
  std::size_t whole = 0;
  for (const Json& b : blocks) whole += std::abs(b["rms"].get<double>() - tone_rms_) < 1e-4 ? 1 : 0;
  EXPECT_GT(whole, blocks.size() * 9 / 10);
}

}  // namespace
}  // namespace pexolan::audio
