// Runtime: the process's shared Asio io_context, its worker threads, a separate
// pool for blocking work, and the coroutine forms of the channel receivers.
//
// An exception escaping a handler or a spawned task is reported as a panic (the
// panic hook runs) and ends only that handler or task; the workers keep running.
#pragma once

#include "common/broadcast.h"
#include "common/oneshot.h"
#include "common/panic.h"
#include "common/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace pexolan {

namespace asio = boost::asio;

namespace runtime_detail {

// A coroutine suspended until a channel has news for it.
class ParkedWaitBase {
 public:
  virtual ~ParkedWaitBase() = default;
  // Destroys the waiting coroutine without resuming it (its context is shutting down).
  virtual void abandon() = 0;
};

// Per execution context: the waits currently parked on channels. Shutting the
// context down destroys them, as Asio does with its own pending operations, so a
// channel outliving the context never resumes a coroutine into a dead context.
class ParkedWaitRegistry final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit ParkedWaitRegistry(asio::execution_context& context) : service(context) {}

  void add(std::shared_ptr<ParkedWaitBase> wait) {
    std::lock_guard lock(mutex_);
    ParkedWaitBase* key = wait.get();
    waits_.emplace(key, std::move(wait));
  }

  void remove(ParkedWaitBase* wait) {
    std::shared_ptr<ParkedWaitBase> removed;  // released after the lock
    std::lock_guard lock(mutex_);
    auto found = waits_.find(wait);
    if (found == waits_.end()) return;
    removed = std::move(found->second);
    waits_.erase(found);
  }

 private:
  void shutdown() override {
    std::unordered_map<ParkedWaitBase*, std::shared_ptr<ParkedWaitBase>> waits;
    {
      std::lock_guard lock(mutex_);
      waits.swap(waits_);
    }
    for (auto& entry : waits) entry.second->abandon();
  }

  std::mutex mutex_;
  std::unordered_map<ParkedWaitBase*, std::shared_ptr<ParkedWaitBase>> waits_;
};

// Resumes the waiting coroutine exactly once: on wake-up, on cancellation, or
// never (abandoned at shutdown).
template <class Handler>
class ParkedWait final : public ParkedWaitBase {
 public:
  ParkedWait(Handler handler, ParkedWaitRegistry& registry)
      : handler_(std::move(handler)), registry_(&registry) {}

  void complete(boost::system::error_code ec) {
    std::lock_guard lock(mutex_);
    if (!handler_) return;
    registry_->remove(this);
    // Posting under the lock: shutdown's abandon() waits for it, so the context
    // is still alive here.
    const auto executor = asio::get_associated_executor(*handler_);
    asio::post(executor, asio::append(std::move(*handler_), ec));
    handler_.reset();
  }

  void cancel() {
    complete(asio::error::operation_aborted);
    drop_unpark();
  }

  // Keeps the channel's unpark function, or runs it at once if already finished.
  void set_unpark(std::function<void()> unpark) {
    {
      std::lock_guard lock(mutex_);
      if (handler_) {
        unpark_ = std::move(unpark);
        return;
      }
    }
    unpark();
  }

  void abandon() override {
    std::optional<Handler> dropped;  // destroyed after the lock
    {
      std::lock_guard lock(mutex_);
      if (handler_) {
        dropped.emplace(std::move(*handler_));
        handler_.reset();
      }
    }
    drop_unpark();
  }

 private:
  void drop_unpark() {
    std::function<void()> unpark;
    {
      std::lock_guard lock(mutex_);
      unpark = std::move(unpark_);
      unpark_ = nullptr;
    }
    if (unpark) unpark();
  }

  std::mutex mutex_;
  std::optional<Handler> handler_;
  ParkedWaitRegistry* registry_;
  std::function<void()> unpark_;
};

// Source: a receiver with `std::function<void()> park(std::function<void()>)`.
template <class Source, class Handler>
void start_parked_wait(Source& source, Handler handler) {
  const auto executor = asio::get_associated_executor(handler);
  auto& registry =
      asio::use_service<ParkedWaitRegistry>(asio::query(executor, asio::execution::context));
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto wait = std::make_shared<ParkedWait<Handler>>(std::move(handler), registry);
  registry.add(wait);
  if (slot.is_connected()) {
    slot.assign([wait](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) wait->cancel();
    });
  }
  std::function<void()> unpark = source.park([wait] { wait->complete({}); });
  if (!unpark) {
    wait->complete({});
    return;
  }
  wait->set_unpark(std::move(unpark));
}

// Suspends until `source` may have news (a spurious resume is possible: re-poll).
// Cancellation throws boost::system::system_error(operation_aborted), as Asio's
// own operations do under use_awaitable.
template <class Source>
asio::awaitable<void> wait_ready(Source& source) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&source](auto handler) { start_parked_wait(source, std::move(handler)); },
      asio::use_awaitable);
}

// The value or the exception of a call, carried across executors.
template <class R>
class Outcome {
  static_assert(!std::is_reference_v<R>, "blocking work must return a value, not a reference");
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

 public:
  template <class F>
  static Outcome capture(F& f) noexcept {
    Outcome outcome;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        outcome.state_.template emplace<1>();
      } else {
        outcome.state_.template emplace<1>(f());
      }
    } catch (...) {
      outcome.state_.template emplace<2>(std::current_exception());
    }
    return outcome;
  }

  R take() && {
    if (state_.index() == 2) std::rethrow_exception(std::get<2>(state_));
    if constexpr (!std::is_void_v<R>) return std::move(std::get<1>(state_));
  }

 private:
  std::variant<std::monostate, Stored, std::exception_ptr> state_;
};

template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> done) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      done->set_value();
    } else {
      done->set_value(co_await std::move(task));
    }
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}

}  // namespace runtime_detail

class Runtime {
 public:
  using Executor = asio::io_context::executor_type;

  static constexpr std::size_t kDefaultBlockingThreads = 8;
  // std::max(2, hardware threads).
  static std::size_t default_worker_count();

  // Starts `workers` threads running the io_context ("runtime-worker-N") and
  // `blocking_threads` for spawn_blocking ("runtime-blocking-N"); zero counts as one.
  explicit Runtime(std::size_t workers = default_worker_count(),
                   std::size_t blocking_threads = kDefaultBlockingThreads);
  // Stops both pools and joins their threads; unfinished tasks are destroyed,
  // including tasks parked in async_recv. Not to be run on one of its own threads.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops both pools and joins their threads now (the destructor does it otherwise);
  // unfinished tasks stay parked until the runtime is destroyed. Idempotent.
  void stop() noexcept { stop_and_join(); }

  Executor executor() noexcept { return io_.get_executor(); }
  asio::io_context& context() noexcept { return io_; }
  std::size_t worker_count() const noexcept { return worker_count_; }

  // Runs `task` on the workers. An exception escaping it is reported as a panic
  // located at `loc` (the spawn site) and ends that task only.
  void spawn(asio::awaitable<void> task,
             std::source_location loc = std::source_location::current());

  // Runs `work` on the blocking pool; the awaiting task resumes on its own executor
  // with the result, or with the exception `work` threw.
  // With g++ 12, name a lambda that captures non-trivial objects before awaiting:
  // a lambda expression written inside a co_await expression is destroyed twice.
  template <class F>
  auto spawn_blocking(F work) -> asio::awaitable<std::invoke_result_t<F&>>;

  // Runs `task` on the workers and waits for it, for threads outside the runtime
  // (the UI thread, tests). Rethrows the task's exception. Panics when called from
  // a worker, where waiting could deadlock the pool.
  template <class T>
  T block_on(asio::awaitable<T> task);

 private:
  void stop_and_join() noexcept;

  asio::io_context io_;
  asio::io_context blocking_;
  asio::executor_work_guard<asio::io_context::executor_type> io_work_;
  asio::executor_work_guard<asio::io_context::executor_type> blocking_work_;
  std::size_t worker_count_;
  std::vector<std::thread> threads_;
};

template <class F>
auto Runtime::spawn_blocking(F work) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto outcome =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                    void(runtime_detail::Outcome<R>)>(
          [this](auto handler, F fn) {
            // Tracked, so the caller's context keeps running while the work is out.
            auto resume_on = asio::prefer(asio::get_associated_executor(handler),
                                          asio::execution::outstanding_work.tracked);
            asio::post(blocking_, [fn = std::move(fn), handler = std::move(handler),
                                   resume_on = std::move(resume_on)]() mutable {
              auto result = runtime_detail::Outcome<R>::capture(fn);
              asio::post(resume_on, asio::append(std::move(handler), std::move(result)));
            });
          },
          asio::use_awaitable, std::move(work));
  co_return std::move(outcome).take();
}

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
  if (io_.get_executor().running_in_this_thread()) {
    panic("Runtime::block_on called from a runtime worker thread");
  }
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> result = done->get_future();
  asio::co_spawn(io_, runtime_detail::fulfil(std::move(task), std::move(done)), asio::detached);
  return result.get();
}

// Receives the oneshot value from a coroutine, on any executor, without blocking
// a thread: the value, or "channel closed" when the sender was dropped. Supports
// Asio per-operation cancellation (throws system_error(operation_aborted)).
template <class T>
asio::awaitable<Result<T>> async_recv(oneshot::Receiver<T>& rx) {
  for (;;) {
    if (std::optional<Result<T>> result = rx.try_recv()) co_return std::move(*result);
    co_await runtime_detail::wait_ready(rx);
  }
}

// Receives the next broadcast message, lag report or Closed from a coroutine, on
// any executor, without blocking a thread. Cancellation as for the oneshot form.
template <class T>
asio::awaitable<broadcast::RecvResult<T>> async_recv(broadcast::Receiver<T>& rx) {
  for (;;) {
    std::optional<broadcast::RecvResult<T>> ready = std::visit(
        [](auto&& value) -> std::optional<broadcast::RecvResult<T>> {
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, broadcast::Empty>) {
            return std::nullopt;
          } else {
            return broadcast::RecvResult<T>(std::move(value));
          }
        },
        rx.try_recv());
    if (ready) co_return std::move(*ready);
    co_await runtime_detail::wait_ready(rx);
  }
}

}  // namespace pexolan
