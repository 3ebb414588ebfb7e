// The UI thread of a shell: a queue of steps that run() executes one at a time on
// the calling thread until exit() is asked for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace pexolan::webview {

class UiLoop {
 public:
  UiLoop() = default;
  UiLoop(const UiLoop&) = delete;
  UiLoop& operator=(const UiLoop&) = delete;
  ~UiLoop();

  // Runs queued and posted steps on the calling thread until exit(); returns the
  // code given to exit(). Steps still queued then are dropped. Runs once: a second
  // call returns the first exit code at once.
  int run();

  // Queues a step (also before run()); false once the loop has stopped, in which
  // case the step is dropped.
  bool post(std::function<void()> step);

  // Ends run() after the step in progress; the first code asked for wins. May be
  // called from any thread, also before run() (run() then returns at once).
  void exit(int code);

  bool on_ui_thread() const;
  bool stopped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> steps_;
  std::optional<int> exit_code_;
  bool stopped_ = false;
  std::atomic<std::thread::id> ui_thread_{};
};

}  // namespace pexolan::webview
