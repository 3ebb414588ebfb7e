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
#include <mutex>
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

// A Graphics Capture session whose last holder lets it go from its own FrameArrived
// handler: its pool thread ends on its own after the handler and touches nothing of
// the session any more (this binary also runs under AddressSanitizer).
TEST(GraphicsCaptureSessionLifecycle, ASessionReleasedByItsOwnFrameHandlerTouchesNothingAfter) {
  auto machine = std::make_shared<win::Machine>();
  win::MonitorSettings m;
  m.rect = win::Rect::from_size(0, 0, 64, 32);
  const win::Hmonitor monitor = machine->add_monitor(m);
  auto device = win::d3d11_create_device(machine->graphics(), nullptr, win::DriverType::Hardware, 0, {})->device;
  auto direct3d = *win::create_direct3d11_device_from_dxgi_device(device);
  const std::size_t threads_before = process_threads();
  for (int round = 0; round < 20; ++round) {
    auto item = *win::create_capture_item_for_monitor(machine, monitor);
    auto pool = *win::create_free_threaded_frame_pool(direct3d, win::DxgiFormat::R8G8B8A8Unorm, 1, item->size());
    std::mutex mutex;
    std::condition_variable released;
    std::shared_ptr<win::CaptureSession> holder = *win::create_capture_session(pool, item);
    pool->add_frame_arrived([&] {
      std::shared_ptr<win::CaptureSession> last;
      std::lock_guard lock(mutex);
      last.swap(holder);
      last.reset();  // the session goes here, on its own thread
      released.notify_all();
    });
    ASSERT_TRUE(holder->start_capture());
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(released.wait_for(lock, std::chrono::seconds(30), [&] { return holder == nullptr; }))
          << "round " << round;
    }
    pool->remove_frame_arrived(1);
    // The item and the pool go first: the ended thread must not need them.
    pool.reset();
    item.reset();
    ASSERT_TRUE(testing::eventually([&] { return process_threads() == threads_before; })) << "round " << round;
  }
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
