// The gamepad worker and its queue, owned by the RemoteControl holder.
#pragma once

#include "remote_control/gamepad.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace pexolan::win {
class GamepadBus;
}

namespace pexolan::remote_control {

struct GamepadReply;

namespace gamepad_messages {
struct UpdatePad {
  std::string peer_id, media_id;
  std::uint8_t pad_index = 0;
  GamepadReport report;
};
struct DisconnectPad {
  std::string peer_id, media_id;
  std::uint8_t pad_index = 0;
};
struct DisconnectById {
  std::string id;
  std::shared_ptr<GamepadReply> reply;
};
struct RemoveController {
  std::string peer_id, media_id;
};
struct RemovePeer {
  std::string peer_id;
};
struct RemoveAll {};
struct Reorder {
  std::vector<std::string> ordered_ids;
};
struct RecheckDriver {
  std::shared_ptr<GamepadReply> reply;
};
struct Snapshot {
  std::shared_ptr<GamepadReply> reply;
};
}  // namespace gamepad_messages

using GamepadMessage =
    std::variant<gamepad_messages::UpdatePad, gamepad_messages::DisconnectPad, gamepad_messages::DisconnectById,
                 gamepad_messages::RemoveController, gamepad_messages::RemovePeer, gamepad_messages::RemoveAll,
                 gamepad_messages::Reorder, gamepad_messages::RecheckDriver, gamepad_messages::Snapshot>;

// Messages waiting beyond this many are dropped, so a stalled worker cannot make a
// peer's input grow memory without bound.
inline constexpr std::size_t kGamepadQueueLimit = 4096;
inline constexpr std::size_t kMaxVirtualPads = 16;
inline constexpr std::chrono::milliseconds kGamepadJoinDeadline{2000};

struct GamepadWorkerShared;

class GamepadWorker {
 public:
  // `emit` sends one event to the main window; it is not called once stop() began.
  GamepadWorker(std::shared_ptr<win::GamepadBus> bus, std::function<std::uint64_t()> unix_time_ms,
                std::function<void(std::string_view event, const OrderedJson& payload)> emit);
  ~GamepadWorker();
  GamepadWorker(const GamepadWorker&) = delete;
  GamepadWorker& operator=(const GamepadWorker&) = delete;

  // Starts the worker on first use; false when it is stopped, cannot start, or the
  // queue is full.
  bool post(GamepadMessage message);
  // Posts a message that carries `reply` and waits up to `wait` for the answer.
  std::optional<GamepadStatus> ask(GamepadMessage message, const std::shared_ptr<GamepadReply>& reply,
                                   std::chrono::milliseconds wait);
  void stop();

 private:
  bool start_locked();

  std::shared_ptr<win::GamepadBus> bus_;
  std::function<std::uint64_t()> unix_time_ms_;
  std::shared_ptr<GamepadWorkerShared> shared_;
  std::mutex lifecycle_mutex_;
  std::thread thread_;
  bool started_ = false;
  bool stopped_ = false;
};

std::shared_ptr<GamepadReply> make_gamepad_reply();

}  // namespace pexolan::remote_control
