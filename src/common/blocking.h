// Runs fallible work on the runtime's blocking pool and answers its result, or the
// pool's description of a worker that ended abnormally.
#pragma once

#include "common/result.h"
#include "common/runtime.h"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>

namespace pexolan {

// `work` returns Result<T>; an exception escaping it becomes
// "Blocking task failed: <what>".
template <class F>
auto run_blocking(Runtime& runtime, F work) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::string failure;
  try {
    co_return co_await runtime.spawn_blocking(std::move(work));
  } catch (const std::exception& e) {
    failure = fmt::format("Blocking task failed: {}", e.what());
  } catch (...) {
    failure = "Blocking task failed";
  }
  co_return R(fail(std::move(failure)));
}

}  // namespace pexolan
