/*
 * Resolves names, process ids and sub-process keys to the root ids of the trees an audio capture
 * takes or, in multi-exclude mode, lists the active sessions outside the excluded trees. Both ways
 * work on a process table snapshot and climb parent links, keeping a set of visited ids so that a
 * loop of links ends the climb. The watcher runs one of the two each round, adds the ids of the
 * living processes and hands the update over through a one-slot channel. Sending, receiving,
 * sleeping and closing share that channel's mutex and condition variable, and closing it releases
 * a watcher blocked on a full slot.
 */
#include "audio/audio_targets.h"

#include "common/unicode_case.h"
#include "common/white_space.h"
#include "platform/win/machine/clock.h"
#include "platform/win/machine/machine.h"
#include "platform/win/media/core_audio.h"
#include "platform/win/media/media_foundation.h"
#include "platform/win/system/process_table.h"
#include "audio/audio_process_list.h"

#include <algorithm>
#include <set>

namespace pexolan::audio {

namespace {

constexpr std::string_view kExe = ".exe";
constexpr std::uint32_t kLastSystemPid = 4;

// Strips repeatedly, so "app.exe.exe" becomes "app" and a bare ".exe" becomes empty.
std::string_view strip_exe(std::string_view name) {
  while (name.ends_with(kExe)) name.remove_suffix(kExe.size());
  return name;
}

// Folds A to Z alone; bytes of non-ASCII characters must be identical.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool list_contains(std::span<const std::uint32_t> list, std::uint32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

void append_unique(std::vector<std::uint32_t>& list, std::uint32_t value) {
  if (!list_contains(list, value)) list.push_back(value);
}

bool matches_any(std::string_view name, std::span<const std::string> targets, bool ignore_case) {
  return std::any_of(targets.begin(), targets.end(),
                     [&](const std::string& t) { return name_matches(name, t, ignore_case); });
}

// Whether `ancestor` is met walking up from `pid` (the pid itself included).
bool reaches(const win::ProcessTable& table, std::uint32_t pid, std::uint32_t ancestor) {
  // Windows reuses process ids, so a stale parent id can close a loop; a failed insert ends the
  // walk.
  std::set<std::uint32_t> seen;
  std::optional<std::uint32_t> at = pid;
  while (at && seen.insert(*at).second) {
    if (*at == ancestor) return true;
    const win::ProcessRecord* p = table.find(*at);
    if (p == nullptr) return false;
    at = p->parent;
  }
  return false;
}

}  // namespace

// Dropping empty names matters because name_matches finds an empty target inside every process
// name.
std::vector<std::string> normalize_target_names(std::span<const std::string> names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::string normalized = unicode_lower(trim_unicode_white_space(name));
    if (!normalized.empty()) out.push_back(std::move(normalized));
  }
  return out;
}

bool name_matches(std::string_view name, std::string_view target, bool ignore_ascii_case) {
  const std::string_view a = strip_exe(name);
  const std::string_view b = strip_exe(target);
  if (ignore_ascii_case ? ascii_equal_ignoring_case(a, b) : a == b) return true;
  // Containment is tested on the unstripped strings and in both directions: target "app" matches
  // "myapp-helper.exe", and target "myapp.exe" matches a process named "app". This step respects
  // case even when the equality test ignores it.
  return name.find(target) != std::string_view::npos || target.find(name) != std::string_view::npos;
}

std::vector<std::uint32_t> resolve_audio_targets_in(const win::ProcessTable& table, std::span<const std::string> names,
                                                    std::span<const std::uint32_t> pids,
                                                    std::span<const std::string> sub_keys) {
  const std::vector<std::string> targets = normalize_target_names(names);
  std::vector<std::uint32_t> matched;
  for (std::uint32_t pid : pids) {
    // Ids that are zero or absent from the table are dropped. Duplicates may enter here, since
    // append_unique removes them when the roots are collected.
    if (pid != 0 && table.find(pid) != nullptr) matched.push_back(pid);
  }
  for (const win::ProcessRecord& p : table.processes()) {
    if (matches_any(unicode_lower(p.name), targets, false)) append_unique(matched, p.pid);
  }
  for (const std::string& raw : sub_keys) {
    auto key = parse_sub_process_key(raw);
    if (!key) continue;
    for (const win::ProcessRecord& p : table.processes()) {
      // The exe part must match even when the key names a pid, so a reused id that now belongs to
      // a differently named program is not selected.
      if (!name_matches(unicode_lower(p.name), key->exe)) continue;
      bool selected = false;
      if (key->pid) {
        selected = p.pid == *key->pid;
      } else {
        // Reached also when the text after "pid:" is no valid number; the whole sub part is then
        // compared with the stable id.
        const SubProcessClass cls = classify_sub_process(p.cmd, is_root_process(table, p), std::nullopt);
        selected = cls.stable_id && *cls.stable_id == key->sub;
      }
      if (selected) append_unique(matched, p.pid);
    }
  }
  std::vector<std::uint32_t> roots;
  for (std::uint32_t pid : matched) {
    bool inside = false;
    std::set<std::uint32_t> seen{pid};
    const win::ProcessRecord* p = table.find(pid);
    // Climbs through unmatched processes too. With 30 and 10 matched and the chain 30, 20, 10, the
    // walk from 30 passes 20, meets 10 and drops 30, leaving 10 as the root.
    while (p != nullptr && p->parent && seen.insert(*p->parent).second) {
      if (list_contains(matched, *p->parent)) {
        inside = true;
        break;
      }
      p = table.find(*p->parent);
    }
    if (!inside) append_unique(roots, pid);
  }
  return roots;
}

std::vector<std::uint32_t> resolve_audio_targets(std::span<const std::string> names,
                                                 std::span<const std::uint32_t> pids,
                                                 std::span<const std::string> sub_keys) {
  win::ProcessTable table;
  table.refresh();
  return resolve_audio_targets_in(table, names, pids, sub_keys);
}

bool is_excluded_process(std::uint32_t pid, const ExclusionContext& exclusion, const win::ProcessTable& table) {
  std::set<std::uint32_t> seen;
  std::uint32_t node = pid;
  while (seen.insert(node).second) {
    // Ids are tested before the table lookup, so a listed id counts as excluded even if its
    // process has left the table.
    if (list_contains(exclusion.own_tree, node) || list_contains(exclusion.roots, node)) return true;
    const win::ProcessRecord* p = table.find(node);
    if (p == nullptr) return false;
    if (matches_any(unicode_lower(p->name), exclusion.names, true)) return true;
    if (!p->parent) return false;
    node = *p->parent;
  }
  return false;
}

std::vector<std::uint32_t> list_non_excluded_sessions(win::Machine& machine, const ExclusionContext& exclusion,
                                                      win::ProcessTable& table) {
  table.refresh();
  std::vector<std::uint32_t> out;
  auto count = win::audio_session_count(machine);
  if (!count) return out;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto session = win::audio_session(machine, i);
    if (!session) continue;
    auto state = win::audio_session_state(machine, *session);
    // A session whose state cannot be read is kept; one known to be inactive is skipped.
    if (state && *state != win::kAudioSessionStateActive) continue;
    auto pid_result = win::audio_session_process_id(machine, *session);
    // A failed id query becomes 0, which the system-pid test below rejects.
    const std::uint32_t pid = pid_result ? *pid_result : 0;
    if (pid <= kLastSystemPid || is_excluded_process(pid, exclusion, table)) continue;
    std::uint32_t root = pid;
    const win::ProcessRecord* self = table.find(pid);
    std::set<std::uint32_t> seen{pid};
    std::optional<std::uint32_t> up = self ? self->parent : std::nullopt;
    // Raises the session to its highest ancestor in an unbroken run of equal names. The root moves
    // up after every check has passed, so a break leaves the last accepted process in place.
    while (up && seen.insert(*up).second) {
      const win::ProcessRecord* ancestor = table.find(*up);
      if (ancestor == nullptr || self == nullptr) break;
      if (unicode_lower(ancestor->name) != unicode_lower(self->name)) break;
      if (is_excluded_process(*up, exclusion, table)) break;
      // An ancestor that has an excluded root beneath it is refused, because taking its tree would
      // take the excluded one as well. If 10 is the parent of 20 and 30 and 30 is an excluded
      // root, a session of 20 stays at 20.
      const bool above_root = std::any_of(exclusion.roots.begin(), exclusion.roots.end(),
                                          [&](std::uint32_t r) { return reaches(table, r, *up); });
      if (above_root) break;
      root = *up;
      up = ancestor->parent;
    }
    // Several sessions can climb to the same root, which is listed once.
    if (root > kLastSystemPid) append_unique(out, root);
  }
  return out;
}

bool WatcherChannel::send(WatcherUpdate update) {
  std::unique_lock lock(mutex_);
  // The wait releases the mutex, so try_receive or close can run and end it. Closing wins over a
  // free slot: the update is then dropped.
  changed_.wait(lock, [&] { return closed_ || !slot_; });
  if (closed_) return false;
  slot_ = std::move(update);
  changed_.notify_all();
  return true;
}

std::optional<WatcherUpdate> WatcherChannel::try_receive() {
  std::lock_guard lock(mutex_);
  std::optional<WatcherUpdate> out;
  // The swap empties the slot while taking its message, and the notification lets a waiting send
  // fill it again.
  out.swap(slot_);
  if (out) changed_.notify_all();
  return out;
}

void WatcherChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Wakes all waiters, since a blocked send and a sleep wait on the same condition variable.
  changed_.notify_all();
}

bool WatcherChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void WatcherChannel::sleep(win::Machine& machine, std::chrono::milliseconds period) {
  const auto deadline = machine.clock().now() + period;
  std::unique_lock lock(mutex_);
  // Notifications and timeouts merely cause another look at the flag and the clock, so a wake-up
  // from send or try_receive cannot end the sleep early.
  while (!closed_) {
    const auto now = machine.clock().now();
    if (now >= deadline) return;
    // A manual clock moves only when told (time_changed); a short step keeps the
    // system clock's waits honest without one.
    changed_.wait_for(lock, std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(20)));
  }
}

void WatcherChannel::time_changed() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

void run_audio_target_watcher(win::Machine& machine, WatcherContext context) {
  // Remembers whether COM initialization succeeded, because each successful call on a thread needs
  // one matching uninitialize and a failed one needs none.
  const bool com = !win::hr_failed(win::mf::co_initialize_ex(machine.graphics(), win::mf::Apartment::MultiThreaded));
  win::ProcessTable table;
  // Clearing the running flag wakes neither the sleep nor a blocked send, so it takes effect at
  // the next round; closing the channel interrupts both.
  while (context.running->load() && !context.channel->closed()) {
    WatcherUpdate update;
    update.targets = context.multi_exclude
                         ? list_non_excluded_sessions(machine, context.exclusion, table)
                         : resolve_audio_targets(context.target_names, context.target_pids, context.target_sub_keys);
    // Needed for the name-based branch, which resolves against a table of its own and leaves this
    // one untouched.
    table.refresh();
    for (const auto& p : table.processes()) update.alive_pids.push_back(p.pid);
    (void)context.channel->send(std::move(update));
    context.channel->sleep(machine, kWatcherPeriod);
  }
  if (com) win::mf::co_uninitialize();
}

}  // namespace pexolan::audio
