#include "common/runtime.h"

#include <fmt/format.h>

#include <algorithm>

namespace pexolan {

namespace {

// Runs `context` until it is stopped. An exception escaping a handler is reported
// as a panic and the loop goes on, so one faulty handler never costs a worker.
void run_until_stopped(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      report_escaped_exception(std::current_exception(), std::source_location::current());
    }
  }
}

}  // namespace

std::size_t Runtime::default_worker_count() {
  return std::max(2u, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : io_(static_cast<int>(std::max<std::size_t>(workers, 1))),
      blocking_(static_cast<int>(std::max<std::size_t>(blocking_threads, 1))),
      io_work_(io_.get_executor()),
      blocking_work_(blocking_.get_executor()),
      worker_count_(std::max<std::size_t>(workers, 1)) {
  const std::size_t blocking_count = std::max<std::size_t>(blocking_threads, 1);
  threads_.reserve(worker_count_ + blocking_count);
  try {
    for (std::size_t i = 0; i < worker_count_; ++i) {
      threads_.push_back(
          spawn_thread(fmt::format("runtime-worker-{}", i), [this] { run_until_stopped(io_); }));
    }
    for (std::size_t i = 0; i < blocking_count; ++i) {
      threads_.push_back(spawn_thread(fmt::format("runtime-blocking-{}", i),
                                      [this] { run_until_stopped(blocking_); }));
    }
  } catch (...) {
    stop_and_join();  // the threads already started must not outlive a failed start
    throw;
  }
}

Runtime::~Runtime() { stop_and_join(); }

void Runtime::stop_and_join() noexcept {
  io_work_.reset();
  blocking_work_.reset();
  io_.stop();
  blocking_.stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void Runtime::spawn(asio::awaitable<void> task, std::source_location loc) {
  asio::co_spawn(io_, std::move(task), [loc](std::exception_ptr escaped) {
    if (escaped) report_escaped_exception(escaped, loc);
  });
}

}  // namespace pexolan
