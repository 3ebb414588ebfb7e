// Kernel wait objects as the media modules use them: counting semaphores with a
// maximum, manual-reset events, and a wait for any of several objects with a
// timeout in milliseconds (WaitForMultipleObjects with bWaitAll false).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/win/system/wait_codes.h"

namespace pexolan::win {

struct GraphicsMachine;


class WaitableObject {
 public:
  virtual ~WaitableObject() = default;
  WaitableObject() = default;
  WaitableObject(const WaitableObject&) = delete;
  WaitableObject& operator=(const WaitableObject&) = delete;

  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
  };

  // Expires when the object is destroyed: lets the machine see a caller close an
  // object it was handed while it still holds it (a handle closed too early).
  std::weak_ptr<const void> lifetime() const { return lifetime_; }

 protected:
  // Under mutex_: takes the object's signal (a semaphore count) when it has one.
  virtual bool try_take_locked() = 0;
  // Wakes every waiter; call with mutex_ held.
  void wake_locked();
  std::mutex mutex_;

 private:
  friend std::uint32_t wait_for_multiple_objects(GraphicsMachine&, std::span<WaitableObject* const>, std::uint32_t);
  bool try_take();
  void attach(const std::shared_ptr<Waiter>& waiter);
  void detach(const std::shared_ptr<Waiter>& waiter);
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::shared_ptr<const void> lifetime_ = std::make_shared<const char>('\0');
};

class Semaphore final : public WaitableObject {
 public:
  Semaphore(std::int32_t initial, std::int32_t maximum) : count_(initial), maximum_(maximum) {}
  // ReleaseSemaphore: false, and no change, when the count would pass the maximum.
  bool release(std::int32_t count = 1);
  std::int32_t count();

 private:
  bool try_take_locked() override;
  std::int32_t count_;
  std::int32_t maximum_;
};

class ManualResetEvent final : public WaitableObject {
 public:
  explicit ManualResetEvent(bool initial = false) : set_(initial) {}
  void set();
  void reset();
  bool is_set();

 private:
  bool try_take_locked() override { return set_; }
  bool set_;
};

// An event that lets one waiter through per signal and resets itself (CreateEventW
// with bManualReset false).
class AutoResetEvent final : public WaitableObject {
 public:
  void set();

 private:
  bool try_take_locked() override {
    const bool was = set_;
    set_ = false;
    return was;
  }
  bool set_ = false;
};

// CreateSemaphoreW / CreateEventW: null when the system has no handle to give (the
// machine's media fault plan can say so).
std::unique_ptr<Semaphore> create_semaphore(GraphicsMachine& machine, std::int32_t initial, std::int32_t maximum);
std::unique_ptr<ManualResetEvent> create_manual_reset_event(GraphicsMachine& machine, bool initial);
// Unsignalled.
std::unique_ptr<AutoResetEvent> create_auto_reset_event(GraphicsMachine& machine);

// Index of the first signalled object (kWaitObject0 + i), taking a semaphore's count;
// kWaitTimeout after `timeout_ms`; kWaitFailed for bad arguments or an injected fault.
std::uint32_t wait_for_multiple_objects(GraphicsMachine& machine, std::span<WaitableObject* const> objects,
                                        std::uint32_t timeout_ms);

}  // namespace pexolan::win
