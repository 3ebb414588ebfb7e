/*
 * Carries clipboard text both ways between this machine and a remote side. A polling thread
 * compares the clipboard's sequence number and emits new local text, while remote text is written
 * along with a record of its hash and time, by which the thread recognises it and does not send it
 * back. The stop mutex guards the thread's start, its end and the stop flag.
 */
#include "remote_control/clipboard_sync.h"

#include "common/log.h"
#include "common/panic.h"
#include "common/sha256.h"
#include "platform/win/desktop/clipboard.h"
#include "platform/win/machine/clock.h"
#include "platform/win/machine/machine.h"

#include <nlohmann/json.hpp>

namespace pexolan::remote_control {

namespace {

// Ages are cut to whole seconds before the comparison: 2.9 s counts as 2 and is inside, 3.0 s is
// outside.
constexpr std::chrono::seconds kEchoWindow{3};

}  // namespace

ClipboardSync::ClipboardSync(ClipboardSyncOptions options) : options_(std::move(options)) {}

ClipboardSync::~ClipboardSync() { stop_watcher(); }

Result<std::optional<std::string>> ClipboardSync::read_clipboard_text() {
  auto text = win::get_clipboard_text(*options_.machine);
  if (!text) return text.error().error();
  // Missing, empty and oversized text all give an empty optional; an error means that the read
  // itself failed.
  if (!*text || (*text)->empty() || (*text)->size() > kMaxClipboardTextBytes) return std::optional<std::string>();
  return std::move(*text);
}

Result<void> ClipboardSync::write_remote_clipboard_text(std::string_view text) {
  if (text.size() > kMaxClipboardTextBytes) return fail(std::string(kClipboardTooLarge));
  RemoteClipboardWrite record{sha256_hex(text), options_.machine->clock().now()};
  // Recorded before the clipboard changes; otherwise a poll in between would take the text for a
  // local change.
  if (auto guard = remote_write_.lock()) **guard = std::move(record);
  auto written = win::set_clipboard_text(*options_.machine, text);
  if (!written) return written.error().error();
  return ok();
}

void ClipboardSync::set_clipboard_watch_enabled(bool enabled, ClipboardEmitter emitter) {
  watch_enabled_.store(enabled);
  if (!enabled) return;
  std::lock_guard lock(stop_mutex_);
  // The thread starts at most once. Disabling only clears the flag, and a later enable keeps the
  // first emitter.
  if (stopping_ || watcher_started_.exchange(true)) return;
  watcher_ = spawn_thread("clipboard-watcher", [this, emitter = std::move(emitter)] {
    clipboard_watcher(emitter);
    std::lock_guard done(stop_mutex_);
    finished_ = true;
    stop_changed_.notify_all();
  });
}

void ClipboardSync::stop_watcher() {
  std::unique_lock lock(stop_mutex_);
  stopping_ = true;
  stop_changed_.notify_all();
  if (!watcher_.joinable()) return;
  if (!stop_changed_.wait_for(lock, options_.stop_deadline, [this] { return finished_; }))
    log_line(LogLevel::Warn, "remote_control", "clipboard watcher did not end in time; waiting for it");
  // The ending thread needs this mutex to set finished_, so joining with it held could deadlock.
  lock.unlock();
  watcher_.join();
}

bool ClipboardSync::poll_wait() {
  std::unique_lock lock(stop_mutex_);
  stop_changed_.wait_for(lock, options_.poll_period, [this] { return stopping_; });
  return !stopping_;
}

void ClipboardSync::clipboard_watcher(ClipboardEmitter emitter) {
  win::Machine& machine = *options_.machine;
  std::uint32_t last_sequence = win::get_clipboard_sequence_number(machine);
  std::string last_hash;
  auto poll = [&] {
    const bool enabled = watch_enabled_.load();
    const std::uint32_t sequence = win::get_clipboard_sequence_number(machine);
    if (!enabled) {
      // Following the number while disabled keeps text copied in that time from being sent on
      // enabling.
      last_sequence = sequence;
      return;
    }
    if (sequence == 0 || sequence == last_sequence) return;
    last_sequence = sequence;
    auto text = win::get_clipboard_text(machine);
    if (!text || !*text) return;
    const std::string& content = **text;
    if (content.empty() || content.size() > kMaxClipboardTextBytes) return;
    std::string hash = sha256_hex(content);
    if (hash == last_hash) return;
    std::optional<RemoteClipboardWrite> remote;
    if (auto guard = remote_write_.lock()) remote = **guard;
    if (remote && remote->hash == hash &&
        std::chrono::duration_cast<std::chrono::seconds>(machine.clock().now() - remote->at) < kEchoWindow) {
      // Remembering the echo's hash keeps the same text quiet after the window too, until other
      // text is seen.
      last_hash = std::move(hash);
      return;
    }
    last_hash = hash;
    OrderedJson change = OrderedJson::object();
    change["text"] = content;
    change["hash"] = std::move(hash);
    emitter("main", kClipboardChangedEvent, change);
  };
  while (poll_wait()) {
    poll();
    polls_.fetch_add(1);
  }
}

}  // namespace pexolan::remote_control
