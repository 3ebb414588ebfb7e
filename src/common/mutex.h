// Poisonable<T>: a mutex-protected value that remembers a holder dying mid-update.
//
// When a guard is released while its scope unwinds with an exception, the value
// may be half-updated; the wrapper marks itself poisoned and later lock() calls
// fail, so callers decide explicitly whether to trust the value.
#pragma once

#include "common/result.h"
#include "common/thread_annotations.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace pexolan {

// std::mutex as the thread-safety analysis knows it: members it guards say so with
// GUARDED_BY, and the analysis checks every access holds it.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // The mutex itself, for a lock that condition variables wait on (MutexLock).
  std::mutex& native() RETURN_CAPABILITY(this) { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope, as std::lock_guard does, and lets a condition variable
// wait on it: the wait gives the mutex up and has it again when it returns, so the
// scope holds it throughout as far as its code can tell. A predicate that reads
// guarded members says REQUIRES of the mutex.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Gives the mutex up before the scope ends, and takes it again.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Predicate>
  void wait(std::condition_variable& cv, Predicate ready) {
    cv.wait(lock_, std::move(ready));
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& wait, Predicate ready) {
    return cv.wait_for(lock_, wait, std::move(ready));
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate ready) {
    return cv.wait_until(lock_, deadline, std::move(ready));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

template <class T>
class Poisonable {
 public:
  // Holds the lock; gives access to the value. Releasing it during unwinding
  // (more uncaught exceptions than when it was taken) poisons the owner.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_lock_(other.exceptions_at_lock_) {}

    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        lock_ = std::move(other.lock_);
        exceptions_at_lock_ = other.exceptions_at_lock_;
      }
      return *this;
    }

    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() { release(); }

    // A guard is the proof that its owner's mutex is held: it exists only while it is
    // (moves included, which the analysis cannot follow).
    T& operator*() const noexcept NO_THREAD_SAFETY_ANALYSIS { return owner_->value_; }
    T* operator->() const noexcept NO_THREAD_SAFETY_ANALYSIS { return &owner_->value_; }

   private:
    friend class Poisonable;

    Guard(Poisonable& owner, std::unique_lock<std::mutex> lock) noexcept
        : owner_(&owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

    void release() noexcept {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
      lock_.unlock();
      owner_ = nullptr;
    }

    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  template <class... Args>
  explicit Poisonable(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Waits for the lock; fails with "lock poisoned" (and does not hold the lock)
  // once a holder has unwound with an exception.
  Result<Guard> lock() {
    std::unique_lock<std::mutex> lock(mutex_.native());
    if (poisoned_.load(std::memory_order_acquire)) return fail("lock poisoned");
    return Guard(*this, std::move(lock));
  }

  // Takes the lock only when it is free now, for code that must never wait (hook and
  // window procedures); none when it is busy or poisoned.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_.native(), std::try_to_lock);
    if (!lock.owns_lock() || poisoned_.load(std::memory_order_acquire)) return std::nullopt;
    return Guard(*this, std::move(lock));
  }

  // Waits for the lock whether poisoned or not, for callers that can repair or
  // tolerate a half-updated value.
  Guard lock_ignoring_poison() { return Guard(*this, std::unique_lock<std::mutex>(mutex_.native())); }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

  // Declares the value consistent again (after a repair under lock_ignoring_poison).
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }

 private:
  Mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_ GUARDED_BY(mutex_);
};

}  // namespace pexolan
