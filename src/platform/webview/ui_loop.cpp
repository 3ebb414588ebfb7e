#include "platform/webview/ui_loop.h"

#include <exception>
#include <source_location>
#include <utility>

#include "common/panic.h"

namespace pexolan::webview {

UiLoop::~UiLoop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(steps_);
  }
}

int UiLoop::run() {
  ui_thread_.store(std::this_thread::get_id());
  for (;;) {
    std::function<void()> step;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return exit_code_.has_value() || !steps_.empty(); });
      if (exit_code_) break;
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    // A failing step ends only itself: the panic hook reports it and the loop goes on.
    try {
      step();
    } catch (...) {
      report_escaped_exception(std::current_exception(), std::source_location::current());
    }
  }
  std::deque<std::function<void()>> dropped;
  int code = 0;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(steps_);
    code = *exit_code_;
  }
  // Dropped steps are destroyed here, outside the lock: their captured replies answer
  // "channel closed" and may post elsewhere.
  dropped.clear();
  ui_thread_.store(std::thread::id{});
  return code;
}

bool UiLoop::post(std::function<void()> step) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || exit_code_) return false;
    steps_.push_back(std::move(step));
  }
  wake_.notify_one();
  return true;
}

void UiLoop::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  wake_.notify_all();
}

bool UiLoop::on_ui_thread() const { return ui_thread_.load() == std::this_thread::get_id(); }

bool UiLoop::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_ || exit_code_.has_value();
}

}  // namespace pexolan::webview
