// A remote-control host on a simulated machine: one 1920 x 1080 monitor at (0, 0),
// capture sessions mapped to sources by the test, a wall clock the test moves, and
// the injected records read back.
#pragma once

#include "platform/win/machine/clock.h"
#include "platform/win/desktop/input.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/gamepad_bus.h"
#include "remote_control/remote_control.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pexolan::remote_control::testing {

struct Emitted {
  std::string label;
  std::string event;
  std::string payload;  // compact JSON
};

class HostFixture {
 public:
  explicit HostFixture(std::chrono::milliseconds monitor_period = std::chrono::minutes(10));
  ~HostFixture();

  RemoteControl& host() { return *host_; }
  win::Machine& machine() { return *machine_; }
  win::Hmonitor monitor() const { return monitor_; }
  win::GamepadBus& bus() { return *bus_; }

  void set_session(const std::string& session, const std::string& source);
  // From now on the sessions are streamed (the preferred one when known, else the
  // first), with the pointer in the video or not.
  void stream_sessions(bool pointer_in_video);
  // Moves the wall clock and the machine's tick clock on together.
  void advance_ms(std::uint64_t ms) {
    wall_ms_ += ms;
    clock_->advance(std::chrono::milliseconds(ms));
  }
  std::uint64_t now_ms() const { return wall_ms_.load(); }

  // Marks remote control active without starting its threads (engine tests).
  void activate_state();
  RemoteInputResult apply(std::string_view controller, const RemoteInputEvent& event,
                          std::optional<std::string> session = std::string("s1"));

  // Every record injected since the last call, batch by batch.
  std::vector<std::vector<win::InputFields>> take_batches();
  std::vector<win::InputFields> take_records();

  EventEmitter emitter();
  std::vector<Emitted> emitted() const;

  // A window of another process, in front, at the given integrity.
  win::Hwnd foreground_window(std::uint32_t process_id, std::uint32_t integrity);

 private:
  std::shared_ptr<win::ManualClock> clock_ = std::make_shared<win::ManualClock>();
  std::shared_ptr<win::Machine> machine_;
  std::shared_ptr<win::GamepadBus> bus_ = std::make_shared<win::GamepadBus>();
  win::Hmonitor monitor_{};
  std::atomic<std::uint64_t> wall_ms_{1'700'000'000'000};
  std::shared_ptr<std::mutex> sessions_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::string, std::string>> sessions_ = std::make_shared<std::map<std::string, std::string>>();
  // Streaming: none, or whether the pointer is in the video.
  std::shared_ptr<std::optional<bool>> streaming_ = std::make_shared<std::optional<bool>>();
  mutable std::mutex emitted_mutex_;
  std::vector<Emitted> emitted_;
  std::unique_ptr<RemoteControl> host_;
};

win::InputFields key_record(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags);
win::InputFields unicode_record(std::uint16_t unit, bool up);
win::InputFields mouse_record(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags);

Key key_event(std::string code, std::string key, bool down);

}  // namespace pexolan::remote_control::testing
