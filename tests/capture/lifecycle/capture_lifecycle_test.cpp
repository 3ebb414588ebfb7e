// Capture sessions of every backend started and stopped many times in a row, the
// table destroyed right after the last stop: every thread of every session is
// joined by then (the process has the threads it had before), and nothing touches
// a session or the table after it went (this binary also runs under
// AddressSanitizer).
#include "capture/screen_sources.h"
#include "platform/win/graphics/dxgi_duplication.h"
#include "platform/win/graphics/graphics_capture.h"
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/machine/machine.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace pexolan::capture {
namespace {

constexpr int kRounds = 200;

std::size_t process_threads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

struct Road {
  const char* name;
  std::optional<std::string> backend_setting;  // KIMBRASK_CAPTURE_BACKEND
  bool graphics_capture_fails = false;          // leaves the GDI grabber
  bool native_start = false;                    // start_native_screen_capture
  std::uint8_t expected_backend;
};

class CaptureLifecycle : public ::testing::TestWithParam<Road> {
 protected:
  CaptureLifecycle() {
    win::MonitorSettings m;
    m.rect = win::Rect::from_size(0, 0, 160, 90);
    machine_->add_monitor(m);
  }

  std::shared_ptr<win::Machine> machine_ = std::make_shared<win::Machine>();
  win::GraphicsCaptureSystem& wgc_ = *machine_->graphics().capture;
};

TEST_P(CaptureLifecycle, RepeatedStartsAndStopsLeaveNoThreadBehindTheTable) {
  const Road& road = GetParam();
  testing::ScopedEnv env("KIMBRASK_CAPTURE_BACKEND", road.backend_setting);
  if (road.graphics_capture_fails) wgc_.faults().fail(win::CaptureCall::CreateForMonitor, win::kEFail, 0);
  const std::size_t threads_before = process_threads();
  {
    CaptureSessionTableOptions options;
    options.machine = machine_;
    options.preferred_bridge_port = 0;
    auto table = std::make_unique<CaptureSessionTable>(std::move(options));
    const std::size_t bridge_threads = [&] {
      // The bridge's own thread lives as long as the table; count it once.
      table->ensure_video_bridge_thread();
      return process_threads() - threads_before;
    }();
    for (int round = 0; round < kRounds; ++round) {
      StartCaptureArgs args;
      args.session_id = "s1";
      args.source_id = "screen:0";
      args.feedback_token = "tok";
      args.target_fps = 120;
      Result<bool> started = road.native_start ? start_native_screen_capture(*table, std::move(args))
                                               : start_capture_session(*table, std::move(args));
      ASSERT_TRUE(started && *started) << "round " << round;
      const std::string id = road.native_start ? std::string(kDefaultSessionId) : std::string("s1");
      if (round == 0) {
        auto sessions = table->lock();
        ASSERT_TRUE(sessions);
        EXPECT_EQ((**sessions).at(id).state->stats->capture_backend.load(), road.expected_backend);
      }
      ASSERT_TRUE(road.native_start ? stop_native_screen_capture(*table).value()
                                    : stop_capture_session(*table, id).value());
    }
    EXPECT_GE(process_threads(), threads_before + bridge_threads);
    table.reset();  // right after the last stop
  }
  EXPECT_EQ(process_threads(), threads_before);
}

INSTANTIATE_TEST_SUITE_P(
    EveryBackend, CaptureLifecycle,
    ::testing::Values(Road{"Dxgi", "dxgi", false, false, kBackendDxgi},
                      Road{"GraphicsCapture", "wgc", false, false, kBackendWgc},
                      Road{"GdiFallback", "wgc", true, false, kBackendGdi},
                      Road{"NativeScreenCapture", "dxgi", false, true, kBackendDxgi}),
    [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pexolan::capture
