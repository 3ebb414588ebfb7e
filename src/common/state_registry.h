// StateRegistry: the application's long-lived shared states, one per type.
//
// Components register their state once during start-up (manage) and look it up
// by type afterwards (get / try_get). Lookups take a shared lock, so reads from
// any thread are cheap once start-up is over.
#pragma once

#include "common/panic.h"

#include <boost/core/demangle.hpp>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace pexolan {

class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;

  // Registers `state` as the one T. Returns false and keeps the existing one when
  // a T is already managed; a null state is refused (false) too.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    if (!state) return false;
    std::unique_lock lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  // The managed T; panics with "state not managed: <type>" when there is none.
  template <class T>
  T& get() const {
    if (T* state = try_get<T>()) return *state;
    panic(fmt::format("state not managed: {}", boost::core::demangle(typeid(T).name())));
  }

  // The managed T, or null.
  template <class T>
  T* try_get() const {
    std::shared_lock lock(mutex_);
    auto found = states_.find(std::type_index(typeid(T)));
    return found == states_.end() ? nullptr : static_cast<T*>(found->second.get());
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace pexolan
