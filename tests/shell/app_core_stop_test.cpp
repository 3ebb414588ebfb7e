// An application core stopped while the threads that send the page its events are in
// the middle of sending: the stop returns only once they have ended, before the
// shell and the states go.
#include "desktop_app_fixture.h"

#include "common/log.h"

#include "platform/win/desktop/input.h"
#include "remote_control/clipboard_sync.h"
#include "remote_control/remote_control.h"
#include "remote_control/remote_control_stream_window.h"
#include "shell/lib_commands_remote_control.h"
#include "shell/lib_startup.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <set>
#include <vector>
#include <thread>

using namespace pexolan;
using pexolan::testing::DesktopApp;
using pexolan::testing::eventually;

namespace {

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

void keep_line(std::string_view, std::string_view, std::string_view message) {
  std::lock_guard lock(g_lines_mutex);
  g_lines.emplace_back(message);
}

bool logged(std::string_view text) {
  std::lock_guard lock(g_lines_mutex);
  return std::find(g_lines.begin(), g_lines.end(), text) != g_lines.end();
}

// Holds each emitting thread inside its event until that event is let through.
class Gate {
 public:
  void pass(const std::string& event) {
    std::unique_lock lock(mutex_);
    inside_.insert(event);
    changed_.notify_all();
    changed_.wait(lock, [&] { return all_open_ || open_.contains(event); });
    ++finished_;
  }
  bool wait_inside(const std::string& event, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return inside_.contains(event); });
  }
  void open(std::string_view event) {
    std::lock_guard lock(mutex_);
    open_.emplace(event);
    changed_.notify_all();
  }
  // Lets every event through from now on, so that a test that ends early leaves no
  // thread held.
  void open_all() {
    std::lock_guard lock(mutex_);
    all_open_ = true;
    changed_.notify_all();
  }
  int finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> inside_;
  std::set<std::string, std::less<>> open_;
  int finished_ = 0;
  bool all_open_ = false;
};

// Opens the gate when it goes out of scope: declared after the application, it runs
// before the application's end waits for the threads the gate holds.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.open_all(); }
};

TEST(AppCoreStop, TheClipboardWatcherAndTheImmersiveEmitterEndBeforeTheStopReturns) {
  DesktopApp f;
  ASSERT_TRUE(f.running);
  std::shared_ptr<win::Machine> machine(&f.machine, [](win::Machine*) {});
  remote_control::RemoteControlOptions options;
  options.machine = machine;
  f.states.manage(std::make_shared<remote_control::RemoteControl>(std::move(options)));
  remote_control::ClipboardSyncOptions clipboard;
  clipboard.machine = machine;
  clipboard.poll_period = std::chrono::milliseconds(5);
  clipboard.stop_deadline = std::chrono::milliseconds(20);
  f.states.manage(std::make_shared<remote_control::ClipboardSync>(std::move(clipboard)));
  auto& host = f.states.get<remote_control::RemoteControl>();

  Gate gate;
  const OpenAtEnd open_at_end{gate};
  f.fake.set_event_observer([&gate](const webview::EmittedEvent& e) { gate.pass(e.event); });
  f.machine.set_foreground(f.hwnd("main"));
  namespace commands = shell::remote_control_commands;
  ASSERT_TRUE(f.call_sync("set_clipboard_watch_enabled", "main", {{"enabled", true}}, commands::set_clipboard_watch_enabled));
  ASSERT_TRUE(f.call_sync("set_remote_control_immersive", "main", {{"enabled", true}}, commands::set_immersive));
  ASSERT_TRUE(host.immersive->active.load());

  win::HardwareEvent print;
  print.kind = win::HardwareEvent::Kind::KeyDown;
  print.vk = 0x2C;
  // A change made before the watcher has read its starting point goes unseen, so
  // each change is repeated until its event is held at the gate.
  int copies = 0;
  ASSERT_TRUE(eventually([&] {
    f.machine.copy_to_clipboard(copies++ % 2 == 0 ? u"copiado" : u"copiado de novo");
    return gate.wait_inside(std::string(remote_control::kClipboardChangedEvent), std::chrono::milliseconds(100));
  }));
  f.machine.hardware_input(print);
  ASSERT_TRUE(gate.wait_inside(std::string(remote_control::kImmersiveKeyEvent), std::chrono::seconds(30)));

  set_log_sink(keep_line, LogLevel::Off);
  int finished_at_return = -1;
  std::thread stopper([&] {
    shell::stop_running_activities(f.states);
    finished_at_return = gate.finished();
  });
  // The stop waits for the emitter past its deadline (and says so), then for the
  // watcher; each is let through only once the stop is seen waiting for it.
  const bool waited_for_emitter =
      eventually([] { return logged("immersive key emitter did not end in time; waiting for it"); }, std::chrono::seconds(30));
  gate.open(remote_control::kImmersiveKeyEvent);
  const bool waited_for_watcher =
      eventually([] { return logged("clipboard watcher did not end in time; waiting for it"); }, std::chrono::seconds(30));
  gate.open(remote_control::kClipboardChangedEvent);
  stopper.join();
  set_log_sink(nullptr, LogLevel::Off);
  EXPECT_TRUE(waited_for_emitter);
  EXPECT_TRUE(waited_for_watcher);
  EXPECT_EQ(finished_at_return, 2);
  // Nothing sends any more.
  const auto sent = f.fake.emitted().size();
  f.machine.copy_to_clipboard(u"depois");
  f.machine.hardware_input(print);
  EXPECT_EQ(f.fake.emitted().size(), sent);
}

}  // namespace
