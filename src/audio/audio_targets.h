// Which process trees a capture takes or leaves out: target names, ids and
// sub-process keys resolved to root process ids; whether a process lies in an
// excluded tree; the active sessions that are not excluded; and the watcher that
// repeats the resolution every 500 ms while a capture runs.
#pragma once

#include "audio/audio_records.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::win {
class Machine;
class ProcessTable;
}  // namespace pexolan::win

namespace pexolan::audio {

inline constexpr std::chrono::milliseconds kWatcherPeriod{500};

// Each name trimmed of White_Space and lower-cased; empty results dropped.
std::vector<std::string> normalize_target_names(std::span<const std::string> names);

// A lower-cased process name against a normalized target name: equal once every
// trailing ".exe" is gone from both (ASCII case ignored when asked), else either
// contains the other.
bool name_matches(std::string_view name, std::string_view target, bool ignore_ascii_case = false);

// "exe:sub", split at the first ":"; none without one. The exe part trimmed and
// lower-cased, the sub part trimmed; `pid` when the sub part is "pid:" and a u32
// with an optional "+".
struct SubProcessKey {
  std::string exe;
  std::string sub;
  std::optional<std::uint32_t> pid;
  bool operator==(const SubProcessKey&) const = default;
};
std::optional<SubProcessKey> parse_sub_process_key(std::string_view key);

// Roots without duplicates, in the order pids, names, sub-keys, pruned to the
// topmost of each tree. Over the given table (not refreshed) or a fresh one.
std::vector<std::uint32_t> resolve_audio_targets_in(const win::ProcessTable& table, std::span<const std::string> names,
                                                    std::span<const std::uint32_t> pids,
                                                    std::span<const std::string> sub_keys);
std::vector<std::uint32_t> resolve_audio_targets(std::span<const std::string> names,
                                                 std::span<const std::uint32_t> pids,
                                                 std::span<const std::string> sub_keys);

struct ExclusionContext {
  std::vector<std::uint32_t> roots;
  std::vector<std::string> names;  // normalized
  std::vector<std::uint32_t> own_tree;
};

bool is_excluded_process(std::uint32_t pid, const ExclusionContext& exclusion, const win::ProcessTable& table);

// Active sessions of the default endpoint outside the excluded trees, each as its
// topmost same-name ancestor; refreshes the table first.
std::vector<std::uint32_t> list_non_excluded_sessions(win::Machine& machine, const ExclusionContext& exclusion,
                                                      win::ProcessTable& table);

struct WatcherUpdate {
  std::vector<std::uint32_t> targets;
  std::vector<std::uint32_t> alive_pids;
};

// The watcher's channel: one message at most; a send waits while one is waiting to
// be taken. Closing it (the capture loop has gone) fails the waiting and later sends
// and ends the watcher's sleep.
class WatcherChannel {
 public:
  // False when the channel was closed.
  bool send(WatcherUpdate update);
  std::optional<WatcherUpdate> try_receive();
  void close();
  bool closed() const;
  // Waits up to `period` on the machine's clock, or until the channel closes.
  void sleep(win::Machine& machine, std::chrono::milliseconds period);
  // Wakes a sleep so that it reads the machine's clock again.
  void time_changed();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<WatcherUpdate> slot_;
  bool closed_ = false;
};

struct WatcherContext {
  RunningFlag running;
  bool multi_exclude = false;
  ExclusionContext exclusion;
  std::vector<std::string> target_names;
  std::vector<std::uint32_t> target_pids;
  std::vector<std::string> target_sub_keys;
  std::shared_ptr<WatcherChannel> channel;
};

// The watcher thread's body: an update at once, then one every 500 ms, until the
// running flag is cleared or the channel closed.
void run_audio_target_watcher(win::Machine& machine, WatcherContext context);

}  // namespace pexolan::audio
