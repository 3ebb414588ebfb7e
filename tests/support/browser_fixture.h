// A ChromiumShell running on a thread of its own for one test, with a small asset
// table, a command handler serving test commands and a log of window events.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "requirements.h"
#include "platform/webview/chromium_shell.h"
#include "platform/win/system/launcher.h"

namespace pexolan::testing {

inline constexpr const char* kTestPolicy = "default-src 'self'; script-src 'self'; connect-src 'self' ws://127.0.0.1:*";
inline constexpr const char* kMainTitle = "Pexolan - Acesso Remoto";

// "/index.html" (the policy above, an inline script the policy blocks, a link that
// opens a new window), "/app.js", "/other.html".
webview::AssetResolver test_assets();

webview::WindowConfig test_window(std::string label, std::string url = "index.html");

struct SeenEvent {
  std::string label;
  webview::WindowEventKind kind;
  int x, y, width, height;
};

// Window events as the handler saw them, with a bounded wait.
class EventLog {
 public:
  void add(SeenEvent event);
  std::vector<SeenEvent> all() const;
  // Waits until some event satisfies `match`; false after `timeout`.
  bool wait_for(const std::function<bool(const SeenEvent&)>& match,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<SeenEvent> events_;
};

class RunningShell {
 public:
  struct Options {
    webview::ChromiumOptions::Mode mode = webview::ChromiumOptions::Mode::Headless;
    std::string display;
    std::vector<webview::WindowConfig> windows = {test_window("main")};
  };
  explicit RunningShell(Options options);
  ~RunningShell();
  RunningShell(const RunningShell&) = delete;
  RunningShell& operator=(const RunningShell&) = delete;

  // Empty once run() has opened the windows and run the setup step; else why not.
  std::optional<std::string> start_failure();
  webview::ChromiumShell& shell() { return *shell_; }
  EventLog& events() { return events_; }
  win::RecordingLauncher& opener() { return opener_; }
  // Evaluates in a window's page; the value, or a JSON string "error: <text>".
  Json eval(const std::string& label, const std::string& expression);
  // Whether close requests are cancelled (default: yes).
  void prevent_close(bool on) { prevent_close_ = on; }
  // Ends run() and returns its outcome.
  Result<int> finish();

 private:
  TempDir profile_;
  win::RecordingLauncher opener_;
  std::unique_ptr<webview::ChromiumShell> shell_;
  EventLog events_;
  std::atomic<bool> prevent_close_{true};
  std::thread thread_;
  std::mutex mutex_;
  std::optional<Result<int>> outcome_;
};

}  // namespace pexolan::testing
