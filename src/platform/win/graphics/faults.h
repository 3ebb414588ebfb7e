// Failure injection for the graphics and media stand-ins: a test names a call and
// the HRESULT its next invocations return; every call also counts its invocations so
// a test can tell which calls were made.
#pragma once

#include "platform/win/graphics/hresult.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace pexolan::win {

template <class Call>
class FaultPlan {
 public:
  // After `skip` successful invocations, the next `times` invocations of `call` fail
  // with `hr`; `times` 0 fails every one until clear().
  void fail(Call call, HResult hr, std::uint32_t times = 1, std::uint32_t skip = 0) {
    std::lock_guard lock(mutex_);
    rules_[call] = Rule{hr, times, skip};
  }
  void clear(Call call) {
    std::lock_guard lock(mutex_);
    rules_.erase(call);
  }
  // Called by the stand-in at each invocation: the HRESULT to fail with, if any.
  std::optional<HResult> take(Call call) {
    std::lock_guard lock(mutex_);
    ++counts_[call];
    auto it = rules_.find(call);
    if (it == rules_.end()) return std::nullopt;
    Rule& rule = it->second;
    if (rule.skip > 0) {
      --rule.skip;
      return std::nullopt;
    }
    HResult hr = rule.hr;
    if (rule.times == 1) rules_.erase(it);
    else if (rule.times > 1) --rule.times;
    return hr;
  }
  std::uint32_t count(Call call) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(call);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  struct Rule {
    HResult hr;
    std::uint32_t times;
    std::uint32_t skip;
  };
  mutable std::mutex mutex_;
  std::map<Call, Rule> rules_;
  std::map<Call, std::uint32_t> counts_;
};

}  // namespace pexolan::win
