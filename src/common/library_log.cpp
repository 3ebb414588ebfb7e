/*
 * Keeps one process-wide logger and a level threshold, and hands a record on only when both let it
 * through.
 */
#include "common/library_log.h"

#include <atomic>
#include <mutex>

namespace pexolan {

namespace {

struct Facade {
  std::atomic<int> max_level{static_cast<int>(LibraryLevel::Off)};
  std::once_flag once;
  std::atomic<bool> registered{false};
  LibraryLogger logger;  // written once, before `registered` is published
};

// Built on first use, so callers running during static initialisation still find it constructed.
Facade& facade() {
  static Facade f;
  return f;
}

}  // namespace

bool register_library_logger(LibraryLogger logger) {
  bool taken = false;
  std::call_once(facade().once, [&] {
    facade().logger = std::move(logger);
    // Pairs with the acquire load in library_log_enabled: a thread that sees true also sees the
    // stored logger.
    facade().registered.store(true, std::memory_order_release);
    taken = true;
  });
  return taken;
}

void set_library_max_level(LibraryLevel level) {
  facade().max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

bool library_log_enabled(LibraryLevel level) {
  // Off is 0 and would pass any threshold, so it is refused first.
  return level != LibraryLevel::Off &&
         static_cast<int>(level) <= facade().max_level.load(std::memory_order_relaxed) &&
         facade().registered.load(std::memory_order_acquire);
}

void library_log(const LibraryRecord& record) {
  if (!library_log_enabled(record.level)) return;
  facade().logger(record);
}

}  // namespace pexolan
