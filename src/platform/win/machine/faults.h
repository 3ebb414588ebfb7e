// Failure injection for the stand-ins: a test names a call and the code its next
// invocations fail with (a system error code for the desktop calls, an HRESULT or a
// driver status for the graphics and media calls); every call also counts its
// invocations so a test can tell which calls were made.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>

namespace pexolan::win {

template <class Call>
class FaultPlan {
 public:
  // After `skip` successful invocations, the next `times` invocations of `call` fail
  // with `code`; `times` 0 fails every one until clear().
  void fail(Call call, std::uint32_t code, std::uint32_t times = 1, std::uint32_t skip = 0) {
    std::lock_guard lock(mutex_);
    rules_[call] = Rule{code, times, skip};
    armed_.store(true, std::memory_order_release);
  }
  void clear(Call call) {
    std::lock_guard lock(mutex_);
    rules_.erase(call);
    armed_.store(!rules_.empty(), std::memory_order_release);
  }
  // Called by the stand-in at each invocation: the code to fail with, if any.
  std::optional<std::uint32_t> take(Call call) {
    count_up(call);
    if (!armed_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = rules_.find(call);
    if (it == rules_.end()) return std::nullopt;
    Rule& rule = it->second;
    if (rule.skip > 0) {
      --rule.skip;
      return std::nullopt;
    }
    const std::uint32_t code = rule.code;
    if (rule.times == 1) rules_.erase(it);
    else if (rule.times > 1) --rule.times;
    armed_.store(!rules_.empty(), std::memory_order_release);
    return code;
  }
  // How often `call` was made, failed invocations included.
  std::uint32_t count(Call call) const {
    if constexpr (kIndexed) {
      return indexed_counts_[static_cast<std::size_t>(call)].load(std::memory_order_relaxed);
    } else {
      std::lock_guard lock(mutex_);
      auto it = counts_.find(call);
      return it == counts_.end() ? 0 : it->second;
    }
  }

 private:
  // Calls named by a one-byte enumeration are counted without the lock: the desktop
  // calls are made on every input event and every frame.
  static constexpr bool kIndexed = std::is_enum_v<Call> && sizeof(Call) == 1;

  struct Rule {
    std::uint32_t code;
    std::uint32_t times;
    std::uint32_t skip;
  };
  struct NoCounts {};

  void count_up(Call call) {
    if constexpr (kIndexed) {
      indexed_counts_[static_cast<std::size_t>(call)].fetch_add(1, std::memory_order_relaxed);
    } else {
      std::lock_guard lock(mutex_);
      ++counts_[call];
    }
  }

  mutable std::mutex mutex_;
  std::atomic<bool> armed_{false};  // some rule is set
  std::map<Call, Rule> rules_;
  std::map<Call, std::uint32_t> counts_;
  [[no_unique_address]] std::conditional_t<kIndexed, std::array<std::atomic<std::uint32_t>, 256>, NoCounts>
      indexed_counts_{};
};

}  // namespace pexolan::win
