// Clipboard text kept in step with the other side of a connection: the commands that
// read the local text and write the remote one, and the watcher thread that reports
// local changes to the main window without echoing the remote writes back.
//
// One ClipboardSync lives as long as the application; its watcher starts on the
// first watch request and is stopped by stop_watcher() before the shell goes.
#pragma once

#include "common/json.h"
#include "common/mutex.h"
#include "common/result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace pexolan::win {
class Machine;
}

namespace pexolan::remote_control {

inline constexpr std::size_t kMaxClipboardTextBytes = 1048576;
inline constexpr std::string_view kClipboardTooLarge = "Conteúdo da área de transferência excede o limite (1 MiB)";
inline constexpr std::string_view kClipboardChangedEvent = "pexolan://clipboard-changed";

// Sends one event to the window of that label; failures are dropped.
using ClipboardEmitter = std::function<void(std::string_view label, std::string_view event, const OrderedJson& payload)>;

struct RemoteClipboardWrite {
  std::string hash;
  std::chrono::steady_clock::time_point at;  // on the machine's clock
};

struct ClipboardSyncOptions {
  std::shared_ptr<win::Machine> machine;  // required; its clock stamps the remote writes
  std::chrono::milliseconds poll_period{160};
  // How long stop_watcher waits for the watcher to end before it says so in the log.
  std::chrono::milliseconds stop_deadline{2000};
};

class ClipboardSync {
 public:
  explicit ClipboardSync(ClipboardSyncOptions options);
  ~ClipboardSync();
  ClipboardSync(const ClipboardSync&) = delete;
  ClipboardSync& operator=(const ClipboardSync&) = delete;

  // The clipboard's text of 1 to 1048576 bytes; none for no text, an empty or a
  // longer one; the clipboard's error text for other failures.
  Result<std::optional<std::string>> read_clipboard_text();
  Result<void> write_remote_clipboard_text(std::string_view text);
  // Starts the watcher at the first true; it sends its events through `emitter`.
  void set_clipboard_watch_enabled(bool enabled, ClipboardEmitter emitter);
  // Ends the watcher (if it runs) and joins it; later watch requests start none.
  void stop_watcher();

  // Polls the watcher has finished (for tests of its timing).
  std::uint64_t watcher_polls() const { return polls_.load(); }
  bool watcher_started() const { return watcher_started_.load(); }

 private:
  void clipboard_watcher(ClipboardEmitter emitter);
  // Sleeps one poll period; false once stopping.
  bool poll_wait();

  ClipboardSyncOptions options_;
  std::atomic<bool> watch_enabled_{false};
  std::atomic<bool> watcher_started_{false};
  Poisonable<std::optional<RemoteClipboardWrite>> remote_write_;
  std::atomic<std::uint64_t> polls_{0};

  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread watcher_;
};

}  // namespace pexolan::remote_control
