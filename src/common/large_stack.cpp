/*
 * Wraps the body in a pthread entry function, starts it with the requested stack size and joins
 * it, passing the outcome back through a job record on the caller's stack.
 */
#include "common/large_stack.h"

#include "common/panic.h"

#include <pthread.h>

#include <exception>
#include <source_location>
#include <utility>

namespace pexolan {

bool run_on_large_stack(std::size_t stack_size, std::string thread_name, const std::function<void()>& body) {
  struct Job {
    const std::function<void()>* body;
    std::string name;
    // Set only when the body returns normally, and read after the join, so it needs no lock.
    bool ok = false;
  } job{&body, std::move(thread_name)};
  auto entry = [](void* arg) -> void* {
    auto* job = static_cast<Job*>(arg);
    set_current_thread_name(job->name);
    try {
      (*job->body)();
      job->ok = true;
    } catch (...) {
      // An exception must not leave a thread's entry function, so it ends here.
      report_escaped_exception(std::current_exception(), std::source_location::current());
    }
    return nullptr;
  };
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  const int rc = ::pthread_create(&thread, &attr, entry, &job);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    body();  // no thread could be made: run it here
    return true;
  }
  ::pthread_join(thread, nullptr);
  return job.ok;
}

}  // namespace pexolan
