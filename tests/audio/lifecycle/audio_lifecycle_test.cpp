// Streams of a running capture opened and dropped while the machine signals their
// events every period: a dropped stream's client is released before its event goes,
// whatever its place in the stream list (this binary also runs under
// AddressSanitizer, which sees any signal of an event already freed).
#include "audio_capture_run.h"
#include "audio_children.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace pexolan::audio {
namespace {

using pexolan::testing::eventually;
using testing::CaptureRun;
using testing::ChildChain;
using testing::config;

constexpr int kRounds = 5;

TEST(AudioLifecycle, TheFirstOfTwoStreamsEndingReleasesItsClientBeforeItsEvent) {
  pexolan::testing::TempDir dir;
  CaptureRun run;
  run.start(config("include", {"lifecyclish"}));
  ASSERT_TRUE(run.wait_line("[Audio Loopback] Initialized with 0 active capture client(s) (48000 Hz, 2 ch, bits: 32)"));
  // Each round starts with no stream: the ending one is opened first, so that the
  // other is moved into its place when it is removed.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto ending = std::make_unique<ChildChain>(dir, "Lifecyclish" + std::to_string(round) + "a.exe", 1);
    run.audio().add_session({ending->root(), win::kAudioSessionStateActive, {}});
    ASSERT_TRUE(run.wait_line("[Audio Loopback] Dynamically captured audio session PID " + std::to_string(ending->root())));
    auto staying = std::make_unique<ChildChain>(dir, "Lifecyclish" + std::to_string(round) + "b.exe", 1);
    run.audio().add_session({staying->root(), win::kAudioSessionStateActive, {}});
    ASSERT_TRUE(run.wait_line("[Audio Loopback] Dynamically captured audio session PID " + std::to_string(staying->root())));
    ASSERT_EQ(run.audio().live_clients(), 2u);
    ending->kill_all();
    ASSERT_TRUE(eventually([&] { return run.audio().live_clients() == 1; }));
    staying->kill_all();
    ASSERT_TRUE(eventually([&] { return run.audio().live_clients() == 0; }));
  }
  run.stop();
  EXPECT_EQ(run.audio().events_closed_before_release(), 0u);
  EXPECT_EQ(run.console().back(), "[Audio Loopback] Audio loopback stopped cleanly.\n");
}

}  // namespace
}  // namespace pexolan::audio
