// Running a piece of work on a thread with a stack of a chosen size.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace pexolan {

// Runs `body` on a thread named `thread_name` with a stack of `stack_size` bytes and
// waits for it; false when the body threw (the escape is reported on that thread).
// When no such thread can be made the body runs on the calling thread.
bool run_on_large_stack(std::size_t stack_size, std::string thread_name, const std::function<void()>& body);

}  // namespace pexolan
